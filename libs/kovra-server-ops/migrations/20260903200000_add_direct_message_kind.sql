-- Birebir mesaj türü (metin, arama kaydı).
-- Kind of a direct message (text, call log).

-- AlterTable
ALTER TABLE "DirectMessage" ADD COLUMN "kind" TEXT NOT NULL DEFAULT 'TEXT';

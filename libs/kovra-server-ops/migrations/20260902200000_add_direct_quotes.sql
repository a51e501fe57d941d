-- Birebir mesajlarda alıntı.
-- Quotes in direct messages.

-- AlterTable
ALTER TABLE "DirectMessage" ADD COLUMN "quotedMessageId" TEXT;

-- CreateIndex
CREATE INDEX "DirectMessage_quotedMessageId_idx" ON "DirectMessage"("quotedMessageId");

-- AddForeignKey
ALTER TABLE "DirectMessage" ADD CONSTRAINT "DirectMessage_quotedMessageId_fkey" FOREIGN KEY ("quotedMessageId") REFERENCES "DirectMessage"("id") ON DELETE SET NULL ON UPDATE CASCADE;

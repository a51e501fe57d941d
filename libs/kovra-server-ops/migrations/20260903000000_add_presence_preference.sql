-- Kullanıcının seçtiği durum ve "uzakta" değeri.
-- The presence state the user asked for, and the value AWAY.
-- The new value is not used in this migration: adding an enum value inside a transaction is
-- allowed as long as it is not used before the commit.

-- AlterEnum
ALTER TYPE "UserStatus" ADD VALUE IF NOT EXISTS 'AWAY';

-- AlterTable
ALTER TABLE "User" ADD COLUMN "statusPreference" TEXT NOT NULL DEFAULT 'ONLINE';

-- Kategorilerin çöp kutusu.
-- Category recycle bin.

-- AlterTable
ALTER TABLE "ChannelCategory" ADD COLUMN "deletedAt" TIMESTAMP(3),
ADD COLUMN "purgeAt" TIMESTAMP(3);

-- CreateIndex
CREATE INDEX "ChannelCategory_purgeAt_idx" ON "ChannelCategory"("purgeAt");

-- Forum konularına ve başlıklara yanıtlar.
-- Replies in threads and forum topics.

-- AlterTable
ALTER TABLE "ChannelMessage" ADD COLUMN "parentId" TEXT;

-- CreateIndex
CREATE INDEX "ChannelMessage_parentId_createdAt_idx" ON "ChannelMessage"("parentId", "createdAt");

-- AddForeignKey
ALTER TABLE "ChannelMessage" ADD CONSTRAINT "ChannelMessage_parentId_fkey" FOREIGN KEY ("parentId") REFERENCES "ChannelMessage"("id") ON DELETE CASCADE ON UPDATE CASCADE;

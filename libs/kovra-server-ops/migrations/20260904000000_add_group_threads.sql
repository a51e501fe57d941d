-- Grup mesajlarında başlıklar.
-- Threads in chat groups.

-- AlterTable
ALTER TABLE "ChatGroupMessage" ADD COLUMN "parentId" TEXT;

-- CreateIndex
CREATE INDEX "ChatGroupMessage_parentId_createdAt_idx" ON "ChatGroupMessage"("parentId", "createdAt");

-- AddForeignKey
ALTER TABLE "ChatGroupMessage" ADD CONSTRAINT "ChatGroupMessage_parentId_fkey" FOREIGN KEY ("parentId") REFERENCES "ChatGroupMessage"("id") ON DELETE CASCADE ON UPDATE CASCADE;

-- Sohbet grupları projeye bağlanır.
-- Chat groups become project-scoped.

-- AlterTable
ALTER TABLE "ChatGroup" ADD COLUMN "projectId" TEXT;

-- Kanala bağlı gruplar o kanalın projesini alır.
-- A group tied to a channel takes the project of that channel's category.
UPDATE "ChatGroup" g
SET "projectId" = cat."projectId"
FROM "ProjectChannel" c
JOIN "ChannelCategory" cat ON cat."id" = c."categoryId"
WHERE c."id" = g."channelId";

-- Kalanlar, oluşturanın üyesi olduğu en son güncellenen projeyi alır.
-- The others take the most recently updated project of their creator in the same organization.
UPDATE "ChatGroup" g
SET "projectId" = (
    SELECT p."id"
    FROM "Project" p
    JOIN "ProjectMember" pm ON pm."projectId" = p."id" AND pm."userId" = g."createdById"
    WHERE p."organizationId" = g."organizationId"
      AND p."deletedAt" IS NULL
    ORDER BY p."updatedAt" DESC, p."id" ASC
    LIMIT 1
)
WHERE g."projectId" IS NULL;

-- AddForeignKey
ALTER TABLE "ChatGroup" ADD CONSTRAINT "ChatGroup_projectId_fkey" FOREIGN KEY ("projectId") REFERENCES "Project"("id") ON DELETE CASCADE ON UPDATE CASCADE;

-- CreateIndex
CREATE INDEX "ChatGroup_projectId_updatedAt_idx" ON "ChatGroup"("projectId", "updatedAt");

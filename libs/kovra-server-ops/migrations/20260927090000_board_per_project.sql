-- Panolar kuruluşa değil projeye aittir: her projenin kendi sprintleri, görevleri ve 1'den
-- başlayan görev numaraları vardır.
-- Boards belong to projects: each project has its own sprints, tasks and task numbers from 1.

-- Projesi olmayan sprintlere kuruluşun silinmemiş en eski projesi verilir.
-- Sprints without a project go to the oldest project of their organization that is not deleted.
UPDATE "Sprint" s
SET "projectId" = (
    SELECT p."id"
    FROM "Project" p
    WHERE p."organizationId" = s."organizationId"
      AND p."deletedAt" IS NULL
    ORDER BY p."createdAt" ASC, p."id" ASC
    LIMIT 1
)
WHERE s."projectId" IS NULL;

UPDATE "Task" t
SET "projectId" = (
    SELECT p."id"
    FROM "Project" p
    WHERE p."organizationId" = t."organizationId"
      AND p."deletedAt" IS NULL
    ORDER BY p."createdAt" ASC, p."id" ASC
    LIMIT 1
)
WHERE t."projectId" IS NULL;

-- Projesi olmayan kuruluşların görevleri ve sprintleri silinir.
-- Tasks and sprints of organizations without a project are deleted.
DELETE FROM "Task" WHERE "projectId" IS NULL;

DELETE FROM "Sprint" WHERE "projectId" IS NULL;

-- The per-organization unique index must go before the renumbering: two projects of one
-- organization both count from 1, which that index would refuse.
DROP INDEX IF EXISTS "Task_organizationId_number_key";

-- Görevler proje içinde yeniden numaralanır (eski numara, sonra oluşturulma zamanı).
-- Tasks are renumbered per project, by old number and then by creation time.
UPDATE "Task" t
SET "number" = r."rn"
FROM (
    SELECT "id",
           ROW_NUMBER() OVER (
               PARTITION BY "projectId"
               ORDER BY "number" ASC, "createdAt" ASC, "id" ASC
           ) AS "rn"
    FROM "Task"
) r
WHERE t."id" = r."id";

-- AlterTable
ALTER TABLE "Sprint" ALTER COLUMN "projectId" SET NOT NULL;

-- AlterTable
ALTER TABLE "Task" ALTER COLUMN "projectId" SET NOT NULL;

-- CreateIndex
CREATE UNIQUE INDEX "Task_projectId_number_key" ON "Task"("projectId", "number");

-- CreateIndex
CREATE INDEX IF NOT EXISTS "Task_projectId_status_idx" ON "Task"("projectId", "status");

-- CreateIndex
CREATE INDEX IF NOT EXISTS "Sprint_projectId_idx" ON "Sprint"("projectId");

-- AddForeignKey
ALTER TABLE "Sprint" ADD CONSTRAINT "Sprint_projectId_fkey" FOREIGN KEY ("projectId") REFERENCES "Project"("id") ON DELETE CASCADE ON UPDATE CASCADE;

-- AddForeignKey
ALTER TABLE "Task" ADD CONSTRAINT "Task_projectId_fkey" FOREIGN KEY ("projectId") REFERENCES "Project"("id") ON DELETE CASCADE ON UPDATE CASCADE;

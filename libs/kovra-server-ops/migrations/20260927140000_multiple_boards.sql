-- Projede birden çok pano; sprintler ve görevler proje içindeki bir panoya aittir.
-- Several boards per project; sprints and tasks belong to a board inside the project.

-- CreateTable
CREATE TABLE "Board" (
    "id" TEXT NOT NULL,
    "organizationId" TEXT NOT NULL,
    "projectId" TEXT NOT NULL,
    "name" TEXT NOT NULL,
    "position" INTEGER NOT NULL DEFAULT 0,
    "createdById" TEXT NOT NULL,
    "createdAt" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updatedAt" TIMESTAMP(3) NOT NULL,

    CONSTRAINT "Board_pkey" PRIMARY KEY ("id")
);

-- CreateIndex
CREATE INDEX "Board_projectId_idx" ON "Board"("projectId");

-- CreateIndex
CREATE INDEX "Board_organizationId_idx" ON "Board"("organizationId");

-- AddForeignKey
ALTER TABLE "Board" ADD CONSTRAINT "Board_organizationId_fkey" FOREIGN KEY ("organizationId") REFERENCES "Organization"("id") ON DELETE CASCADE ON UPDATE CASCADE;

-- AddForeignKey
ALTER TABLE "Board" ADD CONSTRAINT "Board_projectId_fkey" FOREIGN KEY ("projectId") REFERENCES "Project"("id") ON DELETE CASCADE ON UPDATE CASCADE;

-- AddForeignKey
ALTER TABLE "Board" ADD CONSTRAINT "Board_createdById_fkey" FOREIGN KEY ("createdById") REFERENCES "User"("id") ON DELETE CASCADE ON UPDATE CASCADE;

-- Görevi veya sprinti olan her projeye "Genel" panosu açılır.
-- Every project with a task or a sprint gets a board named 'Genel'.
INSERT INTO "Board" ("id", "organizationId", "projectId", "name", "position", "createdById", "updatedAt")
SELECT gen_random_uuid()::text, p."organizationId", p."id", 'Genel', 0, p."ownerId", CURRENT_TIMESTAMP
FROM "Project" p
WHERE p."organizationId" IS NOT NULL
  AND (
      EXISTS (SELECT 1 FROM "Task" t WHERE t."projectId" = p."id")
      OR EXISTS (SELECT 1 FROM "Sprint" s WHERE s."projectId" = p."id")
  );

-- AlterTable
ALTER TABLE "Sprint" ADD COLUMN "boardId" TEXT;

-- AlterTable
ALTER TABLE "Task" ADD COLUMN "boardId" TEXT;

-- Sprintler ve görevler projelerinin ilk panosuna geçer.
-- Sprints and tasks move to the first board of their project.
UPDATE "Sprint" s
SET "boardId" = (
    SELECT b."id"
    FROM "Board" b
    WHERE b."projectId" = s."projectId"
    ORDER BY b."position" ASC, b."createdAt" ASC, b."id" ASC
    LIMIT 1
);

UPDATE "Task" t
SET "boardId" = (
    SELECT b."id"
    FROM "Board" b
    WHERE b."projectId" = t."projectId"
    ORDER BY b."position" ASC, b."createdAt" ASC, b."id" ASC
    LIMIT 1
);

-- Panosuz kalanlar silinir.
-- Whatever is left without a board is deleted.
DELETE FROM "Task" WHERE "boardId" IS NULL;

DELETE FROM "Sprint" WHERE "boardId" IS NULL;

-- AlterTable
ALTER TABLE "Sprint" ALTER COLUMN "boardId" SET NOT NULL;

-- AlterTable
ALTER TABLE "Task" ALTER COLUMN "boardId" SET NOT NULL;

-- CreateIndex
CREATE INDEX "Sprint_boardId_idx" ON "Sprint"("boardId");

-- CreateIndex
CREATE INDEX "Task_boardId_status_idx" ON "Task"("boardId", "status");

-- AddForeignKey
ALTER TABLE "Sprint" ADD CONSTRAINT "Sprint_boardId_fkey" FOREIGN KEY ("boardId") REFERENCES "Board"("id") ON DELETE CASCADE ON UPDATE CASCADE;

-- AddForeignKey
ALTER TABLE "Task" ADD CONSTRAINT "Task_boardId_fkey" FOREIGN KEY ("boardId") REFERENCES "Board"("id") ON DELETE CASCADE ON UPDATE CASCADE;

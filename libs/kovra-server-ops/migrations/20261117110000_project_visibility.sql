-- Keşif: projeler herkese açık ya da özeldir; mevcut projeler özel kalır. Yeniden çalıştırılabilir.
-- Discovery: projects are public or private; existing projects stay private. Re-runnable.

ALTER TABLE "Project" ADD COLUMN IF NOT EXISTS "visibility" TEXT NOT NULL DEFAULT 'PRIVATE';
ALTER TABLE "Project" ADD COLUMN IF NOT EXISTS "category" TEXT;
ALTER TABLE "Project" ADD COLUMN IF NOT EXISTS "tagline" TEXT;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'Project_visibility_check') THEN
        ALTER TABLE "Project" ADD CONSTRAINT "Project_visibility_check" CHECK ("visibility" IN ('PUBLIC', 'PRIVATE'));
    END IF;
END $$;

CREATE INDEX IF NOT EXISTS "Project_visibility_idx" ON "Project"("visibility") WHERE "deletedAt" IS NULL;

ALTER TABLE "ProjectPost" ADD COLUMN IF NOT EXISTS "title" TEXT;
ALTER TABLE "ProjectPost" ADD COLUMN IF NOT EXISTS "coverUrl" TEXT;

CREATE INDEX IF NOT EXISTS "ProjectPost_createdAt_idx" ON "ProjectPost"("createdAt");

-- Proje kısa adı (slug) ve motoru.
-- Project slug and engine.

-- AlterTable
ALTER TABLE "Project" ADD COLUMN "slug" TEXT,
ADD COLUMN "engine" TEXT;

-- Mevcut projelere kısa ad ver: adın küçük harfi, boşluklar tire, sonra kimliğin ilk altı karakteri.
-- Existing projects get a slug from their name and the first six characters of their id.
UPDATE "Project"
SET "slug" = replace(lower("name"), ' ', '-') || '-' || substr("id", 1, 6)
WHERE "slug" IS NULL;

-- AlterTable
ALTER TABLE "Project" ALTER COLUMN "slug" SET NOT NULL;

-- CreateIndex
CREATE UNIQUE INDEX "Project_organizationId_slug_key" ON "Project"("organizationId", "slug");

-- Projenin kütüphanede uygulama olarak görünüp görünmediği.
-- Whether a project shows as an application in the library.

ALTER TABLE "Project" ADD COLUMN IF NOT EXISTS "libraryEnabled" BOOLEAN NOT NULL DEFAULT false;

-- Yayımlanmış sürümü olan projeler kütüphanede görünür.
-- Projects with a published release show in the library.
UPDATE "Project" p
SET "libraryEnabled" = true
WHERE EXISTS (
    SELECT 1 FROM "Release" r WHERE r."projectId" = p."id" AND r."status" = 'PUBLISHED'
);

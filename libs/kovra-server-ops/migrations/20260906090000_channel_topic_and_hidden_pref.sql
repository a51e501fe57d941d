-- Kanal konusu ve gizleme tercihi.
-- Channel topic and the hidden preference.

-- AlterTable
ALTER TABLE "ProjectChannel" ADD COLUMN "topic" TEXT;

-- AlterTable
ALTER TABLE "UserPreference" ADD COLUMN "hidden" BOOLEAN NOT NULL DEFAULT false;

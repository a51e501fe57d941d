-- Grup rengi.
-- Display colour of a user group.

-- AlterTable
ALTER TABLE "UserGroup" ADD COLUMN "color" TEXT;

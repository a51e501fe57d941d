-- İki adımlı doğrulama ve profil alanları.
-- Two-factor codes and profile texts.

-- AlterTable
ALTER TABLE "User" ADD COLUMN "twoFactorSecret" TEXT,
ADD COLUMN "twoFactorEnabled" BOOLEAN NOT NULL DEFAULT false,
ADD COLUMN "title" TEXT,
ADD COLUMN "avatarUrl" TEXT;

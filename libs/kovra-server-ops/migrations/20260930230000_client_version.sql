-- Kullanıcının istemci sürümü ve en son görülme zamanı.
-- The client version last reported by a user's client, and when.

-- AlterTable
ALTER TABLE "User" ADD COLUMN "lastClientVersion" TEXT,
ADD COLUMN "lastClientSeenAt" TIMESTAMP(3);

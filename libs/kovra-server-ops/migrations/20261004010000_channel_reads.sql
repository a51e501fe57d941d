-- Kanal okuma işaretleri. Bu göçten sonra göçler ikinci kez çalıştırıldığında aynı sonucu verir.
-- Channel read marks. From here on a migration gives the same result when executed again.

CREATE TABLE IF NOT EXISTS "ChannelRead" (
    "channelId" TEXT NOT NULL,
    "userId" TEXT NOT NULL,
    "lastReadAt" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP,

    CONSTRAINT "ChannelRead_pkey" PRIMARY KEY ("channelId","userId")
);

CREATE INDEX IF NOT EXISTS "ChannelRead_userId_idx" ON "ChannelRead"("userId");

DO $$
BEGIN
    ALTER TABLE "ChannelRead" ADD CONSTRAINT "ChannelRead_channelId_fkey" FOREIGN KEY ("channelId") REFERENCES "ProjectChannel"("id") ON DELETE CASCADE ON UPDATE CASCADE;
EXCEPTION
    WHEN duplicate_object THEN NULL;
END $$;

DO $$
BEGIN
    ALTER TABLE "ChannelRead" ADD CONSTRAINT "ChannelRead_userId_fkey" FOREIGN KEY ("userId") REFERENCES "User"("id") ON DELETE CASCADE ON UPDATE CASCADE;
EXCEPTION
    WHEN duplicate_object THEN NULL;
END $$;

-- Güncellemeden sonra eski mesajlar okunmamış görünmesin: mevcut kanallar okunmuş sayılır.
-- Existing channels count as read, so an update does not show every old message as unread:
-- for project members, the project owner and the organization's owners.
INSERT INTO "ChannelRead" ("channelId", "userId", "lastReadAt")
SELECT DISTINCT c."id", u."userId", CURRENT_TIMESTAMP
FROM "ProjectChannel" c
JOIN "ChannelCategory" cat ON cat."id" = c."categoryId"
JOIN "Project" p ON p."id" = cat."projectId"
JOIN LATERAL (
    SELECT pm."userId" FROM "ProjectMember" pm WHERE pm."projectId" = p."id"
    UNION
    SELECT p."ownerId"
    UNION
    SELECT om."userId"
    FROM "OrganizationMember" om
    WHERE om."organizationId" = p."organizationId" AND om."role" = 'OWNER'
) u ON true
ON CONFLICT ("channelId", "userId") DO NOTHING;

-- Sunucu yönetimi: sunucu çapında yetkiler, sunucu yasakları ve kurulum ayarları.
-- Server administration: server-wide permissions, server bans and installation settings.
-- Only adds; re-runnable.

CREATE TABLE IF NOT EXISTS "ServerPermission" (
    "userId" TEXT NOT NULL,
    "permission" TEXT NOT NULL,
    "grantedById" TEXT,
    "createdAt" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP,

    CONSTRAINT "ServerPermission_pkey" PRIMARY KEY ("userId","permission"),
    CONSTRAINT "ServerPermission_userId_fkey" FOREIGN KEY ("userId") REFERENCES "User"("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "ServerPermission_grantedById_fkey" FOREIGN KEY ("grantedById") REFERENCES "User"("id") ON DELETE SET NULL ON UPDATE CASCADE
);

CREATE TABLE IF NOT EXISTS "ServerBan" (
    "userId" TEXT NOT NULL,
    "bannedById" TEXT,
    "reason" TEXT,
    "createdAt" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP,

    CONSTRAINT "ServerBan_pkey" PRIMARY KEY ("userId"),
    CONSTRAINT "ServerBan_userId_fkey" FOREIGN KEY ("userId") REFERENCES "User"("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "ServerBan_bannedById_fkey" FOREIGN KEY ("bannedById") REFERENCES "User"("id") ON DELETE SET NULL ON UPDATE CASCADE
);

CREATE TABLE IF NOT EXISTS "InstanceSetting" (
    "key" TEXT NOT NULL,
    "value" TEXT NOT NULL,
    "updatedAt" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP,

    CONSTRAINT "InstanceSetting_pkey" PRIMARY KEY ("key")
);

INSERT INTO "InstanceSetting" ("key", "value") VALUES ('registrationPolicy', 'open')
ON CONFLICT ("key") DO NOTHING;

-- Proje açmak bir sunucu yetkisi olur.
-- Opening projects becomes a server permission.
INSERT INTO "InstanceSetting" ("key", "value") VALUES ('projectCreation', 'permission')
ON CONFLICT ("key") DO NOTHING;

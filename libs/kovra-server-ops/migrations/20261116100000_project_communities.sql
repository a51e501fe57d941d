-- Her proje kendi topluluğu olur: üyeler, roller, kullanıcı grupları, kanal kuralları, davetler
-- ve yasaklar projeye aittir; kuruluş yalnızca hesapların kabı olarak kalır.
-- Every project becomes a community of its own: members, roles, user groups, channel rules,
-- invites and bans belong to the project; the organization only contains accounts.
-- Only adds; every step gives the same result when executed again.

ALTER TABLE "Role" ADD COLUMN IF NOT EXISTS "projectId" TEXT;
ALTER TABLE "Role" ADD COLUMN IF NOT EXISTS "sourceRoleId" TEXT;

ALTER TABLE "UserGroup" ADD COLUMN IF NOT EXISTS "projectId" TEXT;
ALTER TABLE "UserGroup" ADD COLUMN IF NOT EXISTS "sourceGroupId" TEXT;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'Role_projectId_fkey') THEN
        ALTER TABLE "Role" ADD CONSTRAINT "Role_projectId_fkey" FOREIGN KEY ("projectId") REFERENCES "Project"("id") ON DELETE CASCADE ON UPDATE CASCADE;
    END IF;
END $$;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'UserGroup_projectId_fkey') THEN
        ALTER TABLE "UserGroup" ADD CONSTRAINT "UserGroup_projectId_fkey" FOREIGN KEY ("projectId") REFERENCES "Project"("id") ON DELETE CASCADE ON UPDATE CASCADE;
    END IF;
END $$;

-- Kısa adlar proje içinde benzersizdir; kuruluş düzeyindeki arşiv satırları kendi aralarında.
-- Handles are unique per project, and among the organization's archive rows (no project).
DROP INDEX IF EXISTS "Role_organizationId_handle_key";
CREATE UNIQUE INDEX IF NOT EXISTS "Role_organizationId_handle_key" ON "Role"("organizationId", "handle") WHERE "projectId" IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS "Role_projectId_handle_key" ON "Role"("projectId", "handle") WHERE "projectId" IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS "Role_projectId_sourceRoleId_key" ON "Role"("projectId", "sourceRoleId");
CREATE INDEX IF NOT EXISTS "Role_projectId_idx" ON "Role"("projectId");

DROP INDEX IF EXISTS "UserGroup_organizationId_handle_key";
CREATE UNIQUE INDEX IF NOT EXISTS "UserGroup_organizationId_handle_key" ON "UserGroup"("organizationId", "handle") WHERE "projectId" IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS "UserGroup_projectId_handle_key" ON "UserGroup"("projectId", "handle") WHERE "projectId" IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS "UserGroup_projectId_sourceGroupId_key" ON "UserGroup"("projectId", "sourceGroupId");
CREATE INDEX IF NOT EXISTS "UserGroup_projectId_idx" ON "UserGroup"("projectId");

ALTER TABLE "ProjectMember" ADD COLUMN IF NOT EXISTS "permissions" TEXT[] NOT NULL DEFAULT '{}';
ALTER TABLE "ProjectMember" ADD COLUMN IF NOT EXISTS "deniedPermissions" TEXT[] NOT NULL DEFAULT '{}';
ALTER TABLE "ProjectMember" ADD COLUMN IF NOT EXISTS "joinedAt" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP;
ALTER TABLE "ProjectMember" ADD COLUMN IF NOT EXISTS "inviteId" TEXT;

CREATE INDEX IF NOT EXISTS "ProjectMember_userId_idx" ON "ProjectMember"("userId");

CREATE TABLE IF NOT EXISTS "ProjectInvite" (
    "id" TEXT NOT NULL,
    "code" TEXT NOT NULL,
    "projectId" TEXT NOT NULL,
    "createdById" TEXT NOT NULL,
    "expiresAt" TIMESTAMP(3),
    "maxUses" INTEGER,
    "useCount" INTEGER NOT NULL DEFAULT 0,
    "revoked" BOOLEAN NOT NULL DEFAULT false,
    "revokedAt" TIMESTAMP(3),
    "createdAt" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP,

    CONSTRAINT "ProjectInvite_pkey" PRIMARY KEY ("id"),
    CONSTRAINT "ProjectInvite_projectId_fkey" FOREIGN KEY ("projectId") REFERENCES "Project"("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "ProjectInvite_createdById_fkey" FOREIGN KEY ("createdById") REFERENCES "User"("id") ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE UNIQUE INDEX IF NOT EXISTS "ProjectInvite_code_key" ON "ProjectInvite"("code");
CREATE INDEX IF NOT EXISTS "ProjectInvite_projectId_idx" ON "ProjectInvite"("projectId");

CREATE TABLE IF NOT EXISTS "ProjectBan" (
    "projectId" TEXT NOT NULL,
    "userId" TEXT NOT NULL,
    "bannedById" TEXT,
    "reason" TEXT,
    "createdAt" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP,

    CONSTRAINT "ProjectBan_pkey" PRIMARY KEY ("projectId","userId"),
    CONSTRAINT "ProjectBan_projectId_fkey" FOREIGN KEY ("projectId") REFERENCES "Project"("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "ProjectBan_userId_fkey" FOREIGN KEY ("userId") REFERENCES "User"("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "ProjectBan_bannedById_fkey" FOREIGN KEY ("bannedById") REFERENCES "User"("id") ON DELETE SET NULL ON UPDATE CASCADE
);

CREATE INDEX IF NOT EXISTS "ProjectBan_userId_idx" ON "ProjectBan"("userId");

ALTER TABLE "OrganizationInvite" ADD COLUMN IF NOT EXISTS "revokedAt" TIMESTAMP(3);

-- Eski görünürlük kuralının artıkları: kuruluştan ayrılmış kullanıcıların proje üyelikleri.
-- Such rows used to have no effect; now a membership row alone grants access.
DELETE FROM "ProjectMember" pm
USING "Project" p
WHERE p."id" = pm."projectId"
  AND p."organizationId" IS NOT NULL
  AND NOT EXISTS (
      SELECT 1 FROM "OrganizationMember" om
      WHERE om."organizationId" = p."organizationId" AND om."userId" = pm."userId"
  );

-- Kuruluşun üyesi olan proje sahibi projenin sahibi üyesidir.
-- The project owner, when a member of the organization, is an OWNER member of the project.
INSERT INTO "ProjectMember" ("projectId", "userId", "role")
SELECT p."id", p."ownerId", 'OWNER'
FROM "Project" p
JOIN "OrganizationMember" om ON om."organizationId" = p."organizationId" AND om."userId" = p."ownerId"
ON CONFLICT ("projectId", "userId") DO UPDATE SET "role" = 'OWNER';

-- Kuruluş sahipleri eskiden her projeyi görürdü: her projenin sahibi üyesi olurlar.
-- Organization owners used to see every project: they become OWNER members of each.
INSERT INTO "ProjectMember" ("projectId", "userId", "role")
SELECT p."id", om."userId", 'OWNER'
FROM "Project" p
JOIN "OrganizationMember" om ON om."organizationId" = p."organizationId" AND om."role" = 'OWNER'
ON CONFLICT ("projectId", "userId") DO UPDATE SET "role" = 'OWNER';

-- Kişisel izin ve yasak listeleri kuruluştaki her proje üyeliğine kopyalanır.
-- Personal allow and deny lists are copied to every project membership in the organization.
UPDATE "ProjectMember" pm
SET "permissions" = om."permissions",
    "deniedPermissions" = om."deniedPermissions"
FROM "Project" p, "OrganizationMember" om
WHERE p."id" = pm."projectId"
  AND om."organizationId" = p."organizationId"
  AND om."userId" = pm."userId"
  AND cardinality(pm."permissions") = 0
  AND cardinality(pm."deniedPermissions") = 0
  AND (cardinality(om."permissions") > 0 OR cardinality(om."deniedPermissions") > 0);

-- Davetsiz katılanların katılma zamanı kuruluşa katıldıkları zamandır (daha erkense).
-- Members who joined without an invite keep the earlier organization join time.
UPDATE "ProjectMember" pm
SET "joinedAt" = om."joinedAt"
FROM "Project" p, "OrganizationMember" om
WHERE pm."inviteId" IS NULL
  AND p."id" = pm."projectId"
  AND om."organizationId" = p."organizationId"
  AND om."userId" = pm."userId"
  AND om."joinedAt" < pm."joinedAt";

-- Roller projelere kopyalanır; kuruluş düzeyindeki satırlar arşiv olarak kalır.
-- Roles are copied into every project; the organization-level rows stay as archive rows.
INSERT INTO "Role" (
    "id", "organizationId", "projectId", "sourceRoleId", "handle", "name", "description",
    "color", "everyone", "founder", "permissions", "createdById", "createdAt", "updatedAt"
)
SELECT
    gen_random_uuid()::text, r."organizationId", p."id", r."id", r."handle", r."name",
    r."description", r."color", r."everyone", r."founder", r."permissions", r."createdById",
    r."createdAt", NOW()
FROM "Project" p
JOIN "Role" r ON r."organizationId" = p."organizationId" AND r."projectId" IS NULL
ON CONFLICT DO NOTHING;

-- Rol üyeleri, yalnızca projenin üyeleri.
-- Role members are copied, for members of the project only.
INSERT INTO "RoleMember" ("roleId", "userId", "addedAt")
SELECT pr."id", rm."userId", rm."addedAt"
FROM "Role" pr
JOIN "RoleMember" rm ON rm."roleId" = pr."sourceRoleId"
JOIN "ProjectMember" pm ON pm."projectId" = pr."projectId" AND pm."userId" = rm."userId"
WHERE pr."projectId" IS NOT NULL
ON CONFLICT DO NOTHING;

-- Kullanıcı grupları da aynı biçimde kopyalanır.
-- User groups are copied the same way.
INSERT INTO "UserGroup" (
    "id", "organizationId", "projectId", "sourceGroupId", "handle", "name", "description",
    "color", "createdById", "createdAt", "updatedAt"
)
SELECT
    gen_random_uuid()::text, g."organizationId", p."id", g."id", g."handle", g."name",
    g."description", g."color", g."createdById", g."createdAt", NOW()
FROM "Project" p
JOIN "UserGroup" g ON g."organizationId" = p."organizationId" AND g."projectId" IS NULL
ON CONFLICT DO NOTHING;

INSERT INTO "UserGroupMember" ("groupId", "userId", "addedAt")
SELECT pg."id", gm."userId", gm."addedAt"
FROM "UserGroup" pg
JOIN "UserGroupMember" gm ON gm."groupId" = pg."sourceGroupId"
JOIN "ProjectMember" pm ON pm."projectId" = pg."projectId" AND pm."userId" = gm."userId"
WHERE pg."projectId" IS NOT NULL
ON CONFLICT DO NOTHING;

-- Rol-grup bağları aynı projedeki kopyalara taşınır.
-- Role-group bindings are copied to the copies of role and group in the same project.
INSERT INTO "RoleGroup" ("roleId", "groupId", "addedAt")
SELECT pr."id", pg."id", rg."addedAt"
FROM "RoleGroup" rg
JOIN "Role" pr ON pr."sourceRoleId" = rg."roleId" AND pr."projectId" IS NOT NULL
JOIN "UserGroup" pg ON pg."sourceGroupId" = rg."groupId" AND pg."projectId" = pr."projectId"
ON CONFLICT DO NOTHING;

-- Kanal kuralları kanalın projesindeki kopyaları hedefler.
-- Channel rules target the copies in the channel's project.
UPDATE "ChannelPermission" cp
SET "targetId" = pr."id"
FROM "ProjectChannel" c
JOIN "ChannelCategory" cat ON cat."id" = c."categoryId"
JOIN "Role" pr ON pr."projectId" = cat."projectId"
WHERE cp."channelId" = c."id"
  AND cp."targetType" = 'ROLE'
  AND pr."sourceRoleId" = cp."targetId";

UPDATE "ChannelPermission" cp
SET "targetId" = pg."id"
FROM "ProjectChannel" c
JOIN "ChannelCategory" cat ON cat."id" = c."categoryId"
JOIN "UserGroup" pg ON pg."projectId" = cat."projectId"
WHERE cp."channelId" = c."id"
  AND cp."targetType" = 'GROUP'
  AND pg."sourceGroupId" = cp."targetId";

-- Herkes rolü olmayan projelere herkes rolü.
-- Projects without an everyone role get one.
INSERT INTO "Role" (
    "id", "organizationId", "projectId", "handle", "name", "description", "color",
    "everyone", "founder", "permissions", "createdById", "createdAt", "updatedAt"
)
SELECT
    gen_random_uuid()::text,
    p."organizationId",
    p."id",
    'everyone',
    'Herkes',
    'Projedeki herkes bu rolün yetkilerini alır.',
    '#79818c',
    true,
    false,
    ARRAY[
        'channel.view', 'channel.manage', 'message.send', 'message.attach', 'message.react',
        'message.forward', 'thread.reply', 'call.start', 'voice.connect', 'voice.speak',
        'voice.video', 'screen.share', 'screen.annotate', 'direct.send', 'group.create',
        'task.create', 'release.download'
    ]::TEXT[],
    p."ownerId",
    NOW(),
    NOW()
FROM "Project" p
WHERE p."organizationId" IS NOT NULL
  AND NOT EXISTS (
      SELECT 1 FROM "Role" r
      WHERE r."projectId" = p."id" AND (r."everyone" = true OR r."handle" = 'everyone')
  );

-- Kurucu rolü olmayan projelere kurucu rolü.
-- Projects without a founder role get one.
INSERT INTO "Role" (
    "id", "organizationId", "projectId", "handle", "name", "description", "color",
    "everyone", "founder", "permissions", "createdById", "createdAt", "updatedAt"
)
SELECT
    gen_random_uuid()::text,
    p."organizationId",
    p."id",
    'kurucu',
    'Kurucu',
    'Projeyi kuran kişi: tüm yetkiler her zaman açıktır.',
    '#faa61a',
    false,
    true,
    ARRAY[
        'admin.panel', 'organization.manage', 'member.roles', 'member.invite', 'member.kick',
        'usergroup.manage', 'channel.view', 'channel.manage', 'channel.permissions',
        'message.send', 'message.attach', 'message.react', 'message.forward',
        'message.delete_any', 'message.delete_unlimited', 'message.mention_all',
        'thread.reply', 'call.start', 'voice.connect', 'voice.speak', 'voice.video',
        'screen.share', 'screen.annotate', 'task.create', 'board.manage', 'release.publish',
        'release.download', 'direct.send', 'group.create'
    ]::TEXT[],
    p."ownerId",
    NOW(),
    NOW()
FROM "Project" p
WHERE p."organizationId" IS NOT NULL
  AND NOT EXISTS (
      SELECT 1 FROM "Role" r
      WHERE r."projectId" = p."id" AND (r."founder" = true OR r."handle" = 'kurucu')
  );

-- Projenin sahibi üyeleri kurucu rolünü taşır.
-- OWNER members of a project hold its founder role.
INSERT INTO "RoleMember" ("roleId", "userId", "addedAt")
SELECT r."id", pm."userId", NOW()
FROM "ProjectMember" pm
JOIN "Role" r ON r."projectId" = pm."projectId" AND r."founder" = true
WHERE pm."role" = 'OWNER'
ON CONFLICT DO NOTHING;

-- Daveti olmayan her projeye bir davet kodu.
-- Every project without an invite gets one invite code.
INSERT INTO "ProjectInvite" ("id", "code", "projectId", "createdById", "createdAt")
SELECT
    gen_random_uuid()::text,
    'KOVRA-' || upper(substr(md5(random()::text || clock_timestamp()::text || p."id"), 1, 8)),
    p."id",
    p."ownerId",
    NOW()
FROM "Project" p
WHERE p."organizationId" IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM "ProjectInvite" i WHERE i."projectId" = p."id")
ON CONFLICT DO NOTHING;

-- Projeler topluluk olduğundan kuruluş davet kodları artık bir yere götürmez.
-- Organization invite codes lead nowhere now that projects are communities.
UPDATE "OrganizationInvite" SET "revokedAt" = NOW() WHERE "revokedAt" IS NULL;

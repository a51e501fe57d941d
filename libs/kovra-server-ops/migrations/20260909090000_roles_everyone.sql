-- Roller yetkili kullanıcı grupları olur: her kuruluşa silinemeyen ve tüm üyeleri kapsayan
-- "herkes" rolü gelir; eski sabit ADMIN rolü sıradan bir role dönüşür.
-- Roles become user groups with permissions: every organization gets an everyone role that
-- covers all its members, and the fixed ADMIN role becomes an ordinary role.

-- AlterTable
ALTER TABLE "UserGroup" ADD COLUMN "everyone" BOOLEAN NOT NULL DEFAULT false;

-- Herkes rolü. Oluşturan: en erken katılan sahip, sahip yoksa en erken katılan üye.
-- The everyone role; its creator is the earliest owner, else the earliest member.
INSERT INTO "UserGroup" (
    "id", "organizationId", "handle", "name", "description", "color", "everyone",
    "permissions", "createdById", "createdAt", "updatedAt"
)
SELECT
    gen_random_uuid()::text,
    o."id",
    'everyone',
    'Herkes',
    'Kuruluştaki herkes bu rolün yetkilerini alır.',
    '#79818c',
    true,
    ARRAY[
        'channel.view', 'channel.manage', 'message.send', 'message.attach', 'message.react',
        'message.forward', 'thread.reply', 'call.start', 'voice.connect', 'voice.speak',
        'voice.video', 'screen.share', 'screen.annotate', 'direct.send', 'group.create'
    ]::TEXT[],
    (
        SELECT m."userId"
        FROM "OrganizationMember" m
        WHERE m."organizationId" = o."id"
        ORDER BY (m."role" = 'OWNER') DESC, m."joinedAt" ASC, m."userId" ASC
        LIMIT 1
    ),
    NOW(),
    NOW()
FROM "Organization" o
WHERE EXISTS (SELECT 1 FROM "OrganizationMember" m WHERE m."organizationId" = o."id")
  AND NOT EXISTS (
      SELECT 1 FROM "UserGroup" g WHERE g."organizationId" = o."id" AND g."everyone" = true
  );

-- Sabit ADMIN rolünün yerini alan yönetici rolü.
-- The administrator role that replaces the fixed organization role ADMIN.
INSERT INTO "UserGroup" (
    "id", "organizationId", "handle", "name", "description", "color", "everyone",
    "permissions", "createdById", "createdAt", "updatedAt"
)
SELECT
    gen_random_uuid()::text,
    o."id",
    'yonetici',
    'Yönetici',
    'Eski yönetici rolünden taşınan yetkiler.',
    '#5865f2',
    false,
    ARRAY[
        'admin.panel', 'member.invite', 'member.kick', 'usergroup.manage',
        'message.delete_any', 'message.mention_all', 'channel.permissions'
    ]::TEXT[],
    (
        SELECT m."userId"
        FROM "OrganizationMember" m
        WHERE m."organizationId" = o."id"
        ORDER BY (m."role" = 'OWNER') DESC, m."joinedAt" ASC, m."userId" ASC
        LIMIT 1
    ),
    NOW(),
    NOW()
FROM "Organization" o
WHERE EXISTS (
      SELECT 1 FROM "OrganizationMember" m
      WHERE m."organizationId" = o."id" AND m."role" = 'ADMIN'
  )
  AND NOT EXISTS (
      SELECT 1 FROM "UserGroup" g WHERE g."organizationId" = o."id" AND g."handle" = 'yonetici'
  );

-- Eski yöneticiler yönetici grubunun üyesi olur.
-- Former ADMIN members join the administrator group.
INSERT INTO "UserGroupMember" ("groupId", "userId", "addedAt")
SELECT g."id", m."userId", NOW()
FROM "OrganizationMember" m
JOIN "UserGroup" g
  ON g."organizationId" = m."organizationId"
 AND g."handle" = 'yonetici'
 AND g."everyone" = false
WHERE m."role" = 'ADMIN'
ON CONFLICT DO NOTHING;

-- Yetkiler artık rollerden gelir; yalnızca sahip sabit rolünü korur.
-- Permissions now come from roles; only the owner keeps a fixed role.
UPDATE "OrganizationMember" SET "role" = 'MEMBER' WHERE "role" = 'ADMIN';

-- Sabit rollere bağlı kanal kuralları anlamını yitirir.
-- Channel rules bound to the fixed roles lose their meaning.
DELETE FROM "ChannelPermission" WHERE "targetType" = 'ROLE';

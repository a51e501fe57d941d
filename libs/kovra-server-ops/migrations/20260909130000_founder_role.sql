-- Kurucu rolü: tüm yetkiler, silinemez, üyeliği kuruluşun sahipliğini izler.
-- The founder role: every permission, cannot be deleted, held by the organization's owners.

-- AlterTable
ALTER TABLE "UserGroup" ADD COLUMN "founder" BOOLEAN NOT NULL DEFAULT false;

INSERT INTO "UserGroup" (
    "id", "organizationId", "handle", "name", "description", "color", "everyone", "founder",
    "permissions", "createdById", "createdAt", "updatedAt"
)
SELECT
    gen_random_uuid()::text,
    o."id",
    'kurucu',
    'Kurucu',
    'Kuruluşu kuran kişi: tüm yetkiler her zaman açıktır.',
    '#faa61a',
    false,
    true,
    ARRAY[
        'admin.panel', 'organization.manage', 'member.roles', 'member.invite', 'member.kick',
        'usergroup.manage', 'channel.view', 'channel.manage', 'channel.permissions',
        'message.send', 'message.attach', 'message.react', 'message.forward',
        'message.delete_any', 'message.mention_all', 'thread.reply', 'call.start',
        'voice.connect', 'voice.speak', 'voice.video', 'screen.share', 'screen.annotate',
        'direct.send', 'group.create'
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
      SELECT 1 FROM "UserGroup" g WHERE g."organizationId" = o."id" AND g."founder" = true
  );

-- Sahipler kurucu grubunun üyesi olur.
-- Owners join the founder group of their organization.
INSERT INTO "UserGroupMember" ("groupId", "userId", "addedAt")
SELECT g."id", m."userId", NOW()
FROM "OrganizationMember" m
JOIN "UserGroup" g
  ON g."organizationId" = m."organizationId"
 AND g."founder" = true
WHERE m."role" = 'OWNER'
ON CONFLICT DO NOTHING;

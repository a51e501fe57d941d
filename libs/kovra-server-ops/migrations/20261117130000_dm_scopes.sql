-- Birebir konuşmaların, grupların ve kişi tercihlerinin kapsamı: ana ekran (proje yok) ve her
-- proje ayrıdır. Yeniden çalıştırılabilir.
-- Scopes of conversations, groups and person preferences: the home screen (no project) and
-- each project are separate. Re-runnable.

ALTER TABLE "DirectConversation" ADD COLUMN IF NOT EXISTS "projectId" TEXT;
ALTER TABLE "DirectConversation" ADD COLUMN IF NOT EXISTS "userAHidden" BOOLEAN NOT NULL DEFAULT false;
ALTER TABLE "DirectConversation" ADD COLUMN IF NOT EXISTS "userBHidden" BOOLEAN NOT NULL DEFAULT false;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'DirectConversation_projectId_fkey') THEN
        ALTER TABLE "DirectConversation" ADD CONSTRAINT "DirectConversation_projectId_fkey" FOREIGN KEY ("projectId") REFERENCES "Project"("id") ON DELETE CASCADE ON UPDATE CASCADE;
    END IF;
END $$;

DROP INDEX IF EXISTS "DirectConversation_organizationId_userAId_userBId_key";

CREATE UNIQUE INDEX IF NOT EXISTS "DirectConversation_home_pair_key" ON "DirectConversation"("organizationId", "userAId", "userBId") WHERE "projectId" IS NULL;

CREATE UNIQUE INDEX IF NOT EXISTS "DirectConversation_project_pair_key" ON "DirectConversation"("projectId", "userAId", "userBId") WHERE "projectId" IS NOT NULL;

CREATE INDEX IF NOT EXISTS "DirectConversation_projectId_updatedAt_idx" ON "DirectConversation"("projectId", "updatedAt");

ALTER TABLE "ChatGroup" ADD COLUMN IF NOT EXISTS "home" BOOLEAN NOT NULL DEFAULT false;

ALTER TABLE "UserPreference" ADD COLUMN IF NOT EXISTS "scope" TEXT NOT NULL DEFAULT '';

ALTER TABLE "UserPreference" DROP CONSTRAINT IF EXISTS "UserPreference_pkey";

ALTER TABLE "UserPreference" ADD CONSTRAINT "UserPreference_pkey" PRIMARY KEY ("userId", "kind", "targetId", "scope");

-- Kişi tercihleri, iki kişinin de üyesi olduğu her proje için kopyalanır.
-- Person preferences are copied for every project that both people are members of.
INSERT INTO "UserPreference" (
    "userId", "organizationId", "kind", "targetId", "starred", "notify", "updatedAt", "hidden", "scope"
)
SELECT
    up."userId", up."organizationId", up."kind", up."targetId", up."starred", up."notify",
    up."updatedAt", up."hidden", p."id"
FROM "UserPreference" up
JOIN "Project" p ON p."organizationId" = up."organizationId" AND p."deletedAt" IS NULL
WHERE up."kind" = 'PERSON'
  AND up."scope" = ''
  AND EXISTS (SELECT 1 FROM "ProjectMember" a WHERE a."projectId" = p."id" AND a."userId" = up."userId")
  AND EXISTS (SELECT 1 FROM "ProjectMember" b WHERE b."projectId" = p."id" AND b."userId" = up."targetId")
ON CONFLICT DO NOTHING;

-- Ortak projesi olmayan iki kişinin tercihi ana ekrana aittir.
-- When the two people share no project, the preference belongs to the home screen.
UPDATE "UserPreference" up
SET "scope" = 'home'
WHERE up."kind" = 'PERSON'
  AND up."scope" = ''
  AND NOT EXISTS (
      SELECT 1 FROM "UserPreference" c
      WHERE c."userId" = up."userId"
        AND c."kind" = up."kind"
        AND c."targetId" = up."targetId"
        AND c."scope" <> ''
        AND c."scope" <> 'home'
  );

DELETE FROM "UserPreference" WHERE "kind" = 'PERSON' AND "scope" = '';

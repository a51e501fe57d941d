-- Proje görünürlüğü bundan sonra uygulanır; mevcut üyelerin gördükleri korunur.
-- Project visibility is enforced from now on; existing members keep what they could see.
-- New projects start with their creator only.
INSERT INTO "ProjectMember" ("projectId", "userId", "role")
SELECT
    p."id",
    m."userId",
    CASE WHEN m."userId" = p."ownerId" THEN 'OWNER'::"ProjectRole" ELSE 'MEMBER'::"ProjectRole" END
FROM "Project" p
JOIN "OrganizationMember" m ON m."organizationId" = p."organizationId"
ON CONFLICT ("projectId", "userId") DO NOTHING;

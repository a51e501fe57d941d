-- Roller kendi tablolarına taşınır; kullanıcı grupları yalnızca kişi kümeleri olarak kalır.
-- Roles move to a table of their own; user groups remain only as sets of people.

-- CreateTable
CREATE TABLE "Role" (
    "id" TEXT NOT NULL,
    "organizationId" TEXT NOT NULL,
    "handle" TEXT NOT NULL,
    "name" TEXT NOT NULL,
    "description" TEXT,
    "color" TEXT,
    "everyone" BOOLEAN NOT NULL DEFAULT false,
    "founder" BOOLEAN NOT NULL DEFAULT false,
    "permissions" TEXT[] NOT NULL DEFAULT '{}',
    "createdById" TEXT NOT NULL,
    "createdAt" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updatedAt" TIMESTAMP(3) NOT NULL,

    CONSTRAINT "Role_pkey" PRIMARY KEY ("id")
);

-- CreateIndex
CREATE UNIQUE INDEX "Role_organizationId_handle_key" ON "Role"("organizationId", "handle");

-- CreateIndex
CREATE INDEX "Role_organizationId_idx" ON "Role"("organizationId");

-- AddForeignKey
ALTER TABLE "Role" ADD CONSTRAINT "Role_organizationId_fkey" FOREIGN KEY ("organizationId") REFERENCES "Organization"("id") ON DELETE CASCADE ON UPDATE CASCADE;

-- AddForeignKey
ALTER TABLE "Role" ADD CONSTRAINT "Role_createdById_fkey" FOREIGN KEY ("createdById") REFERENCES "User"("id") ON DELETE CASCADE ON UPDATE CASCADE;

-- CreateTable
CREATE TABLE "RoleMember" (
    "roleId" TEXT NOT NULL,
    "userId" TEXT NOT NULL,
    "addedAt" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP,

    CONSTRAINT "RoleMember_pkey" PRIMARY KEY ("roleId","userId")
);

-- CreateIndex
CREATE INDEX "RoleMember_userId_idx" ON "RoleMember"("userId");

-- AddForeignKey
ALTER TABLE "RoleMember" ADD CONSTRAINT "RoleMember_roleId_fkey" FOREIGN KEY ("roleId") REFERENCES "Role"("id") ON DELETE CASCADE ON UPDATE CASCADE;

-- AddForeignKey
ALTER TABLE "RoleMember" ADD CONSTRAINT "RoleMember_userId_fkey" FOREIGN KEY ("userId") REFERENCES "User"("id") ON DELETE CASCADE ON UPDATE CASCADE;

-- CreateTable
CREATE TABLE "RoleGroup" (
    "roleId" TEXT NOT NULL,
    "groupId" TEXT NOT NULL,
    "addedAt" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP,

    CONSTRAINT "RoleGroup_pkey" PRIMARY KEY ("roleId","groupId")
);

-- CreateIndex
CREATE INDEX "RoleGroup_groupId_idx" ON "RoleGroup"("groupId");

-- AddForeignKey
ALTER TABLE "RoleGroup" ADD CONSTRAINT "RoleGroup_roleId_fkey" FOREIGN KEY ("roleId") REFERENCES "Role"("id") ON DELETE CASCADE ON UPDATE CASCADE;

-- AddForeignKey
ALTER TABLE "RoleGroup" ADD CONSTRAINT "RoleGroup_groupId_fkey" FOREIGN KEY ("groupId") REFERENCES "UserGroup"("id") ON DELETE CASCADE ON UPDATE CASCADE;

-- Rolleri taşı: herkes, kurucu ve yetki taşıyan gruplar aynı kimlikle rol olur.
-- Move roles: everyone, founder and every group that carries permissions, keeping the id.
INSERT INTO "Role" (
    "id", "organizationId", "handle", "name", "description", "color", "everyone", "founder",
    "permissions", "createdById", "createdAt", "updatedAt"
)
SELECT
    g."id", g."organizationId", g."handle", g."name", g."description", g."color",
    g."everyone", g."founder", g."permissions", g."createdById", g."createdAt", NOW()
FROM "UserGroup" g
WHERE g."everyone" = true
   OR g."founder" = true
   OR array_length(g."permissions", 1) > 0;

-- Rol üyeleri grubun üyeleridir.
-- Role members are the members of the copied groups.
INSERT INTO "RoleMember" ("roleId", "userId", "addedAt")
SELECT gm."groupId", gm."userId", gm."addedAt"
FROM "UserGroupMember" gm
JOIN "Role" r ON r."id" = gm."groupId";

-- Yetkili özel gruplar hem grup hem rol olarak yaşar; grup rolü taşır.
-- Custom groups that carried permissions live on as group and role; the group holds the role.
INSERT INTO "RoleGroup" ("roleId", "groupId", "addedAt")
SELECT r."id", g."id", NOW()
FROM "Role" r
JOIN "UserGroup" g ON g."id" = r."id"
WHERE r."everyone" = false
  AND r."founder" = false;

-- Herkes ve kurucu grupları artık yalnızca rol; üyelikleri de silinir (cascade).
-- The everyone and founder groups are now roles only; their memberships go by cascade.
DELETE FROM "UserGroup" WHERE "everyone" = true OR "founder" = true;

-- AlterTable
ALTER TABLE "UserGroup" DROP COLUMN "permissions";

-- AlterTable
ALTER TABLE "UserGroup" DROP COLUMN "everyone";

-- AlterTable
ALTER TABLE "UserGroup" DROP COLUMN "founder";

-- Roller artık kendi kimlikleriyle hedeflenir.
-- Roles are now targeted by their own ids.
DELETE FROM "ChannelPermission" WHERE "targetType" NOT IN ('ROLE', 'GROUP', 'USER');

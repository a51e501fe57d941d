-- Gruplara ve üyelere yetki listeleri.
-- Permission lists on user groups and organization members.

-- AlterTable
ALTER TABLE "UserGroup" ADD COLUMN "permissions" TEXT[] NOT NULL DEFAULT '{}';

-- AlterTable
ALTER TABLE "OrganizationMember" ADD COLUMN "permissions" TEXT[] NOT NULL DEFAULT '{}',
ADD COLUMN "deniedPermissions" TEXT[] NOT NULL DEFAULT '{}';

// Roles, user groups, channel overrides and the rest of a project's administration data, written
// straight into the database for the administration view tests.
import { randomUUID } from 'node:crypto';
import { q, arr } from './lib/sql.mjs';
import { sql, seedUser, addMember, seedTeam, prefixes } from './perm-lib.mjs';

export * from './perm-lib.mjs';

// A role of the project; `members` hold it directly, in that order of "addedAt".
export function seedRole(server, project, { handle, name = handle, color = null, description = null,
  permissions = [], members = [], groups = [], everyone = false } = {}) {
  const id = randomUUID();
  sql(server, `INSERT INTO "Role" (id, "organizationId", "projectId", handle, name, description, color, everyone, founder,
                                   permissions, "createdById", "createdAt", "updatedAt")
               SELECT ${q(id)}, ${q(project.org)}, ${q(project.id)}, ${q(handle)}, ${q(name)}, ${q(description)},
                      ${q(color)}, ${everyone}, false, ${arr(permissions)}, p."ownerId", now(), now()
               FROM "Project" p WHERE p.id = ${q(project.id)};
               ${members.map((u, i) => `INSERT INTO "RoleMember" ("roleId", "userId", "addedAt")
                 VALUES (${q(id)}, ${q(u.id)}, '2026-01-01'::timestamp + interval '${i} second');`).join('\n')}
               ${groups.map((g) => `INSERT INTO "RoleGroup" ("roleId", "groupId") VALUES (${q(id)}, ${q(g)});`).join('\n')}`);
  return id;
}

// A user group of the project with its members.
export function seedGroup(server, project, { handle, name = handle, color = null, members = [] } = {}) {
  const id = randomUUID();
  sql(server, `INSERT INTO "UserGroup" (id, "organizationId", "projectId", handle, name, color, "createdById", "createdAt", "updatedAt")
               SELECT ${q(id)}, ${q(project.org)}, ${q(project.id)}, ${q(handle)}, ${q(name)}, ${q(color)}, p."ownerId", now(), now()
               FROM "Project" p WHERE p.id = ${q(project.id)};
               ${members.map((u) => `INSERT INTO "UserGroupMember" ("groupId", "userId") VALUES (${q(id)}, ${q(u.id)});`).join('\n')}`);
  return id;
}

// A channel override row.
export function seedOverride(server, channel, targetType, targetId, { allow = [], deny = [] } = {}) {
  sql(server, `INSERT INTO "ChannelPermission" (id, "channelId", "targetType", "targetId", allow, deny, "updatedAt")
               VALUES (${q(randomUUID())}, ${q(channel)}, ${q(targetType)}, ${q(targetId)}, ${arr(allow)}, ${arr(deny)}, now())`);
}

// A channel of the project's category, with optional times and topic.
export function seedChannel(server, project, { name, position = 0, category = project.category, type = 'TEXT',
  topic = null, deletedAt = null, purgeAt = null } = {}) {
  const id = randomUUID();
  sql(server, `INSERT INTO "ProjectChannel" (id, name, type, position, "categoryId", topic, "deletedAt", "purgeAt")
               VALUES (${q(id)}, ${q(name)}, ${q(type)}, ${position}, ${q(category)}, ${q(topic)},
                       ${q(deletedAt)}::timestamp, ${q(purgeAt)}::timestamp)`);
  return id;
}

export function seedCategory(server, project, { name, position = 0, deletedAt = null } = {}) {
  const id = randomUUID();
  sql(server, `INSERT INTO "ChannelCategory" (id, name, position, "projectId", "deletedAt")
               VALUES (${q(id)}, ${q(name)}, ${position}, ${q(project.id)}, ${q(deletedAt)}::timestamp)`);
  return id;
}

// `count` messages of the author in the channel; with `parent`, replies to that message.
export function seedMessages(server, channel, author, count = 1, { parent = null } = {}) {
  const ids = Array.from({ length: count }, () => randomUUID());
  if (ids.length) {
    sql(server, `INSERT INTO "ChannelMessage" (id, content, "channelId", "authorId", "parentId")
                 VALUES ${ids.map((id) => `(${q(id)}, 'm', ${q(channel)}, ${q(author.id)}, ${q(parent)})`).join(', ')}`);
  }
  return ids;
}

// The cast of the scope tests: a caller who is a plain member of the organization's two oldest
// projects and holds the admin keys only in the second of them.
export function seedTwoProjects(server, keysInSecond) {
  const team = seedTeam(server);
  const { owner, org } = team;
  const older = team.project;
  const caller = seedUser(server);
  addMember(server, older, caller);
  sql(server, `UPDATE "Project" SET "createdAt" = '2026-01-01' WHERE id = ${q(older.id)}`);
  const newer = { id: randomUUID(), org };
  sql(server, `INSERT INTO "Project" (id, name, slug, "ownerId", "organizationId", "createdAt", "updatedAt")
                 VALUES (${q(newer.id)}, 'P2', ${q(newer.id)}, ${q(owner.id)}, ${q(org)}, '2026-01-02', now());
               INSERT INTO "ProjectMember" ("projectId", "userId", role) VALUES (${q(newer.id)}, ${q(owner.id)}, 'OWNER')`);
  addMember(server, newer, caller, { allow: keysInSecond });
  return { ...team, caller, older, newer, p: prefixes(older) };
}

// An invite row of the project; times as SQL timestamps.
export function seedInvite(server, project, creator, { maxUses = null, useCount = 0, expiresAt = null, revoked = false,
  revokedAt = null, createdAt = null } = {}) {
  const id = randomUUID();
  const code = `KOVRA-${randomUUID().slice(0, 8).toUpperCase()}`;
  sql(server, `INSERT INTO "ProjectInvite" (id, code, "projectId", "createdById", "expiresAt", "maxUses", "useCount",
                                            revoked, "revokedAt", "createdAt")
               VALUES (${q(id)}, ${q(code)}, ${q(project.id)}, ${q(creator.id)}, ${q(expiresAt)}::timestamp, ${maxUses ?? 'NULL'},
                       ${useCount}, ${revoked}, ${q(revokedAt)}::timestamp, COALESCE(${q(createdAt)}::timestamp, now()))`);
  return { id, code };
}

// The invite rows of the project as { id: { revoked, revokedAt } }.
export function inviteStates(server, project) {
  const rows = sql(server, `SELECT id, revoked, COALESCE(to_char("revokedAt", 'YYYY-MM-DD HH24:MI:SS.MS'), '-')
                            FROM "ProjectInvite" WHERE "projectId" = ${q(project.id)}`);
  return Object.fromEntries(rows.split('\n').filter(Boolean).map((line) => {
    const [id, revoked, at] = line.split('|');
    return [id, { revoked: revoked === 't', revokedAt: at === '-' ? null : at }];
  }));
}

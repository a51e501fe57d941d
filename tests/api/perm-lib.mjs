// Seeding and request helpers shared by the permission API tests: users, organizations and
// projects written straight into the database, and access tokens signed with the server's secret.
import { randomUUID } from 'node:crypto';
import { request } from './lib/harness.mjs';
import { ALL_PERMISSIONS, DEFAULT_EVERYONE, GENERIC, INTERNAL, PROJECT_NOT_FOUND, denied, validation } from './lib/answers.mjs';
import { q, arr } from './lib/sql.mjs';
import { signAccessToken, userInsert } from './lib/users.mjs';

export { ALL_PERMISSIONS, DEFAULT_EVERYONE, GENERIC, INTERNAL, PROJECT_NOT_FOUND, denied, validation };

export const ROLE_HANDLE_MESSAGE = 'Rol kimliği yalnızca küçük harf, rakam, tire ve alt çizgi içerebilir.';
export const GROUP_HANDLE_MESSAGE = 'Etiket yalnızca küçük harf, rakam, tire ve alt çizgi içerebilir.';

// An access token for the user, as the server issues them (valid for an hour).
export function token(server, user) {
  return signAccessToken(server.env.JWT_ACCESS_SECRET, user.id, user.username, 3600);
}

// Runs statements and returns psql's rows (text, one per line).
export function sql(server, statements) {
  return server.sql(statements).trim();
}

export function seedUser(server, username) {
  const { user, statement } = userStatement(server, username);
  sql(server, statement);
  return user;
}

export function seedOrganization(server, owner) {
  const { id, statement } = organizationStatement(owner);
  sql(server, statement);
  return id;
}

export function joinOrganization(server, org, user) {
  sql(server, joinOrganizationStatement(org, user));
}

// The statements behind the seeds above and below, for tests that write a whole cast in one go:
// each returns what its seed returns together with the SQL text that writes it.
export function userStatement(server, username) {
  const id = randomUUID();
  const name = username ?? `u${id.slice(0, 8)}`;
  const user = { id, username: name, displayName: `User ${name}` };
  user.token = token(server, user);
  return { user, statement: userInsert({ id, email: id + '@test.invalid', username: name, displayName: 'User ' + name }) };
}

export function organizationStatement(owner) {
  const id = randomUUID();
  return {
    id,
    statement: `INSERT INTO "Organization" (id, name, slug, "updatedAt") VALUES (${q(id)}, 'Org', ${q(id)}, now());
               INSERT INTO "OrganizationMember" ("organizationId", "userId", role) VALUES (${q(id)}, ${q(owner.id)}, 'OWNER')`,
  };
}

export function joinOrganizationStatement(org, user) {
  return `INSERT INTO "OrganizationMember" ("organizationId", "userId") VALUES (${q(org)}, ${q(user.id)})
               ON CONFLICT DO NOTHING`;
}

// A project laid out as project creation lays it out: the owner, the everyone and founder roles,
// the founder membership, and one category with two channels.
export function seedProject(server, org, owner, options) {
  const { project, statement } = projectStatement(org, owner, options);
  sql(server, statement);
  return project;
}

export function projectStatement(org, owner, { createdAt = null } = {}) {
  const id = randomUUID();
  const everyone = randomUUID();
  const founder = randomUUID();
  const category = randomUUID();
  const general = randomUUID();
  const other = randomUUID();
  const statement = `
    INSERT INTO "Project" (id, name, slug, "ownerId", "organizationId", "createdAt", "updatedAt")
      VALUES (${q(id)}, 'P', ${q(id)}, ${q(owner.id)}, ${q(org)}, COALESCE(${q(createdAt)}::timestamp, now()), now());
    INSERT INTO "ProjectMember" ("projectId", "userId", role) VALUES (${q(id)}, ${q(owner.id)}, 'OWNER');
    INSERT INTO "Role" (id, "organizationId", "projectId", handle, name, description, color, everyone, founder,
                        permissions, "createdById", "createdAt", "updatedAt")
      VALUES (${q(everyone)}, ${q(org)}, ${q(id)}, 'everyone', 'Herkes', 'Projedeki herkes bu rolün yetkilerini alır.',
              '#79818c', true, false, ${arr(DEFAULT_EVERYONE)}, ${q(owner.id)}, '2026-01-01', '2026-01-01'),
             (${q(founder)}, ${q(org)}, ${q(id)}, 'kurucu', 'Kurucu', 'Projeyi kuran kişi: tüm yetkiler her zaman açıktır.',
              '#faa61a', false, true, ${arr(ALL_PERMISSIONS)}, ${q(owner.id)}, '2026-01-01', '2026-01-01');
    INSERT INTO "RoleMember" ("roleId", "userId") VALUES (${q(founder)}, ${q(owner.id)});
    INSERT INTO "ChannelCategory" (id, name, position, "projectId") VALUES (${q(category)}, 'GENEL', 0, ${q(id)});
    INSERT INTO "ProjectChannel" (id, name, type, position, "categoryId")
      VALUES (${q(general)}, 'genel', 'TEXT', 0, ${q(category)}), (${q(other)}, 'diger', 'TEXT', 1, ${q(category)});`;
  return { project: { id, org, everyone, founder, category, channels: [general, other] }, statement };
}

export function addMember(server, project, user, options) {
  sql(server, memberStatement(project, user, options));
}

export function memberStatement(project, user, { allow = [], deny = [], role = 'MEMBER', joinedAt = null } = {}) {
  return `${joinOrganizationStatement(project.org, user)};
          INSERT INTO "ProjectMember" ("projectId", "userId", role, permissions, "deniedPermissions", "joinedAt")
               VALUES (${q(project.id)}, ${q(user.id)}, ${q(role)}, ${arr(allow)}, ${arr(deny)},
                       COALESCE(${q(joinedAt)}::timestamp, now()))`;
}

// The cast of most permission tests: an owner with an organization and a project laid out as
// creation lays it out, and one plain member of the project.
export function seedTeam(server) {
  const owner = seedUser(server);
  const org = seedOrganization(server, owner);
  const project = seedProject(server, org, owner);
  const member = seedUser(server);
  addMember(server, project, member);
  return { owner, org, project, member };
}

export function setEveryone(server, project, permissions) {
  sql(server, `UPDATE "Role" SET permissions = ${arr(permissions)} WHERE id = ${q(project.everyone)}`);
}

export async function api(server, method, path, { user, body, raw, headers = {} } = {}) {
  const h = { ...headers };
  if (user) h.authorization = `Bearer ${user.token}`;
  return request(server, method, path, { body, raw, headers: h });
}

// The keys of an object in their order.
export const keys = (o) => Object.keys(o);

// The three prefixes under which the scoped routes live.
export function prefixes(project) {
  return {
    project: `/projects/${project.id}`,
    orgProject: `/organizations/${project.org}/projects/${project.id}`,
    org: `/organizations/${project.org}`,
  };
}

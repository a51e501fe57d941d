// The cast of the member-change tests of the administration panel: a project with its primary
// owner, co-owners, administrators holding the member keys, a plain member, and two users outside
// it (one who shares another project with every caller, one who shares nothing).
import { randomUUID } from 'node:crypto';
import { userStatement, organizationStatement, projectStatement, memberStatement, sql, api } from './perm-lib.mjs';
import { q } from './lib/sql.mjs';

export { q };

export const err = (code, message) => ({ code, message });
export const MEMBER_NOT_FOUND = err('MEMBER_NOT_FOUND', 'Üye bulunamadı.');
export const OWNER_PROTECTED = err('OWNER_PROTECTED', 'Projenin sahibi çıkarılamaz ya da yasaklanamaz.');
export const ADMIN_PROTECTED = err('ADMIN_PROTECTED', 'Bir sahibi yalnızca projenin birincil sahibi çıkarabilir.');
export const ACCESS_PROTECTED = err('ACCESS_PROTECTED', 'Proje sahibinin proje erişimi kapatılamaz.');
export const selfRemove = (action) => err('SELF_REMOVE', `Kendini ${action}.`);
export const KICK_LABEL = 'Üye çıkar ve yasakla';
export const ROLES_LABEL = 'Rol ve yetki ata';

export const ADMIN_KEYS = ['admin.panel', 'member.kick', 'member.roles'];

// Seeds gathered into one script, written by `commit` in one round trip.
export function batch(server) {
  const statements = [];
  const add = ({ statement, ...rest }) => {
    statements.push(statement);
    return rest;
  };
  return {
    user: () => add(userStatement(server)).user,
    org: (owner) => add(organizationStatement(owner)).id,
    project: (org, owner, options) => add(projectStatement(org, owner, options)).project,
    member: (project, user, options) => statements.push(memberStatement(project, user, options)),
    group: (org, members, options) => add(groupStatement(org, members, options)).id,
    sql: (text) => statements.push(text),
    commit: () => sql(server, statements.splice(0).join(';\n')),
  };
}

// The cast, written in one go; `extra(b, cast)` may add to the same script.
export function cast(server, extra) {
  const b = batch(server);
  const owner = b.user();
  const org = b.org(owner);
  const project = b.project(org, owner);
  const u = { owner };
  for (const name of ['coOwner', 'coOwner2', 'admin', 'admin2', 'member', 'related', 'unrelated']) u[name] = b.user();
  b.member(project, u.coOwner, { role: 'OWNER' });
  b.member(project, u.coOwner2, { role: 'OWNER' });
  b.member(project, u.admin, { role: 'ADMIN', allow: ADMIN_KEYS });
  b.member(project, u.admin2, { role: 'ADMIN', allow: ADMIN_KEYS });
  b.member(project, u.member);
  // `related` shares a project of another organization with every caller
  const elsewhere = b.project(b.org(u.related), u.related);
  for (const c of [owner, u.coOwner, u.admin]) b.member(elsewhere, c);
  const w = { org, project, u };
  Object.assign(w, extra?.(b, w));
  b.commit();
  return w;
}

// The user ids with a member row in the project, sorted.
export const memberIds = (server, project) =>
  sql(server, `SELECT "userId" FROM "ProjectMember" WHERE "projectId" = ${q(project.id)} ORDER BY "userId"`).split('\n').filter(Boolean);

// A chat group of the project (or of none: a home group) with its members; returns its id.
export function groupStatement(org, members, { projectId = null, name = 'Grup' } = {}) {
  const id = randomUUID();
  return { id, statement: `INSERT INTO "ChatGroup" (id, "organizationId", name, "createdById", "projectId", home, "createdAt", "updatedAt")
               VALUES (${q(id)}, ${q(org)}, ${q(name)}, ${q(members[0].id)}, ${q(projectId)}, ${projectId === null}, now(), now());
               ${members.map((m) => `INSERT INTO "ChatGroupMember" (id, "groupId", "userId") VALUES (${q(randomUUID())}, ${q(id)}, ${q(m.id)});`).join('\n')}` };
}

// A request that must answer `status`.
export async function expectStatus(server, status, method, path, options) {
  const r = await api(server, method, path, options);
  if (r.status !== status) throw new Error(`${method} ${path}: ${r.status} ${r.text}`);
  return r;
}

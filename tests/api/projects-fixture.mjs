// A small world for the project, channel, activity, preference and organization tests: users
// written straight into the database with tokens signed by the server's access secret,
// organizations with their owners, and projects made through the real creation route.
import { randomUUID } from 'node:crypto';
import { startServer, request } from './lib/harness.mjs';
import { ISO_MS, PROJECT_NOT_FOUND, INTERNAL, denied } from './lib/answers.mjs';
import { q, arr } from './lib/sql.mjs';
import { signAccessToken, userInsert } from './lib/users.mjs';

export { request, q, arr, ISO_MS, PROJECT_NOT_FOUND, INTERNAL, denied };

export const DAY_MS = 86400000;

export const coded = (code, message, field) => (field ? { code, message, field } : { code, message });
export const VALIDATION = (field) => coded('VALIDATION_ERROR', 'Girdi alanlarını kontrol edin.', field);
export const ORG_NOT_FOUND = coded('ORGANIZATION_NOT_FOUND', 'Kuruluş bulunamadı.');
export const CHANNEL_NOT_FOUND = coded('CHANNEL_NOT_FOUND', 'Kanal bulunamadı.');

export async function startProjectsWorld() {
  const server = await startServer();
  const w = { server, users: {} };
  w.sql = (text) => server.sql(text);
  w.json = (text) => JSON.parse(server.sql(text).trim() || 'null');

  // A user without any membership.
  w.addUser = (key, { username = key } = {}) => {
    const id = randomUUID();
    server.sql(userInsert({ id, email: `${username}@example.test`, username, displayName: `${key} görünen` }));
    w.users[key] = { id, username, token: signAccessToken(server.env.JWT_ACCESS_SECRET, id, username) };
    return w.users[key];
  };
  // An organization whose owner (a server owner through that row) is `owner`.
  w.addOrg = (owner, { slug } = {}) => {
    const id = randomUUID();
    server.sql(`INSERT INTO "Organization" (id, name, slug, "updatedAt") VALUES (${q(id)}, 'Kurum', ${q(slug ?? 'k-' + id)}, now());
      INSERT INTO "OrganizationMember" ("organizationId", "userId", role) VALUES (${q(id)}, ${q(w.users[owner].id)}, 'OWNER')`);
    return id;
  };
  w.joinOrg = (org, user, role = 'MEMBER') =>
    server.sql(`INSERT INTO "OrganizationMember" ("organizationId", "userId", role) VALUES (${q(org)}, ${q(w.users[user].id)}, ${q(role)})`);
  // A project member row; `denied` keys are taken away from what the everyone role grants.
  w.addMember = (project, user, { role = 'MEMBER', permissions = [], denied = [] } = {}) =>
    server.sql(`INSERT INTO "ProjectMember" ("projectId", "userId", role, permissions, "deniedPermissions")
      VALUES (${q(project)}, ${q(w.users[user].id)}, ${q(role)}, ${arr(permissions)}, ${arr(denied)})`);

  w.call = (user, method, path, body, extra = {}) =>
    request(server, method, path, {
      body,
      headers: user ? { authorization: `Bearer ${w.users[user].token}` } : {},
      ...extra,
    });

  let seq = 0;
  // A project made by the creation route (default channels, roles and an invite included).
  w.createProject = async (user, org, body = {}) => {
    seq += 1;
    const r = await w.call(user, 'POST', `/organizations/${org}/projects`, { name: `Proje ${seq}`, slug: `proje-${seq}`, ...body });
    if (r.status !== 201) throw new Error(`project creation failed: ${r.status} ${r.text}`);
    return r.json;
  };
  w.tree = async (user, org, project) => {
    const r = await w.call(user, 'GET', `/organizations/${org}/projects/${project}/channels`);
    if (r.status !== 200) throw new Error(`tree failed: ${r.status} ${r.text}`);
    return r.json;
  };
  // The tree's channels by name: { genel: { id, unread, ... }, ... }.
  w.channels = async (user, org, project) => {
    const out = {};
    for (const category of await w.tree(user, org, project)) {
      for (const channel of category.channels) out[channel.name] = { ...channel, categoryId: category.id };
    }
    return out;
  };
  w.categories = async (user, org, project) => {
    const out = {};
    for (const category of await w.tree(user, org, project)) out[category.name] = category;
    return out;
  };
  // Messages written straight into the table: [{ author, at (ISO text), parentId?, id? }].
  w.seed = (channelId, rows) => {
    const values = rows.map((r) => {
      r.id = r.id ?? randomUUID();
      return `(${q(r.id)}, ${q(r.content ?? 'ileti')}, ${q(channelId)}, ${q(w.users[r.author].id)}, ${q(r.parentId ?? null)},
        ${r.at ? `${q(r.at)}::timestamptz AT TIME ZONE 'UTC'` : `(now() AT TIME ZONE 'UTC')::timestamp(3)`})`;
    });
    server.sql(`INSERT INTO "ChannelMessage" (id, content, "channelId", "authorId", "parentId", "createdAt") VALUES ${values.join(',')}`);
    return rows;
  };
  w.setReadMark = (channelId, user, at) =>
    server.sql(`INSERT INTO "ChannelRead" ("channelId", "userId", "lastReadAt")
      VALUES (${q(channelId)}, ${q(w.users[user].id)}, ${q(at)}::timestamptz AT TIME ZONE 'UTC')
      ON CONFLICT ("channelId", "userId") DO UPDATE SET "lastReadAt" = EXCLUDED."lastReadAt"`);
  w.stop = () => server.stop();
  return w;
}

// A small world for the channel message tests: users, one organization with two projects, channels
// of each type, and tokens signed with the server's access secret.
import { createHmac, randomUUID } from 'node:crypto';
import { startServer, request } from './lib/harness.mjs';

export { request };

const b64url = (s) => Buffer.from(s).toString('base64url');

export function signAccessToken(secret, sub, username, lifetime = 900) {
  const iat = Math.floor(Date.now() / 1000);
  const header = b64url(JSON.stringify({ typ: 'JWT', alg: 'HS256' }));
  const payload = b64url(JSON.stringify({ sub, username, iat, exp: iat + lifetime }));
  const sig = createHmac('sha256', secret).update(`${header}.${payload}`).digest('base64url');
  return `${header}.${payload}.${sig}`;
}

const q = (v) => (v === null || v === undefined ? 'NULL' : `'${String(v).replace(/'/g, "''")}'`);
const arr = (list) => `ARRAY[${list.map(q).join(',')}]::text[]`;

// Everything a member holds in these tests unless a user says otherwise.
export const MEMBER_KEYS = [
  'channel.view', 'message.send', 'message.attach', 'message.react', 'message.forward', 'thread.reply',
];

// Users: { key: { role: 'OWNER' | 'MEMBER', permissions: [...], project: true|false, org: true|false } }
// Channels of project p1: text, forum, announce, other (TEXT), plus p2's "foreign" channel.
export async function startWorld(users) {
  const server = await startServer();
  const w = { server, users: {}, org: randomUUID(), p1: randomUUID(), p2: randomUUID(), channels: {} };
  const cat1 = randomUUID();
  const cat2 = randomUUID();
  const ownerKey = Object.keys(users)[0];
  const lines = [];
  for (const [key, spec] of Object.entries(users)) {
    const id = randomUUID();
    const username = spec.username ?? key;
    w.users[key] = { id, username, displayName: spec.displayName ?? `${key} görünen`, token: signAccessToken(server.env.JWT_ACCESS_SECRET, id, username) };
    lines.push(`INSERT INTO "User" (id, email, username, "displayName", "passwordHash", "updatedAt", "avatarUrl")
      VALUES (${q(id)}, ${q(`${username}@example.test`)}, ${q(username)}, ${q(w.users[key].displayName)}, 'x', now(), ${q(spec.avatarUrl ?? null)});`);
  }
  const owner = w.users[ownerKey].id;
  lines.push(`INSERT INTO "Organization" (id, name, slug, "updatedAt") VALUES (${q(w.org)}, 'Kurum', ${q('k-' + w.org)}, now());`);
  for (const [pid, slug, cat] of [[w.p1, 'p1', cat1], [w.p2, 'p2', cat2]]) {
    lines.push(`INSERT INTO "Project" (id, name, "ownerId", "updatedAt", "organizationId", slug)
      VALUES (${q(pid)}, ${q(slug)}, ${q(owner)}, now(), ${q(w.org)}, ${q(slug)});`);
    lines.push(`INSERT INTO "ChannelCategory" (id, name, position, "projectId") VALUES (${q(cat)}, 'GENEL', 0, ${q(pid)});`);
  }
  const channels = [['text', 'genel', 'TEXT', cat1], ['forum', 'geri-bildirim', 'FORUM', cat1],
    ['announce', 'başlangıç', 'ANNOUNCEMENT', cat1], ['other', 'geliştirme', 'TEXT', cat1], ['foreign', 'yabancı', 'TEXT', cat2]];
  channels.forEach(([key, name, type, cat], i) => {
    const id = randomUUID();
    w.channels[key] = id;
    lines.push(`INSERT INTO "ProjectChannel" (id, name, type, position, "categoryId") VALUES (${q(id)}, ${q(name)}, ${q(type)}, ${i}, ${q(cat)});`);
  });
  for (const [key, spec] of Object.entries(users)) {
    const id = w.users[key].id;
    if (spec.org !== false) {
      lines.push(`INSERT INTO "OrganizationMember" ("organizationId", "userId", role) VALUES (${q(w.org)}, ${q(id)}, ${q(key === ownerKey ? 'OWNER' : 'MEMBER')});`);
    }
    if (spec.org !== false && spec.project !== false) {
      for (const pid of [w.p1, w.p2]) {
        lines.push(`INSERT INTO "ProjectMember" ("projectId", "userId", role, permissions)
          VALUES (${q(pid)}, ${q(id)}, ${q(spec.role ?? 'MEMBER')}, ${arr(spec.permissions ?? MEMBER_KEYS)});`);
      }
    }
  }
  server.sql(lines.join('\n'));
  w.stop = () => server.stop();
  w.sql = (text) => server.sql(text);
  w.path = (channel = 'text', rest = '', project = w.p1) =>
    `/organizations/${w.org}/projects/${project}/channels/${w.channels[channel] ?? channel}${rest}`;
  w.call = (user, method, path, body, extra = {}) =>
    request(server, method, path, { body, headers: { authorization: `Bearer ${w.users[user].token}` }, ...extra });
  // Posts a message and returns its answer body.
  w.post = async (user, content, channel = 'text', extra = {}) => {
    const r = await w.call(user, 'POST', w.path(channel, '/messages'), { content, ...extra });
    if (r.status !== 201) throw new Error(`post failed: ${r.status} ${r.text}`);
    return r.json;
  };
  w.reply = async (user, parentId, content, channel = 'text') => {
    const r = await w.call(user, 'POST', w.path(channel, `/messages/${parentId}/replies`), { content });
    if (r.status !== 201) throw new Error(`reply failed: ${r.status} ${r.text}`);
    return r.json;
  };
  // Channel overrides: a USER row for one user.
  w.override = (channel, user, allow, deny) =>
    server.sql(`INSERT INTO "ChannelPermission" (id, "channelId", "targetType", "targetId", allow, deny, "updatedAt")
      VALUES (${q(randomUUID())}, ${q(w.channels[channel])}, 'USER', ${q(w.users[user].id)}, ${arr(allow)}, ${arr(deny)}, now())
      ON CONFLICT ("channelId", "targetType", "targetId") DO UPDATE SET allow = EXCLUDED.allow, deny = EXCLUDED.deny`);
  // A new channel of p1's category (or p2's with foreign = true).
  w.addChannel = (key, type = 'TEXT', foreign = false) => {
    const id = randomUUID();
    server.sql(`INSERT INTO "ProjectChannel" (id, name, type, position, "categoryId")
      VALUES (${q(id)}, ${q(key)}, ${q(type)}, 10, ${q(foreign ? cat2 : cat1)})`);
    w.channels[key] = id;
    return id;
  };
  // Rows written straight into the table: [{ id?, content, author, at (ISO text), parentId? }].
  w.seed = (channel, rows) => {
    const values = rows.map((r) => {
      const id = r.id ?? randomUUID();
      r.id = id;
      return `(${q(id)}, ${q(r.content)}, ${q(w.channels[channel])}, ${q(w.users[r.author].id)}, ${q(r.parentId ?? null)}, ${q(r.at)}::timestamptz AT TIME ZONE 'UTC')`;
    });
    server.sql(`INSERT INTO "ChannelMessage" (id, content, "channelId", "authorId", "parentId", "createdAt") VALUES ${values.join(',')}`);
    return rows;
  };
  w.activities = (user, kind) => JSON.parse(
    server.sql(`SELECT json_agg(json_build_object('kind', kind, 'actorId', "actorId", 'messageId', "messageId",
        'parentId', "parentId", 'emoji', emoji, 'preview', preview, 'channelName', "channelName") ORDER BY "createdAt")
      FROM "Activity" WHERE "userId" = ${q(w.users[user].id)}${kind ? ` AND kind = ${q(kind)}` : ''}`).trim() || '[]');
  return w;
}

export const ISO_MS = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;

// The JSON keys of a raw object text in document order, top level only.
export function topKeys(text) {
  return Object.keys(JSON.parse(text));
}

export const denied = (label) => ({
  code: 'PERMISSION_DENIED',
  message: `Bu işlem için yetkin yok: ${label}.`,
  context: { safe: true },
});

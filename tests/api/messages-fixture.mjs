// A small world for the channel message tests, made through the server's own routes: users, one
// organization with two projects and their default channels.
import { randomUUID } from 'node:crypto';
import { startServer, request } from './lib/harness.mjs';
import { DEFAULT_EVERYONE, ISO_MS, denied } from './lib/answers.mjs';
import { q, arr } from './lib/sql.mjs';
import { PASSWORD, registerUser } from './lib/users.mjs';

export { request, ISO_MS, denied };

// Everything a member holds in these tests unless a user says otherwise.
export const MEMBER_KEYS = [
  'channel.view', 'message.send', 'message.attach', 'message.react', 'message.forward', 'thread.reply',
];

async function expectStatus(r, status, what) {
  if (r.status !== status) throw new Error(`${what}: ${r.status} ${r.text}`);
  return r.json;
}

// Users: { key: { permissions: [...], project: false, org: false, displayName, avatarUrl } }. The
// first user sets the server up and owns the organization and both projects (p1, p2); the others
// register with p1's invite code and join p2 with its code. Channels of p1: text ("genel"),
// forum ("geri-bildirim"), announce ("başlangıç"), other ("geliştirme"); p2's "genel" is
// "foreign". A member's keys are then narrowed to `permissions` (default MEMBER_KEYS) with the
// member's own allow and deny lists.
export async function startWorld(users) {
  const server = await startServer();
  const w = { server, users: {}, channels: {} };
  const entries = Object.entries(users);
  const [ownerKey, ownerOpts] = entries[0];
  const account = (key, opts) => ({
    email: `${key}@example.test`, username: opts.username ?? key, displayName: opts.displayName ?? `${key} görünen`,
  });
  const keep = (key, answer) => {
    w.users[key] = {
      id: answer.user.id, username: answer.user.username, displayName: answer.user.displayName, token: answer.accessToken,
    };
  };
  const setup = { ...account(ownerKey, ownerOpts), password: PASSWORD, passwordConfirm: PASSWORD };
  keep(ownerKey, await expectStatus(await request(server, 'POST', '/setup/admin', { body: setup }), 201, 'setup'));
  const owner = { authorization: `Bearer ${w.users[ownerKey].token}` };
  const org = await expectStatus(await request(server, 'POST', '/organizations', { body: { name: 'Kurum', slug: 'kurum' }, headers: owner }), 201, 'organization');
  w.org = org.id;
  for (const slug of ['p1', 'p2']) {
    const p = await expectStatus(await request(server, 'POST', `/organizations/${w.org}/projects`, { body: { name: slug.toUpperCase(), slug }, headers: owner }), 201, 'project');
    w[slug] = p.id;
  }
  const tree = (pid) => request(server, 'GET', `/organizations/${w.org}/projects/${pid}/channels`, { headers: owner });
  const byName = (categories) => Object.fromEntries(categories.flatMap((c) => c.channels.map((ch) => [ch.name, ch])));
  const t1 = await expectStatus(await tree(w.p1), 200, 'channels');
  const c1 = byName(t1);
  w.channels = { text: c1.genel.id, forum: c1['geri-bildirim'].id, announce: c1['başlangıç'].id, other: c1['geliştirme'].id };
  w.category = t1[0].id;
  const t2 = await expectStatus(await tree(w.p2), 200, 'channels');
  w.channels.foreign = byName(t2).genel.id;
  w.foreignCategory = t2[0].id;
  const code = (pid) => server.sql(`SELECT code FROM "ProjectInvite" WHERE "projectId" = ${q(pid)} ORDER BY "createdAt" LIMIT 1`).trim();
  const codes = { p1: code(w.p1), p2: code(w.p2) };

  for (const [key, opts] of entries.slice(1)) {
    const body = account(key, opts);
    if (opts.org !== false) body.inviteCode = codes.p1;
    keep(key, await registerUser(server, body));
    if (opts.org !== false) {
      const headers = { authorization: `Bearer ${w.users[key].token}` };
      await expectStatus(await request(server, 'POST', '/organizations/join', { body: { code: codes.p2 }, headers }), 201, `join ${key}`);
    }
  }
  // Narrowing the members' keys, and the few facts no route sets.
  const lines = [];
  for (const [key, opts] of entries) {
    const id = q(w.users[key].id);
    if (opts.avatarUrl) lines.push(`UPDATE "User" SET "avatarUrl" = ${q(opts.avatarUrl)} WHERE id = ${id};`);
    if (key === ownerKey) continue;
    // Every new account joins the server's default organization; an outsider leaves it.
    if (opts.org === false) {
      lines.push(`DELETE FROM "OrganizationMember" WHERE "userId" = ${id};`);
      continue;
    }
    if (opts.project === false) {
      lines.push(`DELETE FROM "ProjectMember" WHERE "userId" = ${id};`);
      continue;
    }
    const keys = opts.permissions ?? MEMBER_KEYS;
    lines.push(`UPDATE "ProjectMember" SET permissions = ${arr(keys.filter((k) => !DEFAULT_EVERYONE.includes(k)))},
      "deniedPermissions" = ${arr(DEFAULT_EVERYONE.filter((k) => !keys.includes(k)))} WHERE "userId" = ${id};`);
  }
  if (lines.length) server.sql(lines.join('\n'));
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
  // A new channel in p1's first category, made by the owner.
  w.addChannel = async (key, type = 'TEXT') => {
    const r = await request(server, 'POST', `/organizations/${w.org}/projects/${w.p1}/channels`,
      { body: { categoryId: w.category, name: key, type }, headers: owner });
    w.channels[key] = (await expectStatus(r, 201, 'channel')).id;
    return w.channels[key];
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

// The JSON keys of a raw object text in document order, top level only.
export function topKeys(text) {
  return Object.keys(JSON.parse(text));
}

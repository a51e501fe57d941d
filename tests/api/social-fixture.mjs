// Shared pieces of the friend and direct-message tests: rows seeded through realtime-lib's world,
// requests as a user, the user cards and error bodies these routes answer with, and small SQL
// readers.
import { randomUUID } from 'node:crypto';
import { request } from './lib/harness.mjs';
import { GENERIC, denied } from './lib/answers.mjs';
import { arr } from './lib/sql.mjs';
import { world, connect, closeAll, settle, q } from './realtime-lib.mjs';

export { world, closeAll, settle, q, randomUUID, GENERIC, denied };

// The call of `user` ({ token }); `body` as JSON.
export const call = (server, user, method, path, body) =>
  request(server, method, path, { body, headers: user ? { authorization: `Bearer ${user.token}` } : {} });

// Error bodies; `safe` appends the context marker.
export const err = (code, message, { safe = false, field } = {}) => ({
  code, message, ...(field ? { field } : {}), ...(safe ? { context: { safe: true } } : {}),
});
export const invalid = (field, message = GENERIC) => err('VALIDATION_ERROR', message, { field });
export const USER_BLOCKED = err('USER_BLOCKED', 'Bu kişiyle iletişim kuramazsın.', { safe: true });
export const USER_NOT_FOUND = err('USER_NOT_FOUND', 'Böyle bir kullanıcı bulunamadı.', { safe: true });
export const ORG_NOT_FOUND = err('ORGANIZATION_NOT_FOUND', 'Kuruluş bulunamadı.');
export const CONVERSATION_NOT_FOUND = err('CONVERSATION_NOT_FOUND', 'Sohbet bulunamadı.');
export const CLOSED = err('PROJECT_CONVERSATION_CLOSED', 'Bu sohbet yalnızca ikiniz de projedeyken açıktır.', { safe: true });
export const MESSAGE_NOT_FOUND = err('MESSAGE_NOT_FOUND', 'Mesaj bulunamadı.');
export const NO_DIRECT_SEND = denied('Bireysel mesaj gönder');

// UserCardJson as these routes build it (title null unless set).
export const card = (u, status) => ({
  id: u.id, username: u.username, displayName: u.displayName, title: u.title ?? null, avatarUrl: u.avatarUrl ?? null,
  ...(status === undefined ? {} : { status }),
});

// The everyone keys of the projects seeded here: what a new project grants, direct.send among them.
export const EVERYONE_KEYS = ['channel.view', 'message.send', 'message.react', 'thread.reply', 'direct.send'];

// A world whose projects grant EVERYONE_KEYS; `grant(project, user, keys)` adds keys to one member.
export function socialWorld(server) {
  const w = world(server);
  const project = w.project;
  w.project = (org, members, options) => {
    const p = project(org, members, options);
    w.sql(`UPDATE "Role" SET permissions = ${arr(EVERYONE_KEYS)} WHERE "projectId" = ${q(p.id)} AND everyone`);
    return p;
  };
  w.grant = (p, user, keys) =>
    w.sql(`UPDATE "ProjectMember" SET permissions = ${arr(keys)} WHERE "projectId" = ${q(p.id)} AND "userId" = ${q(user.id)}`);
  w.deny = (p, user, keys) =>
    w.sql(`UPDATE "ProjectMember" SET "deniedPermissions" = ${arr(keys)} WHERE "projectId" = ${q(p.id)} AND "userId" = ${q(user.id)}`);
  w.ban = (user) => w.sql(`INSERT INTO "ServerBan" ("userId", reason) VALUES (${q(user.id)}, 'kural')`);
  return w;
}

// One JSON value read back by SQL (the query must return one json row).
export const sqlJson = (server, sql) => JSON.parse(server.sql(sql).trim() || 'null');

// Connected clients of the users, with the presence notices of their own connections settled and
// forgotten, so that what they record afterwards is what the test caused.
export async function listen(server, ...users) {
  const clients = [];
  for (const u of users) clients.push(await connect(server, u));
  await settle(...clients);
  for (const c of clients) c.clear();
  return clients;
}

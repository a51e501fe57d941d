// Server bans: the checks in their order, the stored reason, the sessions they close, the banned
// user's socket, token and sign-in, lifting a ban, and the ban after a restart.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { io } from 'socket.io-client';
import { startProjectsWorld, q } from './projects-fixture.mjs';
import { request, startSibling } from './lib/harness.mjs';
import { connect, dropped, stream, until } from './lib/stream.mjs';
import { PASSWORD, registerUser } from './lib/users.mjs';

let w;
let banner;

const ban = (caller, id, body, extra) => w.call(caller, 'PUT', `/server/users/${id}/ban`, body, extra);
const unban = (caller, id) => w.call(caller, 'DELETE', `/server/users/${id}/ban`);
const banRow = (id) => w.sql(`SELECT COALESCE(reason, '<null>') || '|' || "bannedById" || '|' || to_char("createdAt", 'YYYY-MM-DD HH24:MI:SS.MS')
                              FROM "ServerBan" WHERE "userId" = ${q(id)}`).trim();
const addSessions = (id, count, expired = 0) => {
  for (let i = 0; i < count; i++) {
    const expires = i < expired ? `now() - interval '1 day'` : `now() + interval '1 day'`;
    w.sql(`INSERT INTO "Session" (id, "tokenHash", "userId", "expiresAt") VALUES (${q(randomUUID())}, ${q(randomUUID())}, ${q(id)}, ${expires})`);
  }
};
const login = (username) => request(w.server, 'POST', '/auth/login', { body: { identifier: username, password: PASSWORD } });

before(async () => {
  w = await startProjectsWorld();
  for (const key of ['owner', 'root', 'plain', 'banner', 'victim', 'other']) w.addUser(key);
  w.addOrg('owner');
  w.sql(`UPDATE "User" SET role = 'ADMIN' WHERE id = ${q(w.users.root.id)}`);
  w.sql(`INSERT INTO "ServerPermission" ("userId", permission) VALUES (${q(w.users.banner.id)}, 'server.ban')`);
  banner = w.users.banner;
});
after(() => w?.stop());

test('a ban is refused in order: permission before the target, then the target, self and owners', async () => {
  const missing = randomUUID();
  const cases = [
    ['plain', missing, 403, '{"code":"SERVER_FORBIDDEN","message":"Bu işlem için \\"Sunucudan yasakla\\" sunucu yetkisi gerekli.",'
      + '"context":{"safe":true},"permission":"server.ban"}'],
    ['banner', missing, 404, '{"code":"USER_NOT_FOUND","message":"Kişi bulunamadı."}'],
    ['banner', banner.id, 409, '{"code":"SELF_TARGET","message":"Kendini yasaklayamazsın."}'],
    ['banner', w.users.owner.id, 403, '{"code":"OWNER_PROTECTED","message":"Sunucu sahibini yasaklayamazsın."}'],
    ['banner', w.users.root.id, 403, '{"code":"OWNER_PROTECTED","message":"Sunucu sahibini yasaklayamazsın."}'],
    ['plain', `${missing}/ban/x`, 404, null],
  ];
  for (const [caller, id, status, text] of cases) {
    const r = await ban(caller, id, { reason: 'x' });
    assert.equal(r.status, status, `${caller} ${id}: ${r.text}`);
    if (text) assert.equal(r.text, text);
  }
  // The body is read before the permission is looked at.
  const bad = await ban('plain', missing, undefined, { raw: '{' });
  assert.equal(bad.status, 400);
  assert.equal(bad.json.error, 'Bad Request');
  assert.equal(w.sql(`SELECT count(*) FROM "ServerBan"`).trim(), '0');
  // Lifting a ban checks the permission, then the user, and nothing else.
  assert.equal((await unban('plain', missing)).status, 403);
  assert.equal((await unban('banner', missing)).text, '{"code":"USER_NOT_FOUND","message":"Kişi bulunamadı."}');
  assert.equal((await unban('banner', w.users.owner.id)).text, `{"userId":"${w.users.owner.id}","banned":false}`);
});

test('the reason is trimmed, cut to 300 characters and stored; a repeated ban keeps its first time', async () => {
  const id = w.users.victim.id;
  const long = 'ç😀a€'.repeat(76); // 304 characters of one to four bytes
  const cases = [
    [{ reason: '   ' }, null],
    [{ reason: 12 }, null],
    [{ reason: null }, null],
    [undefined, null],
    [{ reason: ['x'] }, null],
    [{ reason: '  kural ihlali \u3000' }, 'kural ihlali'],
    [{ reason: long }, [...long].slice(0, 300).join('')],
  ];
  let first;
  for (const [body, reason] of cases) {
    const r = await ban('banner', id, body);
    assert.equal(r.status, 200, r.text);
    assert.equal(r.text, JSON.stringify({ userId: id, banned: true, reason, closed: 0 }));
    const [stored, by, at] = banRow(id).split('|');
    assert.equal(stored, reason ?? '<null>');
    assert.equal(by, banner.id);
    first ??= at;
    assert.equal(at, first);
  }
  await unban('banner', id);
});

test('a ban closes every session, expired ones too; the next ban closes what was made since', async () => {
  const id = w.users.other.id;
  addSessions(id, 3, 1);
  assert.equal((await ban('banner', id)).json.closed, 3);
  assert.equal((await ban('banner', id)).json.closed, 0);
  addSessions(id, 1);
  assert.equal((await ban('banner', id)).json.closed, 1);
  await unban('banner', id);
  assert.equal(banRow(id), '');
});

test('the banned user hears of it, is disconnected, refused everywhere, and lets in again after the lift', async () => {
  const username = `yasak${randomUUID().slice(0, 8)}`;
  const registered = await registerUser(w.server, { username });
  const user = { id: registered.user.id, token: registered.accessToken };
  const client = await connect(w.server, user);
  const order = [];
  client.socket.on('server:banned', () => order.push('event'));
  client.socket.on('disconnect', (reason) => order.push(reason));

  const r = await ban('banner', user.id, { reason: 'spam' });
  assert.equal(r.json.closed, 1); // the session of the registration
  await client.wait('server:banned');
  await until('the disconnect', () => order.length >= 2, 30000, 20);
  assert.deepEqual(order, ['event', 'io server disconnect']);
  assert.deepEqual(client.of('server:banned'), [{ reason: 'spam' }]);

  const me = await request(w.server, 'GET', '/auth/me', { headers: { authorization: `Bearer ${user.token}` } });
  assert.equal(me.status, 401);
  assert.equal(me.text, '{"code":"SERVER_BANNED","message":"Bu sunucudan yasaklandın."}');
  const signIn = await login(username);
  assert.equal(signIn.status, 403);
  assert.equal(signIn.text, '{"code":"SERVER_BANNED","message":"Bu sunucudan yasaklandın. Gerekçe: spam","context":{"safe":true},"reason":"spam"}');
  const socket = io(`${w.server.base}/stream`, { auth: { token: user.token }, transports: ['websocket'], forceNew: true });
  const again = stream(socket);
  assert.equal(await dropped(socket), 'io server disconnect');
  assert.deepEqual(again.names(), []);
  socket.close();

  // A restarted server is refused to them from its first request on.
  const sibling = await startSibling(w.server);
  try {
    const first = await request(sibling, 'GET', '/server/me', { headers: { authorization: `Bearer ${user.token}` } });
    assert.equal(first.status, 401);
    assert.equal(first.json.code, 'SERVER_BANNED');
  } finally {
    await sibling.stop();
  }

  const lifted = await unban('banner', user.id);
  assert.equal(lifted.text, `{"userId":"${user.id}","banned":false}`);
  assert.equal(banRow(user.id), '');
  assert.equal((await request(w.server, 'GET', '/auth/me', { headers: { authorization: `Bearer ${user.token}` } })).status, 200);
  assert.equal((await login(username)).status, 201);
});

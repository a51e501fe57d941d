// The server's user list (fields, search, the 500 limit, the online flag), closing a user's
// sessions and switching off their two-factor sign-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startProjectsWorld, q, ISO_MS } from './projects-fixture.mjs';
import { connect, sleep } from './lib/stream.mjs';

let w;
const KEYS = ['id', 'username', 'displayName', 'email', 'avatarUrl', 'status', 'twoFactorEnabled', 'createdAt', 'lastSeenAt',
  'admin', 'permissions', 'sessions', 'ban', 'projects', 'online'];
const STAFF_ONLY = '{"code":"SERVER_FORBIDDEN","message":"Sunucu yönetimine erişimin yok.","context":{"safe":true}}';

const list = (caller, query = '') => w.call(caller, 'GET', `/server/users${query}`);
const find = async (key) => (await list('staff')).json.find((u) => u.id === w.users[key].id);
const addSession = (key, expired) =>
  w.sql(`INSERT INTO "Session" (id, "tokenHash", "userId", "expiresAt")
         VALUES (${q(randomUUID())}, ${q(randomUUID())}, ${q(w.users[key].id)}, now() ${expired ? '-' : '+'} interval '1 hour')`);
const grant = (key, code) => w.sql(`INSERT INTO "ServerPermission" ("userId", permission) VALUES (${q(w.users[key].id)}, ${q(code)})`);

before(async () => {
  w = await startProjectsWorld();
  // Creation times one second apart, in the order the users are made.
  for (const [i, key] of ['owner', 'staff', 'creator', 'rich', 'bare', 'banner', 'manager', 'hit500', 'hit50pct'].entries()) {
    w.addUser(key, { username: key === 'hit500' ? 'kisi500' : key === 'hit50pct' ? 'kisi50%x' : key });
    w.sql(`UPDATE "User" SET "createdAt" = '2026-01-01'::timestamp + ${i} * interval '1 second' WHERE id = ${q(w.users[key].id)}`);
  }
  grant('staff', 'server.view_all');
  grant('creator', 'project.create');
  grant('banner', 'server.ban');
  grant('manager', 'server.manage_users');
});
after(() => w?.stop());

test('only a holder of a "server." permission lists users', async () => {
  const r = await list('creator');
  assert.equal(r.status, 403);
  assert.equal(r.text, STAFF_ONLY);
  assert.equal((await list(null)).status, 401);
  assert.equal((await list('banner')).status, 200);
});

test('each user with permissions, sessions, ban, projects and ownership', async () => {
  const org = w.addOrg('owner');
  const alpha = await w.createProject('owner', org, { name: 'Zeta' });
  const beta = await w.createProject('owner', org, { name: 'Alfa' });
  const gone = await w.createProject('owner', org, { name: 'Silinen' });
  for (const p of [alpha, beta, gone]) w.addMember(p.id, 'rich', { role: p === beta ? 'ADMIN' : 'TESTER' });
  w.sql(`UPDATE "Project" SET "deletedAt" = now() WHERE id = ${q(gone.id)}`);
  grant('rich', 'server.settings');
  grant('rich', 'project.create');
  grant('rich', 'server.admin');
  addSession('rich', false);
  addSession('rich', false);
  addSession('rich', true);
  w.sql(`UPDATE "User" SET "lastClientSeenAt" = '2026-02-03 04:05:06.789', "twoFactorEnabled" = true, "avatarUrl" = '/a.png'
         WHERE id = ${q(w.users.rich.id)};
         INSERT INTO "ServerBan" ("userId", "bannedById", reason, "createdAt")
         VALUES (${q(w.users.rich.id)}, ${q(w.users.owner.id)}, 'neden', '2026-03-01 10:00:00.5')`);

  const rich = await find('rich');
  assert.deepEqual(Object.keys(rich), KEYS);
  assert.deepEqual(rich, {
    id: w.users.rich.id, username: 'rich', displayName: 'rich görünen', email: 'rich@example.test', avatarUrl: '/a.png',
    status: 'OFFLINE', twoFactorEnabled: true, createdAt: rich.createdAt, lastSeenAt: '2026-02-03T04:05:06.789Z',
    admin: false,
    // Stored grants only, by code: no expansion of server.admin, nothing of projectCreation.
    permissions: ['project.create', 'server.admin', 'server.settings'],
    sessions: 2,
    ban: { reason: 'neden', createdAt: '2026-03-01T10:00:00.500Z', bannedBy: 'owner görünen' },
    projects: [
      { id: beta.id, name: 'Alfa', role: 'ADMIN', primaryOwner: false },
      { id: alpha.id, name: 'Zeta', role: 'TESTER', primaryOwner: false },
    ],
    online: false,
  });
  assert.match(rich.createdAt, ISO_MS);

  const bare = await find('bare');
  assert.deepEqual([bare.permissions, bare.projects, bare.ban, bare.lastSeenAt, bare.admin, bare.sessions], [[], [], null, null, false, 0]);
  const owner = await find('owner');
  assert.equal(owner.admin, true);
  assert.deepEqual(owner.projects.map((p) => [p.name, p.role, p.primaryOwner]), [['Alfa', 'OWNER', true], ['Zeta', 'OWNER', true]]);
  w.sql(`UPDATE "ServerBan" SET "bannedById" = NULL WHERE "userId" = ${q(w.users.rich.id)}`);
  assert.equal((await find('rich')).ban.bannedBy, null);
  w.sql(`DELETE FROM "ServerBan"`);
});

test('search: trimmed, any letter case, wildcards taken literally, oldest first', async () => {
  const names = async (query) => (await list('staff', query)).json.map((u) => u.username);
  const everyone = await names('');
  assert.deepEqual(everyone.slice(0, 3), ['owner', 'staff', 'creator']);
  for (const query of ['?q=', '?q=%20%20', '?other=1']) assert.deepEqual(await names(query), everyone, query);
  assert.deepEqual(await names('?q=%20KiSi5'), ['kisi500', 'kisi50%x']);
  assert.deepEqual(await names('?q=50%25'), ['kisi50%x']);
  assert.deepEqual(await names('?q=kisi_'), []);
  assert.deepEqual(await names('?q=RICH%40EXAMPLE'), ['rich']);
  // Beyond ASCII both sides are lower-cased; I becomes i (not the Turkish dotless ı).
  assert.deepEqual(await names('?q=G%C3%96R%C3%9CNEN'), everyone);
  assert.deepEqual(await names('?q=KISI'), ['kisi500', 'kisi50%x']);
  assert.deepEqual(await names(`?q=${encodeURIComponent('manager görünen')}`), ['manager']);
});

test('at most the 500 oldest users are listed', async () => {
  w.sql(`INSERT INTO "User" (id, email, username, "displayName", "passwordHash", "updatedAt", "createdAt")
         SELECT 'bulk-' || n, 'bulk' || n || '@example.test', 'bulk' || n, 'Toplu', 'x', now(), '2027-01-01'::timestamp + n * interval '1 second'
         FROM generate_series(1, 520) AS n`);
  const r = await list('staff');
  assert.equal(r.json.length, 500);
  assert.equal(r.json[0].username, 'owner');
  assert.equal(r.json.at(-1).username, 'bulk491'); // after the nine users of the file
  assert.equal((await list('staff', '?q=bulk')).json.length, 500);
  w.sql(`DELETE FROM "User" WHERE id LIKE 'bulk-%'`);
});

test('online: a user with two sockets is online until both are closed', async () => {
  const a = await connect(w.server, w.users.bare);
  const b = await connect(w.server, w.users.bare);
  assert.equal((await find('bare')).online, true);
  a.close();
  // The server has handled the close once it publishes it to the user's other socket.
  await b.wait('presence:self');
  assert.equal((await find('bare')).online, true);
  b.close();
  let online = true;
  for (const deadline = Date.now() + 30000; online && Date.now() < deadline; ) {
    await sleep(50);
    online = (await find('bare')).online;
  }
  assert.equal(online, false);
});

test('closing sessions and resetting two-factor sign-in need server.manage_users and an existing user', async () => {
  const forbidden = '{"code":"SERVER_FORBIDDEN","message":"Bu işlem için \\"Kişileri yönet\\" sunucu yetkisi gerekli.",'
    + '"context":{"safe":true},"permission":"server.manage_users"}';
  const missing = randomUUID();
  for (const path of ['sessions/revoke', '2fa/reset']) {
    const denied = await w.call('banner', 'POST', `/server/users/${missing}/${path}`);
    assert.equal(denied.status, 403);
    assert.equal(denied.text, forbidden);
    const unknown = await w.call('manager', 'POST', `/server/users/${missing}/${path}`);
    assert.equal(unknown.text, '{"code":"USER_NOT_FOUND","message":"Kişi bulunamadı."}');
  }

  addSession('bare', true);
  addSession('bare', false);
  addSession('bare', false);
  assert.equal((await find('bare')).sessions, 2);
  const closed = await w.call('manager', 'POST', `/server/users/${w.users.bare.id}/sessions/revoke`);
  assert.equal(closed.status, 201);
  assert.equal(closed.text, `{"userId":"${w.users.bare.id}","closed":3}`);
  assert.equal((await w.call('manager', 'POST', `/server/users/${w.users.bare.id}/sessions/revoke`)).json.closed, 0);
  // Neither the caller himself nor a server owner is protected here.
  assert.equal((await w.call('manager', 'POST', `/server/users/${w.users.manager.id}/sessions/revoke`)).status, 201);
  assert.equal((await w.call('manager', 'POST', `/server/users/${w.users.owner.id}/2fa/reset`)).status, 201);

  w.sql(`UPDATE "User" SET "twoFactorEnabled" = true, "twoFactorSecret" = 'SECRET', "updatedAt" = '2020-01-01' WHERE id = ${q(w.users.bare.id)}`);
  for (let i = 0; i < 2; i++) {
    const reset = await w.call('manager', 'POST', `/server/users/${w.users.bare.id}/2fa/reset`);
    assert.equal(reset.status, 201);
    assert.equal(reset.text, `{"userId":"${w.users.bare.id}","twoFactorEnabled":false}`);
  }
  assert.equal(w.sql(`SELECT "twoFactorEnabled", "twoFactorSecret" IS NULL, "updatedAt" > '2020-01-02'
                      FROM "User" WHERE id = ${q(w.users.bare.id)}`).trim(), 'f|t|t');
});

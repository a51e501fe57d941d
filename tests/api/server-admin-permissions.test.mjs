// Server permissions: what GET /server/me reports for each kind of user, and the permission
// replacement of PUT /server/users/{userId}/permissions with its checks in their order.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startProjectsWorld, q } from './projects-fixture.mjs';
import { shuffles } from './lib/shuffles.mjs';
import { connect, settle } from './lib/stream.mjs';

const CATALOG = [
  { id: 'project.create', label: 'Proje oluştur', description: 'Yeni proje (topluluk) açabilir.' },
  { id: 'server.view_all', label: 'Her şeyi gör', description: 'Sunucudaki bütün projeleri (üyesi olmadıkları dahil) görür.' },
  { id: 'server.manage_users', label: 'Kişileri yönet', description: 'Oturumları kapatır, iki adımlı doğrulamayı sıfırlar.' },
  { id: 'server.ban', label: 'Sunucudan yasakla', description: 'Kişiyi sunucudan yasaklar ve yasağı kaldırır.' },
  { id: 'server.manage_projects', label: 'Projeleri yönet',
    description: 'Her projeye girer, sahipliği devreder, siler, geri yükler, kalıcı siler.' },
  { id: 'server.settings', label: 'Sunucu ayarları', description: 'Sunucu adı, kayıt kuralı ve proje açma kuralı.' },
  { id: 'server.admin', label: 'Sunucu yöneticisi', description: 'Bütün sunucu yetkileri; başkalarına yetki verir.' },
];
const ALL = CATALOG.map((c) => c.id);

let w;
const grant = (key, ...codes) => {
  for (const code of codes) {
    w.sql(`INSERT INTO "ServerPermission" ("userId", permission) VALUES (${q(w.users[key].id)}, ${q(code)}) ON CONFLICT DO NOTHING`);
  }
};
const stored = (key) =>
  w.sql(`SELECT permission || '|' || COALESCE("grantedById", '-') FROM "ServerPermission"
         WHERE "userId" = ${q(w.users[key].id)} ORDER BY permission`).trim().split('\n').filter(Boolean);
const setCreation = (value) => w.sql(`UPDATE "InstanceSetting" SET value = ${q(value)} WHERE key = 'projectCreation'`);
const put = (caller, target, body, extra) => w.call(caller, 'PUT', `/server/users/${target}/permissions`, body, extra);

before(async () => {
  w = await startProjectsWorld();
  for (const key of ['owner', 'root', 'plain', 'granted', 'admin2', 'target', 'watched', 'crossed']) w.addUser(key);
  w.addOrg('owner');
  w.sql(`UPDATE "User" SET role = 'ADMIN' WHERE id = ${q(w.users.root.id)}`);
  grant('granted', 'server.ban', 'bogus.code', 'project.create');
  grant('admin2', 'server.admin');
});
after(() => w?.stop());

test('GET /server/me for each kind of user, with the catalogue in its order', async () => {
  const cases = [
    ['plain', 'permission', { owner: false, serverPermissions: [], panel: false }],
    ['plain', 'everyone', { owner: false, serverPermissions: ['project.create'], panel: false }],
    ['plain', 'Everyone', { owner: false, serverPermissions: [], panel: false }],
    ['owner', 'permission', { owner: true, serverPermissions: ALL, panel: true }],
    ['root', 'permission', { owner: true, serverPermissions: ALL, panel: true }],
    ['granted', 'permission', { owner: false, serverPermissions: ['project.create', 'server.ban'], panel: true }],
    ['admin2', 'permission', { owner: false, serverPermissions: ALL, panel: true }],
  ];
  for (const [key, creation, expected] of cases) {
    setCreation(creation);
    const r = await w.call(key, 'GET', '/server/me');
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(Object.keys(r.json), ['owner', 'serverPermissions', 'panel', 'catalog']);
    const { catalog, ...rest } = r.json;
    assert.deepEqual(rest, expected, `${key} with ${creation}`);
    assert.deepEqual(catalog, CATALOG);
  }
  setCreation('permission');
  w.sql(`DELETE FROM "InstanceSetting" WHERE key = 'projectCreation'`);
  assert.deepEqual((await w.call('plain', 'GET', '/server/me')).json.serverPermissions, []);
  w.sql(`INSERT INTO "InstanceSetting" (key, value) VALUES ('projectCreation', 'permission')`);
  assert.equal((await w.call(null, 'GET', '/server/me')).status, 401);
});

test('the checks of a permission change come in their order: body, permission, target, list', async () => {
  const missing = randomUUID();
  const forbidden = '{"code":"SERVER_FORBIDDEN","message":"Bu işlem için \\"Sunucu yöneticisi\\" sunucu yetkisi gerekli.",'
    + '"context":{"safe":true},"permission":"server.admin"}';
  const cases = [
    ['plain', missing, { raw: '{nope' }, 400, null],
    ['granted', missing, { body: { permissions: [] } }, 403, forbidden],
    ['owner', missing, { body: {} }, 404, '{"code":"USER_NOT_FOUND","message":"Kişi bulunamadı."}'],
    ['owner', 'owner', { body: {} }, 409, '{"code":"SELF_TARGET","message":"Kendini değiştiremezsin."}'],
    ['admin2', 'owner', { body: {} }, 403, '{"code":"OWNER_PROTECTED","message":"Sunucu sahibini değiştiremezsin."}'],
    ['admin2', 'root', { body: {} }, 403, '{"code":"OWNER_PROTECTED","message":"Sunucu sahibini değiştiremezsin."}'],
    ['owner', 'target', { body: {} }, 400, null],
    ['owner', 'target', { raw: '' }, 400, null],
    ['owner', 'target', { body: { permissions: 'server.ban' } }, 400, null],
    ['owner', 'target', { body: [1, 2] }, 400, null],
  ];
  const listError = '{"code":"VALIDATION_FAILED","message":"permissions dizi olmalı.","field":"permissions"}';
  for (const [caller, target, init, status, text] of cases) {
    const id = w.users[target]?.id ?? target;
    const r = await w.call(caller, 'PUT', `/server/users/${id}/permissions`, init.body, 'raw' in init ? { raw: init.raw } : {});
    assert.equal(r.status, status, `${caller} -> ${target}: ${r.text}`);
    if (text) assert.equal(r.text, text);
    else if (status === 400 && init.raw !== '{nope') assert.equal(r.text, listError);
    else assert.equal(r.json.error, 'Bad Request');
  }
  assert.deepEqual(stored('target'), []);
});

test('the replacement keeps the codes that stay with their first grant and announces the result to the target only', async () => {
  const target = w.users.watched;
  const targetClient = await connect(w.server, target);
  const callerClient = await connect(w.server, w.users.admin2);
  try {
    let r = await put('admin2', target.id, { permissions: ['server.ban', 'server.ban', 'no.such', 'SERVER.BAN', 5, null, {}] });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.text, `{"userId":"${target.id}","permissions":["server.ban"],"serverPermissions":["server.ban"]}`);
    assert.deepEqual(stored('watched'), [`server.ban|${w.users.admin2.id}`]);

    w.sql(`INSERT INTO "ServerPermission" ("userId", permission) VALUES (${q(target.id)}, 'stale.code')`);
    r = await put('owner', target.id, { permissions: ['server.settings', 'server.ban'] });
    assert.deepEqual(r.json.permissions, ['server.ban', 'server.settings']);
    // The code that stayed keeps who granted it; the new one is the second caller's.
    assert.deepEqual(stored('watched'), [`server.ban|${w.users.admin2.id}`, `server.settings|${w.users.owner.id}`]);

    setCreation('everyone');
    r = await put('owner', target.id, { permissions: ['server.admin'] });
    assert.deepEqual(r.json.permissions, ['server.admin']);
    assert.deepEqual(r.json.serverPermissions, ALL);
    r = await put('owner', target.id, { permissions: [] });
    assert.deepEqual(r.json, { userId: target.id, permissions: [], serverPermissions: ['project.create'] });
    assert.deepEqual(stored('watched'), []);
    setCreation('permission');

    await settle(targetClient, callerClient);
    assert.deepEqual(targetClient.of('server:permissions'), [
      { serverPermissions: ['server.ban'] },
      { serverPermissions: ['server.ban', 'server.settings'] },
      { serverPermissions: ALL },
      { serverPermissions: ['project.create'] },
    ]);
    assert.deepEqual(callerClient.of('server:permissions'), []);
  } finally {
    targetClient.close();
    callerClient.close();
  }
});

test('changes of one user\'s codes at once, each dropping what another adds: all land, one list stays whole', async () => {
  grant('crossed', ...ALL.slice(0, 4));
  const lists = shuffles(ALL, 40).map((order, i) => order.slice(0, 2 + (i % 4)).sort());
  const answers = await Promise.all(lists.map((permissions, i) =>
    put(i % 2 ? 'owner' : 'admin2', w.users.crossed.id, { permissions })));
  answers.forEach((r, i) => assert.equal(r.status, 200, `change ${i}: ${r.text}`));
  assert.doesNotMatch(w.server.output(), /deadlock detected/);
  const now = stored('crossed').map((row) => row.split('|')[0]);
  assert.ok(lists.some((list) => list.join() === now.join()), now.join());
});

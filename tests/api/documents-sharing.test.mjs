// Sharing documents: the sharing state, granting and changing access, revoking, their events and
// refusals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { ISO_MS, PROJECT_NOT_FOUND, validation } from './lib/answers.mjs';
import { overtake } from './lib/locks.mjs';
import { q } from './lib/sql.mjs';
import { castPerFile, heard as heardBy } from './notes-fixture.mjs';

const WHO = ['ali', 'veli', 'can', 'deniz'];
// Join times fix the order of the members; veli and can joined at the same instant.
const SAME = '2021-05-05 10:00:00';
const c = castPerFile({
  ali: { joinedAt: '2020-01-01 00:00:00' },
  veli: { joinedAt: SAME },
  can: { joinedAt: SAME },
  deniz: { joinedAt: '2019-01-01 00:00:00' },
  outsider: { project: false },
}, WHO);

const docs = (rest = '') => `${c.base()}/documents${rest}`;
const user = (u) => ({ id: u.id, displayName: u.displayName, username: u.username, avatarUrl: null });
const perms = (d, rest = '') => docs(`/${d.id}/permissions${rest}`);
const grant = (d, key, access, by = 'ali') => c.call(by, 'PUT', perms(d, `/${c.users[key].id}`), { access });

// Every "document:" event received, as its name and payload.
const heard = (change) => heardBy(c, WHO, (client) => client.events.filter(([n]) => n.startsWith('document:'))
  .map(([n, p]) => `${n} ${JSON.stringify(p)}`), change);

test('the sharing state: the owner, the permission rows and every member in order of joining', async () => {
  const d = (await c.call('ali', 'POST', docs(), { title: 'Paylaşım', kind: 'PAGE' })).json;
  const r = await c.call('ali', 'GET', perms(d));
  assert.equal(r.status, 200);
  const u = c.users;
  const tied = [u.veli, u.can].sort((a, b) => (a.id < b.id ? -1 : 1));
  assert.equal(r.text, JSON.stringify({
    owner: user(u.ali),
    permissions: [],
    members: [user(u.deniz), user(u.ali), ...tied.map(user), user(u.owner)],
  }));
  await grant(d, 'veli', 'READ');
  await grant(d, 'can', 'WRITE');
  const after = (await c.call('ali', 'GET', perms(d))).json.permissions;
  assert.deepEqual(after.map((p) => Object.keys(p)), [['userId', 'access'], ['userId', 'access']]);
  assert.deepEqual(after.sort((a, b) => a.access.localeCompare(b.access)),
    [{ userId: u.veli.id, access: 'READ' }, { userId: u.can.id, access: 'WRITE' }]);
});

test('granting writes one row per user; each grant tells the user and then the owner', async () => {
  const d = (await c.call('ali', 'POST', docs(), { title: 'Rapor', kind: 'PAGE' })).json;
  let { answer, out } = await heard(() => grant(d, 'veli', 'READ'));
  assert.equal(answer.status, 200);
  const first = answer.json;
  assert.deepEqual(Object.keys(first), ['documentId', 'userId', 'access', 'createdAt', 'updatedAt']);
  assert.match(first.createdAt, ISO_MS);
  assert.deepEqual(first, { documentId: d.id, userId: c.users.veli.id, access: 'READ', createdAt: first.createdAt, updatedAt: first.createdAt });
  const ids = { projectId: c.p.id, documentId: d.id };
  assert.deepEqual(out, {
    ali: [`document:permissions ${JSON.stringify(ids)}`],
    veli: [`document:access ${JSON.stringify({ ...ids, access: 'READ' })}`],
    can: [],
    deniz: [],
  });

  await new Promise((r) => setTimeout(r, 5));
  ({ answer, out } = await heard(() => grant(d, 'veli', 'WRITE')));
  assert.equal(answer.json.createdAt, first.createdAt);
  assert.ok(answer.json.updatedAt > first.updatedAt);
  assert.equal(answer.json.access, 'WRITE');
  assert.deepEqual(out.veli, [`document:access ${JSON.stringify({ ...ids, access: 'WRITE' })}`]);
  assert.equal((await c.call('veli', 'GET', docs(`/${d.id}`))).json.access, 'WRITE');

  // Two grants at once still leave one row.
  await Promise.all([grant(d, 'can', 'READ'), grant(d, 'can', 'WRITE')]);
  assert.equal(c.server.sql(`SELECT count(*) FROM "DocumentPermission" WHERE "documentId" = ${q(d.id)} AND "userId" = '${c.users.can.id}'`).trim(), '1');
});

test('refusals in their order: the access field, the document, the owner, the user granted', async () => {
  const d = (await c.call('ali', 'POST', docs(), { title: 'Gizli', kind: 'PAGE' })).json;
  await grant(d, 'can', 'WRITE');
  for (const [key, body] of [['outsider', { access: 'read' }], ['deniz', { access: 1 }], ['ali', {}], ['ali', { access: null }], ['ali', { access: ['READ'] }]]) {
    const r = await c.call(key, 'PUT', perms(d, `/${c.users.veli.id}`), body);
    assert.equal(r.status, 400, `${key} ${JSON.stringify(body)}`);
    assert.equal(r.text, JSON.stringify(validation('access')));
  }
  const onlyOwner = { code: 'DOCUMENT_OWNER_ONLY', message: 'Paylaşımı yalnızca doküman sahibi yönetebilir.' };
  const notFound = { code: 'DOCUMENT_NOT_FOUND', message: 'Doküman bulunamadı.' };
  const routes = [['GET', perms(d)], ['PUT', perms(d, `/${c.users.veli.id}`), { access: 'READ' }], ['DELETE', perms(d, `/${c.users.veli.id}`)]];
  for (const [method, path, body] of routes) {
    const w = await c.call('can', method, path, body);
    assert.equal(w.status, 403, method);
    assert.equal(w.text, JSON.stringify(onlyOwner));
    const n = await c.call('deniz', method, path, body);
    assert.equal(n.status, 404, method);
    assert.deepEqual(n.json, notFound);
    assert.deepEqual((await c.call('outsider', method, path, body)).json, PROJECT_NOT_FOUND);
  }
  const cases = [
    [c.users.ali.id, { code: 'DOCUMENT_OWNER_ACCESS', message: 'Doküman sahibi zaten tam yetkili.' }],
    [c.users.outsider.id, { code: 'MEMBER_NOT_IN_PROJECT', message: 'Bu kişi projeyi göremiyor.' }],
    [randomUUID(), { code: 'MEMBER_NOT_IN_PROJECT', message: 'Bu kişi projeyi göremiyor.' }],
  ];
  for (const [id, expected] of cases) {
    const r = await c.call('ali', 'PUT', perms(d, `/${id}`), { access: 'READ' });
    assert.equal(r.status, 400);
    assert.equal(r.text, JSON.stringify(expected));
  }
});

test('revoking: the row goes, the user and the owner hear of it, also when there was none', async () => {
  const d = (await c.call('ali', 'POST', docs(), { title: 'Geçici', kind: 'CANVAS' })).json;
  await grant(d, 'veli', 'READ');
  const ids = { projectId: c.p.id, documentId: d.id };
  for (const key of ['veli', 'veli', 'ali']) {
    const { answer, out } = await heard(() => c.call('ali', 'DELETE', perms(d, `/${c.users[key].id}`)));
    assert.equal(answer.text, '{"ok":true}');
    const expected = { ali: [], veli: [], can: [], deniz: [] };
    expected[key].push(`document:revoked ${JSON.stringify(ids)}`);
    expected.ali.push(`document:permissions ${JSON.stringify(ids)}`);
    assert.deepEqual(out, expected, key);
  }
  const r = await c.call('veli', 'GET', docs(`/${d.id}`));
  assert.equal(r.status, 404);
  assert.deepEqual((await c.call('ali', 'GET', perms(d))).json.permissions, []);
});

test('a grant that a deletion of the document overtakes answers 404, as it would a moment later', async () => {
  const d = (await c.call('ali', 'POST', docs(), { title: 'Giden', kind: 'PAGE' })).json;
  // The permission's insert waits until the document is gone.
  const [granted, deleted] = await overtake(c, {
    table: 'DocumentPermission', event: 'INSERT', when: `NEW."documentId" = ${q(d.id)}`,
    release: `NOT EXISTS (SELECT 1 FROM "ProjectDocument" WHERE id = ${q(d.id)})`,
  }, () => grant(d, 'veli', 'READ'), () => c.call('ali', 'DELETE', docs(`/${d.id}`)));
  assert.equal(deleted.status, 200, deleted.text);
  assert.deepEqual([granted.status, granted.json?.code], [404, 'DOCUMENT_NOT_FOUND']);
  assert.equal(c.sql(`SELECT count(*) FROM "DocumentPermission" WHERE "documentId" = ${q(d.id)}`).trim(), '0');
});

// Project documents over HTTP: creation with its field rules and default contents, the list,
// reading, deleting, and the access rule that shows a document to its owner and holders alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { ISO_MS, PROJECT_NOT_FOUND, validation } from './lib/answers.mjs';
import { q } from './lib/sql.mjs';
import { settle } from './lib/stream.mjs';
import { addMember, leaveProject, castPerFile } from './notes-fixture.mjs';

const c = castPerFile({ ali: { other: true }, veli: {}, can: {}, deniz: {}, outsider: { project: false } }, ['ali', 'veli', 'can', 'deniz']);

const docs = (rest = '', project) => `${c.base(project)}/documents${rest}`;
const DOCUMENT_KEYS = ['id', 'projectId', 'ownerId', 'folderId', 'title', 'kind', 'content', 'createdAt', 'updatedAt', 'owner', 'access'];
const NOT_FOUND = { code: 'DOCUMENT_NOT_FOUND', message: 'Doküman bulunamadı.' };
const owner = (u) => ({ id: u.id, displayName: u.displayName, username: u.username, avatarUrl: null });

async function create(user, body) {
  const r = await c.call(user, 'POST', docs(), body);
  assert.equal(r.status, 201, r.text);
  return r.json;
}
async function share(doc, user, access) {
  const r = await c.call('ali', 'PUT', docs(`/${doc.id}/permissions/${c.users[user].id}`), { access });
  assert.equal(r.status, 200, r.text);
}
const folder = async (project, name) => {
  const r = await c.call('ali', 'POST', docs('/folders', project), { name });
  assert.equal(r.status, 201, r.text);
  return r.json;
};

test('a new page and a new canvas: the default contents with integers, read back in jsonb key order', async () => {
  for (const c2 of Object.values(c.clients)) c2.clear();
  const r = await c.call('ali', 'POST', docs(), { title: 'Plan', kind: 'PAGE', content: { body: 'ignored' } });
  assert.equal(r.status, 201);
  const d = r.json;
  assert.deepEqual(Object.keys(d), DOCUMENT_KEYS);
  assert.match(d.createdAt, ISO_MS);
  assert.equal(r.text, JSON.stringify({
    id: d.id, projectId: c.p.id, ownerId: c.users.ali.id, folderId: null, title: 'Plan', kind: 'PAGE',
    content: { body: '', version: 1 }, createdAt: d.createdAt, updatedAt: d.createdAt, owner: owner(c.users.ali),
    access: 'OWNER',
  }));
  assert.ok(r.text.includes('"content":{"body":"","version":1}'));
  const canvas = await c.call('ali', 'POST', docs(), { title: 'Tahta', kind: 'CANVAS', folderId: null });
  assert.ok(canvas.text.includes('"content":{"nodes":[],"version":1,"viewport":{"x":0,"y":0,"zoom":1}}'), canvas.text);
  const stored = c.server.sql(`SELECT content::text FROM "ProjectDocument" WHERE id = ${q(canvas.json.id)}`).trim();
  assert.equal(stored, '{"nodes": [], "version": 1, "viewport": {"x": 0, "y": 0, "zoom": 1}}');

  // The creator alone hears of it, with the document as the answer gives it.
  await settle(...Object.values(c.clients));
  assert.deepEqual(c.clients.ali.of('document:created').map((p) => JSON.stringify(p)), [
    JSON.stringify({ projectId: c.p.id, document: d }), JSON.stringify({ projectId: c.p.id, document: canvas.json }),
  ]);
  for (const k of ['veli', 'can', 'deniz']) assert.equal(c.clients[k].of('document:created').length, 0);
});

test('field rules in the order title, kind, folderId, before the project; the empty title after it', async () => {
  const cases = [
    [{}, 'title'],
    [{ kind: 'PAGE' }, 'title'],
    [{ title: 5, kind: 5, folderId: 5 }, 'title'],
    [{ title: '', kind: 'PAGE' }, 'title'],
    [{ title: 'a'.repeat(101), kind: 'PAGE' }, 'title'],
    [{ title: ' ' + 'a'.repeat(100), kind: 'PAGE' }, 'title'],
    [{ title: 'x' }, 'kind'],
    [{ title: 'x', kind: 'page' }, 'kind'],
    [{ title: 'x', kind: null }, 'kind'],
    [{ title: 'x', kind: 'PAGE', folderId: 5 }, 'folderId'],
    [{ title: 'x', kind: 'PAGE', folderId: {} }, 'folderId'],
  ];
  for (const [body, field] of cases) {
    const r = await c.call('outsider', 'POST', docs(), body);
    assert.equal(r.status, 400, JSON.stringify(body).slice(0, 50));
    assert.equal(r.text, JSON.stringify(validation(field)));
  }
  const blank = { title: '   ', kind: 'PAGE' };
  assert.deepEqual((await c.call('outsider', 'POST', docs(), blank)).json, PROJECT_NOT_FOUND);
  const r = await c.call('ali', 'POST', docs(), blank);
  assert.equal(r.status, 400);
  assert.equal(r.text, JSON.stringify({ code: 'DOCUMENT_TITLE', message: 'Doküman adı boş bırakılamaz.' }));

  assert.equal((await create('ali', { title: 'a'.repeat(100), kind: 'PAGE' })).title.length, 100);
  assert.equal((await create('ali', { title: 'a'.repeat(99) + '❤️', kind: 'PAGE' })).title, 'a'.repeat(99) + '❤️');
  assert.equal((await create('ali', { title: ' \u00a0Plan\ufeff ', kind: 'CANVAS', folderId: '' })).title, 'Plan');

  const mine = await folder(c.p, 'Dosyalar');
  assert.equal((await create('ali', { title: 'x', kind: 'PAGE', folderId: mine.id })).folderId, mine.id);
  const foreign = await folder(c.other, 'Başka');
  const f = await c.call('ali', 'POST', docs(), { title: 'x', kind: 'PAGE', folderId: foreign.id });
  assert.equal(f.status, 400);
  assert.equal(f.text, JSON.stringify({ code: 'DOCUMENT_FOLDER_NOT_FOUND', message: 'Doküman klasörü bulunamadı.' }));
});

test('the owner and the holders see a document; nobody else does, the project owner included', async () => {
  const read = await create('ali', { title: 'okunur', kind: 'PAGE' });
  const write = await create('ali', { title: 'yazılır', kind: 'CANVAS' });
  await share(read, 'veli', 'READ');
  await share(write, 'can', 'WRITE');
  const own = await create('veli', { title: 'veli', kind: 'PAGE' });

  const list = (user) => c.call(user, 'GET', docs()).then((r) => r.json.map((d) => [d.title, d.access]));
  assert.deepEqual(await list('veli'), [['veli', 'OWNER'], ['okunur', 'READ']]);
  assert.deepEqual(await list('can'), [['yazılır', 'WRITE']]);
  assert.deepEqual(await list('owner'), []);
  assert.deepEqual(await list('deniz'), []);
  assert.deepEqual((await c.call('veli', 'GET', docs(`/${read.id}`))).json, { ...read, access: 'READ' });
  assert.equal((await c.call('can', 'GET', docs(`/${write.id}`))).json.access, 'WRITE');

  for (const [user, path] of [['owner', docs(`/${read.id}`)], ['deniz', docs(`/${read.id}`)],
    ['ali', docs(`/${randomUUID()}`)], ['ali', docs(`/${read.id}`, c.other)]]) {
    const r = await c.call(user, 'GET', path);
    assert.equal(r.status, 404, `${user} ${path}`);
    assert.deepEqual(r.json, NOT_FOUND);
  }
  // A holder who left the project, and everyone in a deleted project, meet the project test.
  leaveProject(c.server, c.p, c.users.veli);
  assert.deepEqual((await c.call('veli', 'GET', docs(`/${read.id}`))).json, PROJECT_NOT_FOUND);
  addMember(c.server, c.p, c.users.veli);
  assert.equal((await c.call('veli', 'GET', docs(`/${read.id}`))).status, 200);
  assert.equal(own.access, 'OWNER');
});

test('deleting: the owner alone; the owner and the holders hear of it', async () => {
  const d = await create('ali', { title: 'silinecek', kind: 'PAGE' });
  await share(d, 'veli', 'READ');
  await share(d, 'can', 'WRITE');
  const w = await c.call('can', 'DELETE', docs(`/${d.id}`));
  assert.equal(w.status, 403);
  assert.equal(w.text, JSON.stringify({ code: 'DOCUMENT_OWNER_ONLY', message: 'Dokümanı yalnızca sahibi silebilir.' }));
  assert.deepEqual((await c.call('deniz', 'DELETE', docs(`/${d.id}`))).json, NOT_FOUND);

  for (const k of Object.keys(c.clients)) c.clients[k].clear();
  const r = await c.call('ali', 'DELETE', docs(`/${d.id}`));
  assert.equal(r.text, '{"ok":true}');
  await settle(...Object.values(c.clients));
  const payload = JSON.stringify({ projectId: c.p.id, documentId: d.id });
  for (const k of ['ali', 'veli', 'can']) assert.deepEqual(c.clients[k].of('document:deleted').map((p) => JSON.stringify(p)), [payload], k);
  assert.equal(c.clients.deniz.of('document:deleted').length, 0);
  assert.deepEqual((await c.call('veli', 'GET', docs(`/${d.id}`))).json, NOT_FOUND);
  assert.equal(c.server.sql(`SELECT count(*) FROM "DocumentPermission" WHERE "documentId" = ${q(d.id)}`).trim(), '0');
});

test('every route needs a member of a live project of the organization', async () => {
  const d = await create('ali', { title: 'x', kind: 'PAGE' });
  const routes = [['GET', docs()], ['POST', docs(), { title: 'x', kind: 'PAGE' }], ['GET', docs(`/${d.id}`)],
    ['PATCH', docs(`/${d.id}`), {}], ['DELETE', docs(`/${d.id}`)], ['GET', docs(`/${d.id}/permissions`)],
    ['PUT', docs(`/${d.id}/permissions/${c.users.veli.id}`), { access: 'READ' }], ['DELETE', docs(`/${d.id}/permissions/x`)],
    ['GET', docs('/folders')], ['POST', docs('/folders'), { name: 'x' }]];
  for (const [method, path, body] of routes) {
    const r = await c.call('outsider', method, path, body);
    assert.equal(r.status, 404, `${method} ${path}`);
    assert.deepEqual(r.json, PROJECT_NOT_FOUND);
  }
  c.server.sql(`UPDATE "Project" SET "deletedAt" = now() WHERE id = ${q(c.other.id)}`);
  assert.deepEqual((await c.call('ali', 'GET', docs('', c.other))).json, PROJECT_NOT_FOUND);
  c.server.sql(`UPDATE "Project" SET "deletedAt" = NULL WHERE id = ${q(c.other.id)}`);
});

// Document folders: the name rule, names unique without regard to case yet compared as they are
// written, positions, deleting a folder that holds documents, and creations that race.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { ISO_MS, PROJECT_NOT_FOUND, validation } from './lib/answers.mjs';
import { overtake } from './lib/locks.mjs';
import { q } from './lib/sql.mjs';
import { seedProject } from './perm-lib.mjs';
import { addMember, castPerFile } from './notes-fixture.mjs';

const c = castPerFile({ ali: {}, veli: {}, outsider: { project: false } });

const EXISTS = { code: 'DOCUMENT_FOLDER_EXISTS', message: 'Bu adda bir klasör zaten var.' };
const NOT_FOUND = { code: 'DOCUMENT_FOLDER_NOT_FOUND', message: 'Doküman klasörü bulunamadı.' };
const EMPTY = { code: 'DOCUMENT_FOLDER_NAME', message: 'Klasör adı boş bırakılamaz.' };

// A fresh project of ali's and veli's, and its folder routes.
function project() {
  const p = seedProject(c.server, c.org, c.users.owner);
  addMember(c.server, p, c.users.ali);
  addMember(c.server, p, c.users.veli);
  const path = `${c.base(p)}/documents/folders`;
  return {
    p,
    list: () => c.call('veli', 'GET', path).then((r) => r.json),
    create: (name, user = 'ali') => c.call(user, 'POST', path, { name }),
    rename: (id, name) => c.call('veli', 'PATCH', `${path}/${id}`, { name }),
    remove: (id) => c.call('ali', 'DELETE', `${path}/${id}`),
  };
}

test('create, list, rename: the folder JSON, trimmed names, positions by count', async () => {
  const f = project();
  assert.deepEqual(await f.list(), []);
  const r = await f.create(' Plans ');
  assert.equal(r.status, 201);
  const a = r.json;
  assert.deepEqual(Object.keys(a), ['id', 'projectId', 'name', 'position', 'createdAt', 'updatedAt']);
  assert.match(a.createdAt, ISO_MS);
  assert.equal(r.text, JSON.stringify({ id: a.id, projectId: f.p.id, name: 'Plans', position: 0, createdAt: a.createdAt, updatedAt: a.createdAt }));
  assert.deepEqual((await f.create('plans')).json, EXISTS);
  const b = (await f.create('İkinci')).json;
  const third = (await f.create('Üçüncü')).json;
  assert.deepEqual([b.position, third.position], [1, 2]);

  // Its own name, in another case too, is no clash; a rename moves updatedAt only.
  await new Promise((res) => setTimeout(res, 5));
  const same = await f.rename(a.id, 'PLANS');
  assert.equal(same.status, 200);
  assert.deepEqual({ ...same.json, updatedAt: a.updatedAt }, { ...a, name: 'PLANS' });
  assert.ok(same.json.updatedAt > a.updatedAt);
  assert.deepEqual((await f.rename(b.id, ' plans')).json, EXISTS);

  // After the folder at 0 goes, the next one counts 2 as well; the list orders the two by creation.
  assert.equal((await f.remove(a.id)).text, '{"ok":true}');
  const d = (await f.create('Dördüncü')).json;
  assert.equal(d.position, 2);
  assert.deepEqual((await f.list()).map((x) => [x.name, x.position]), [['İkinci', 1], ['Üçüncü', 2], ['Dördüncü', 2]]);
});

test('names are compared letter for letter: "%", "_" and "\\" are no wildcards', async () => {
  const f = project();
  for (const name of ['axb', 'a\\xb']) assert.equal((await f.create(name)).status, 201, name);
  for (const name of ['a_b', 'a%', '%', '_x_', 'a\\\\xb', 'AX']) assert.equal((await f.create(name)).status, 201, name);
  for (const name of ['A_B', 'A%', 'AXB', 'A\\XB']) assert.deepEqual((await f.create(name)).json, EXISTS, name);
});

test('the name rule comes before the project test; the blank name after it', async () => {
  const f = project();
  const path = `${c.base(f.p)}/documents/folders`;
  const bad = [{}, { name: '' }, { name: 5 }, { name: null }, { name: 'a'.repeat(81) }, { name: 'a'.repeat(80) + ' ' }, { name: ['x'] }];
  for (const body of bad) {
    for (const [method, target] of [['POST', path], ['PATCH', `${path}/${randomUUID()}`]]) {
      const r = await c.call('outsider', method, target, body);
      assert.equal(r.status, 400, `${method} ${JSON.stringify(body)}`);
      assert.equal(r.text, JSON.stringify(validation('name')));
    }
  }
  const arr = await c.call('ali', 'POST', path, undefined, { raw: '["name"]', headers: { 'content-type': 'application/json' } });
  assert.equal(arr.text, JSON.stringify(validation('name')));
  assert.deepEqual((await c.call('outsider', 'POST', path, { name: '   ' })).json, PROJECT_NOT_FOUND);
  assert.deepEqual((await c.call('outsider', 'GET', path)).json, PROJECT_NOT_FOUND);
  for (const name of [' ', ' '.repeat(80), '\u3000\t']) assert.deepEqual((await f.create(name)).json, EMPTY);
  assert.equal((await f.create('a'.repeat(80))).status, 201);
  assert.equal((await f.create('b'.repeat(79) + '❤️')).json.name, 'b'.repeat(79) + '❤️');
  const x = (await f.create('x')).json;
  assert.deepEqual((await f.rename(x.id, '  ')).json, EMPTY);
});

test('rename and delete need a folder of the project; deleting frees its documents', async () => {
  const f = project();
  const g = project();
  const foreign = (await g.create('Başka')).json;
  for (const id of [foreign.id, 'no-such-folder', randomUUID()]) {
    assert.deepEqual((await f.rename(id, 'x')).json, NOT_FOUND);
    const r = await f.remove(id);
    assert.equal(r.status, 400);
    assert.equal(r.text, JSON.stringify(NOT_FOUND));
  }
  const folder = (await f.create('Arşiv')).json;
  const docs = `${c.base(f.p)}/documents`;
  const inside = [];
  for (const title of ['bir', 'iki']) inside.push((await c.call('ali', 'POST', docs, { title, kind: 'PAGE', folderId: folder.id })).json);
  const outside = (await c.call('ali', 'POST', docs, { title: 'dış', kind: 'PAGE' })).json;
  await new Promise((res) => setTimeout(res, 5));
  assert.equal((await f.remove(folder.id)).text, '{"ok":true}');
  const after = (await c.call('ali', 'GET', docs)).json;
  for (const d of inside) {
    const now = after.find((x) => x.id === d.id);
    assert.equal(now.folderId, null);
    assert.ok(now.updatedAt > d.updatedAt);
  }
  assert.equal(after.find((x) => x.id === outside.id).updatedAt, outside.updatedAt);
  assert.deepEqual(await f.list(), []);
  assert.equal(c.server.sql(`SELECT count(*) FROM "ProjectDocument" WHERE "projectId" = ${q(f.p.id)}`).trim(), '3');
});

test('two creations of one name in two cases at once: one folder', async () => {
  const f = project();
  for (let round = 0; round < 8; round++) {
    const name = `Docs${round}`;
    const answers = await Promise.all([f.create(name, 'ali'), f.create(name.toLowerCase(), 'veli')]);
    assert.deepEqual(answers.map((r) => r.status).sort(), [201, 400], `round ${round}`);
    assert.deepEqual(answers.find((r) => r.status === 400).json, EXISTS);
  }
  // The counts did not race either: positions 0 to 7.
  assert.deepEqual((await f.list()).map((x) => x.position), [0, 1, 2, 3, 4, 5, 6, 7]);
});

test('a document created into a folder that is being deleted answers the missing folder, and nothing is stored', async () => {
  const f = project();
  const folder = (await f.create('Gidecek')).json;
  // The document's insert waits until the folder is gone.
  const [made, removed] = await overtake(c, {
    table: 'ProjectDocument', event: 'INSERT', when: `NEW."folderId" = ${q(folder.id)}`,
    release: `NOT EXISTS (SELECT 1 FROM "ProjectDocumentFolder" WHERE id = ${q(folder.id)})`,
  }, () => c.call('ali', 'POST', `${c.base(f.p)}/documents`, { title: 'Geç', kind: 'PAGE', folderId: folder.id }),
  () => f.remove(folder.id));
  assert.equal(removed.status, 200, removed.text);
  assert.deepEqual([made.status, made.json], [400, NOT_FOUND]);
  assert.equal(c.sql(`SELECT count(*) FROM "ProjectDocument" WHERE "projectId" = ${q(f.p.id)}`).trim(), '0');
});

// Project notes over HTTP: the input rules and the order of the checks, who sees and who may
// change a note, the version rule, and the list's order, page size and cursor.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { ISO_MS, PROJECT_NOT_FOUND, validation } from './lib/answers.mjs';
import { q } from './lib/sql.mjs';
import { request } from './lib/harness.mjs';
import { addMember, pythonUtf16Length, castPerFile } from './notes-fixture.mjs';
import { seedOrganization, seedProject } from './perm-lib.mjs';

const c = castPerFile({
  ali: {},
  veli: {},
  can: { deny: ['channel.manage'] },
  outsider: { project: false },
});

const notes = (rest = '', project) => `${c.base(project)}/notes${rest}`;
const NOTE_KEYS = ['id', 'projectId', 'authorId', 'title', 'body', 'visibility', 'pinned', 'version', 'createdAt', 'updatedAt', 'author'];
const author = (u) => ({ id: u.id, username: u.username, displayName: u.displayName, avatarUrl: null });

async function create(user, body = {}) {
  const r = await c.call(user, 'POST', notes(), body);
  assert.equal(r.status, 201, r.text);
  return r.json;
}

const patch = (user, note, body) => c.call(user, 'PATCH', notes(`/${note.id}`), body);

test('an empty body creates an empty, unpinned private note of version 1', async () => {
  const r = await c.call('ali', 'POST', notes(), undefined, { raw: '' });
  assert.equal(r.status, 201);
  const n = r.json;
  assert.deepEqual(Object.keys(n), NOTE_KEYS);
  assert.match(n.createdAt, ISO_MS);
  assert.equal(r.text, JSON.stringify({
    id: n.id, projectId: c.p.id, authorId: c.users.ali.id, title: '', body: '', visibility: 'PRIVATE', pinned: false,
    version: 1, createdAt: n.createdAt, updatedAt: n.createdAt, author: author(c.users.ali),
  }));
  assert.equal((await create('ali', { visibility: null, pinned: null })).visibility, 'PRIVATE');
});

test('input rules come first, in their order, before the project test', async () => {
  const cases = [
    [{ title: 'a'.repeat(201) }, 'title'],
    [{ title: '\uFE0F'.repeat(201) }, 'title'],
    [{ title: 7 }, 'title'],
    [{ title: ['x'] }, 'title'],
    [{ body: 'b'.repeat(20001) }, 'body'],
    [{ body: false }, 'body'],
    [{ visibility: 'team' }, 'visibility'],
    [{ visibility: 1 }, 'visibility'],
    [{ pinned: 'true' }, 'pinned'],
    [{ pinned: 0 }, 'pinned'],
    [{ pinned: 'x', title: 5, version: 0 }, 'title'],
  ];
  for (const [body, field] of cases) {
    const r = await c.call('outsider', 'POST', notes(), body);
    assert.equal(r.status, 400, JSON.stringify(body).slice(0, 40));
    assert.equal(r.text, JSON.stringify(validation(field)));
  }
  // Valid bodies from a non-member reach the project test; "version" is not read on creation.
  const r = await c.call('outsider', 'POST', notes(), { title: 'x', version: 'y' });
  assert.equal(r.status, 404);
  assert.deepEqual(r.json, PROJECT_NOT_FOUND);
  // The bounds themselves pass.
  for (const body of [
    { title: 'a'.repeat(200), body: 'b'.repeat(20000) },
    { title: 'a\uFE0F'.repeat(200) },
    { title: '', body: '', visibility: 'TEAM', pinned: true },
  ]) {
    await create('ali', body);
  }
});

test('update rules: version must be a whole number of at least 1, checked after the others', async () => {
  const n = await create('ali', { visibility: 'TEAM' });
  const cases = [
    [{ version: 0 }, 'version'], [{ version: -2 }, 'version'], [{ version: 1.5 }, 'version'], [{ version: '3' }, 'version'],
    [{ version: true }, 'version'], [{ version: [1] }, 'version'], [{ title: 5, version: 'x' }, 'title'],
    [{ pinned: 'no', version: 0 }, 'pinned'],
  ];
  for (const [body, field] of cases) {
    const r = await c.call('outsider', 'PATCH', notes(`/${n.id}`), body);
    assert.equal(r.text, JSON.stringify(validation(field)), JSON.stringify(body));
  }
  assert.equal((await c.call('outsider', 'PATCH', notes(`/${n.id}`), { version: 1 })).status, 404);
});

test('a title is counted in characters but stored cut to 200 UTF-16 units', async () => {
  const title = '😀'.repeat(150);
  const n = await create('ali', { title });
  assert.equal(pythonUtf16Length(n.title), 200);
  assert.equal(n.title, [...title].slice(0, 100).join(''));
  const u = await patch('ali', n, { title: 'é'.repeat(199) + '😀' });
  assert.equal(u.json.title, 'é'.repeat(199));
});

test('who sees a note: team notes and one\'s own private notes, whatever the rights', async () => {
  const team = await create('ali', { visibility: 'TEAM', title: 'ekip' });
  const mine = await create('ali', { title: 'benim' });
  for (const [user, expected] of [['ali', [team.id, mine.id]], ['veli', [team.id]], ['owner', [team.id]]]) {
    const r = await c.call(user, 'GET', notes());
    const ids = r.json.map((x) => x.id);
    for (const id of [team.id, mine.id]) assert.equal(ids.includes(id), expected.includes(id), `${user} ${id}`);
  }
  // Another member's private note is as missing as a note that does not exist, to change or delete.
  const missing = { code: 'NOTE_NOT_FOUND', message: 'Not bulunamadı.' };
  for (const [user, method, id] of [['veli', 'PATCH', mine.id], ['owner', 'DELETE', mine.id], ['veli', 'PATCH', randomUUID()]]) {
    const r = await c.call(user, method, notes(`/${id}`), method === 'PATCH' ? { title: 'x' } : undefined);
    assert.equal(r.status, 404);
    assert.deepEqual(r.json, missing);
  }
  // A note of the project is not reached through another project.
  addMember(c.server, c.other, c.users.ali);
  assert.deepEqual((await c.call('ali', 'PATCH', notes(`/${team.id}`, c.other), {})).json, missing);
});

test('who may change a note: its author, and for a team note the holders of channel.manage', async () => {
  const denied = (m) => ({ code: 'PERMISSION_DENIED', message: m });
  const team = await create('ali', { visibility: 'TEAM' });
  // Refused with 404 whatever the version says.
  for (const body of [{}, { version: 99 }]) {
    const r = await patch('can', team, body);
    assert.equal(r.status, 404);
    assert.equal(r.text, JSON.stringify(denied('Bu notu düzenleyemezsin.')));
  }
  const d = await c.call('can', 'DELETE', notes(`/${team.id}`));
  assert.equal(d.status, 404);
  assert.equal(d.text, JSON.stringify(denied('Bu notu silemezsin.')));

  // A holder of channel.manage edits it, and after turning it private no longer sees it.
  const u = await patch('veli', team, { title: 'veli', visibility: 'PRIVATE' });
  assert.equal(u.status, 200);
  assert.deepEqual([u.json.title, u.json.visibility, u.json.authorId, u.json.version], ['veli', 'PRIVATE', c.users.ali.id, 2]);
  assert.equal((await patch('veli', team, {})).json.code, 'NOTE_NOT_FOUND');

  const t2 = await create('ali', { visibility: 'TEAM' });
  assert.equal((await c.call('owner', 'DELETE', notes(`/${t2.id}`))).text, '{"ok":true}');
  const own = await create('can', {});
  assert.equal((await c.call('can', 'DELETE', notes(`/${own.id}`))).text, '{"ok":true}');
  assert.equal((await c.call('can', 'DELETE', notes(`/${own.id}`))).json.code, 'NOTE_NOT_FOUND');
});

test('the version rule: the version last seen, or none to overwrite', async () => {
  const n = await create('ali', { title: 'v1', visibility: 'TEAM', pinned: true });
  const v2 = await patch('ali', n, { title: 'v2', version: 1 });
  assert.equal(v2.status, 200);
  assert.equal(v2.json.version, 2);
  // The same request again: the note changed meanwhile; the answer carries it as stored.
  const again = await patch('veli', n, { title: 'eski', version: 1 });
  assert.equal(again.status, 409);
  assert.equal(again.text, JSON.stringify({ code: 'NOTE_CONFLICT', message: 'Not başka bir cihazda değişti.', note: v2.json }));
  // 2.0 as sent, a number with a fraction part of zero.
  const v3 = await c.call('ali', 'PATCH', notes(`/${n.id}`), undefined,
    { raw: '{"title":"v3","version":2.0}', headers: { 'content-type': 'application/json' } });
  assert.equal(v3.json.version, 3);
  const over = await patch('ali', n, { title: 'v4', version: null });
  assert.deepEqual([over.status, over.json.version, over.json.title], [200, 4, 'v4']);

  // An empty body raises the version and moves updatedAt, nothing else.
  await new Promise((r) => setTimeout(r, 5));
  const empty = await patch('ali', n, {});
  assert.equal(empty.status, 200);
  assert.equal(empty.json.version, 5);
  assert.ok(empty.json.updatedAt > over.json.updatedAt);
  assert.deepEqual({ ...empty.json, version: 4, updatedAt: over.json.updatedAt }, over.json);

  // null: pinned false, visibility kept; a null title or body is the field's validation error and
  // writes nothing.
  const nulls = await patch('ali', n, { pinned: null, visibility: null });
  assert.deepEqual([nulls.json.pinned, nulls.json.visibility, nulls.json.version], [false, 'TEAM', 6]);
  for (const [body, field] of [[{ title: null, body: 'x' }, 'title'], [{ body: null }, 'body']]) {
    const r = await patch('ali', n, body);
    assert.deepEqual([r.status, r.json], [400, validation(field)]);
  }
  // Refusals come before it: a stale version, then the null.
  assert.equal((await patch('ali', n, { title: null, version: 1 })).status, 409);
  const stored = c.server.sql(`SELECT version || '|' || body FROM "ProjectNote" WHERE id = ${q(n.id)}`).trim();
  assert.equal(stored, '6|');
});

test('a stored version below 1 counts as 1', async () => {
  const n = await create('ali', {});
  c.server.sql(`UPDATE "ProjectNote" SET version = -4 WHERE id = ${q(n.id)}`);
  const r = await patch('ali', n, { version: 1 });
  assert.equal(r.status, 409);
  assert.equal(r.json.note.version, -4);
  assert.equal((await patch('ali', n, { version: null })).json.version, 2);
});

test('the list: pinned first, then newest, with the page size and the cursor read leniently', async () => {
  const project = seedProject(c.server, c.org, c.users.owner);
  addMember(c.server, project, c.users.ali);
  addMember(c.server, project, c.users.veli);
  const id = () => randomUUID();
  const rows = [
    // [key, author, visibility, pinned, updatedAt]
    ['pinnedOld', 'ali', 'TEAM', true, '2030-01-01 00:00:00'],
    ['pinnedNew', 'veli', 'TEAM', true, '2030-01-01 01:00:00'],
    ['newest', 'ali', 'PRIVATE', false, '2030-01-01 03:00:00'],
    ['justBefore', 'ali', 'TEAM', false, '2030-01-01 02:59:59.999'],
    ['older', 'veli', 'TEAM', false, '2030-01-01 02:00:00'],
    ['hidden', 'veli', 'PRIVATE', false, '2030-01-01 04:00:00'],
  ];
  const ids = {};
  c.server.sql(rows.map(([key, who, vis, pinned, at]) => {
    ids[key] = id();
    return `INSERT INTO "ProjectNote" (id, "projectId", "authorId", title, visibility, pinned, "createdAt", "updatedAt")
            VALUES (${q(ids[key])}, ${q(project.id)}, ${q(c.users[who].id)}, ${q(key)}, ${q(vis)}, ${pinned}, '2029-01-01', ${q(at)});`;
  }).join('\n'));
  const list = async (query = '') => (await c.call('ali', 'GET', notes(query, project))).json.map((n) => n.title);
  assert.deepEqual(await list(), ['pinnedNew', 'pinnedOld', 'newest', 'justBefore', 'older']);
  // Strictly before, compared in UTC; anything that is no RFC 3339 date-time is no bound.
  const before = (v) => `?before=${encodeURIComponent(v)}`;
  assert.deepEqual(await list(before('2030-01-01T05:00:00+02:00')), ['pinnedNew', 'pinnedOld', 'justBefore', 'older']);
  assert.deepEqual(await list(before('2030-01-01T02:00:00.000Z')), ['pinnedNew', 'pinnedOld']);
  for (const ignored of ['2030-01-01', 'dün', '2030-01-01T03:00:00']) {
    assert.equal((await list(before(ignored))).length, 5, ignored);
  }
  assert.deepEqual(await list('?limit=2'), ['pinnedNew', 'pinnedOld']);
  // The answer is compact JSON, strings escaped as JavaScript escapes them.
  c.server.sql(`UPDATE "ProjectNote" SET body = ${q('tırnak " ters \\ satır\n sekme\t \u0001 😀 \u2028 : , { }')} WHERE id = ${q(ids.older)}`);
  const raw = await c.call('ali', 'GET', notes('', project));
  assert.equal(raw.text, JSON.stringify(raw.json));
  assert.equal(raw.json.find((n) => n.id === ids.older).body, 'tırnak " ters \\ satır\n sekme\t \u0001 😀 \u2028 : , { }');

  // Page sizes, on a project of 520 team notes.
  const big = seedProject(c.server, c.org, c.users.owner);
  addMember(c.server, big, c.users.ali);
  c.server.sql(`INSERT INTO "ProjectNote" (id, "projectId", "authorId", visibility, "updatedAt")
              SELECT gen_random_uuid()::text, ${q(big.id)}, ${q(c.users.veli.id)}, 'TEAM', now() - i * interval '1 second'
              FROM generate_series(1, 520) i`);
  const cases = [
    [undefined, 200], ['', 200], ['abc', 200], ['NaN', 200], ['inf', 200], ['0x10', 200], ['0', 1], ['-3', 1],
    [' 7 ', 7], ['2.9', 2], ['+5', 5], ['1e9', 500], ['500', 500],
  ];
  for (const [limit, size] of cases) {
    const query = limit === undefined ? '' : `?limit=${encodeURIComponent(limit)}`;
    const r = await c.call('ali', 'GET', notes(query, big));
    assert.equal(r.json.length, size, `limit ${JSON.stringify(limit)}`);
  }
});

test('the project must be a live project of the organization in the path, with the caller in it', async () => {
  const elsewhere = seedOrganization(c.server, c.users.ali);
  const n = await create('ali', { visibility: 'TEAM' });
  for (const [method, path] of [['GET', ''], ['POST', ''], ['PATCH', `/${n.id}`], ['DELETE', `/${n.id}`]]) {
    const r = await c.call('ali', method, `/organizations/${elsewhere}/projects/${c.p.id}/notes${path}`, method === 'GET' || method === 'DELETE' ? undefined : {});
    assert.equal(r.status, 404, method);
    assert.deepEqual(r.json, PROJECT_NOT_FOUND);
    assert.deepEqual((await c.call('outsider', method, notes(path), method === 'GET' || method === 'DELETE' ? undefined : {})).json, PROJECT_NOT_FOUND);
  }
  const gone = seedProject(c.server, c.org, c.users.owner);
  addMember(c.server, gone, c.users.ali);
  c.server.sql(`UPDATE "Project" SET "deletedAt" = now() WHERE id = ${q(gone.id)}`);
  assert.deepEqual((await c.call('ali', 'GET', notes('', gone))).json, PROJECT_NOT_FOUND);
});

test('the caller is checked before the path, the body and the project', async () => {
  for (const [method, path, raw] of [['POST', notes(), '{broken'], ['PATCH', notes('/x'), '['], ['GET', '/organizations/x/projects/y/notes', undefined]]) {
    const r = await request(c.server, method, path, { raw, headers: { 'content-type': 'application/json' } });
    assert.equal(r.status, 401, method);
    assert.deepEqual(r.json, { code: 'UNAUTHORIZED', message: 'Oturum gerekli.' });
  }
  const bad = await c.call('ali', 'POST', notes(), undefined, { raw: '{"title": }', headers: { 'content-type': 'application/json' } });
  assert.equal(bad.status, 400);
  assert.deepEqual(Object.keys(bad.json), ['message', 'error', 'statusCode']);
});

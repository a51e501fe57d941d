// Release creation: the field checks and their order, the stored channel, resuming a draft and
// the version clash, and what "missing" lists.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { ISO_MS, PROJECT_NOT_FOUND, validation } from './lib/answers.mjs';
import { shuffles } from './lib/shuffles.mjs';
import { draft, random, releaseCast, releases, sha256, storeChunk } from './releases-fixture.mjs';

const c = releaseCast();
const one = (bytes = random(10)) => ({ path: 'Game.exe', size: bytes.length, chunks: [sha256(bytes)] });
const body = (extra = {}) => ({ channel: 'stable', version: randomUUID().slice(0, 8), executable: 'Game.exe', files: [one()], ...extra });
const create = (b, user = 'publisher', base = c.base()) => c.call(user, 'POST', `${base}/releases`, b);

test('field checks come first and name the first failing field', async () => {
  const cases = [
    [{ channel: ' x' }, 'channel'],
    [{ channel: 'a'.repeat(25) }, 'channel'],
    [{ version: '1 0' }, 'version'],
    [{ notes: 'a'.repeat(4001) }, 'notes'],
    [{ executable: 5 }, 'executable'],
    [{ launchArgs: 'a'.repeat(501) }, 'launchArgs'],
    [{ overlay: 'yes' }, 'overlay'],
    [{ files: {} }, 'files'],
    [{ channel: 5, files: 5 }, 'channel'],
  ];
  for (const [extra, field] of cases) {
    const res = await create(body(extra));
    assert.deepEqual([res.status, res.json], [400, validation(field)], JSON.stringify(extra));
  }
  // before the project is looked at
  const elsewhere = await create(body({ version: '' }), 'publisher', `/organizations/${c.org}/projects/${randomUUID()}`);
  assert.deepEqual(elsewhere.json, validation('version'));
  assert.deepEqual((await create(body(), 'outsider')).json, PROJECT_NOT_FOUND);
  assert.equal((await create(body(), 'reader')).status, 403);
  // 4,000 counted characters, an emoji with its selector counting one
  assert.equal((await create(body({ notes: 'a'.repeat(3999) + '😀\uFE0F' }))).status, 201);
});

test('U+0000 anywhere in the file list refuses the list, in the order of the members', async () => {
  const cases = [
    [{ files: [{ path: 'Game.exe\u0000', size: 0, chunks: [] }] }, 'files'],
    [{ files: [{ path: 'Game.exe', size: 0, chunks: [], 'x\u0000': 1 }] }, 'files'],
    [{ files: [one(), [{ deep: ['\u0000'] }]] }, 'files'],
    // before the field checks, and ahead of a later member that holds one too
    [{ version: '1 0', files: [{ 'n\u0000': 1 }], notes: '\u0000' }, 'files'],
    [{ executable: 'G\u0000.exe', files: [{ path: '\u0000' }] }, 'executable'],
  ];
  for (const [extra, field] of cases) {
    const res = await create(body(extra));
    assert.deepEqual([res.status, res.json], [400, validation(field)], JSON.stringify(extra));
  }
});

test('a new draft, its stored channel and what the store lacks', async () => {
  const present = random(30);
  storeChunk(c, present);
  const absent = random(30);
  const res = await create(body({
    channel: 'Beta  Test ', notes: '   ', overlay: null,
    files: [{ path: 'Game.exe', size: 60, chunks: [sha256(present), sha256(absent)], lengths: [30, 30] }, { path: 'e', size: 0, chunks: [] }],
  }));
  assert.equal(res.status, 201, res.text);
  assert.deepEqual(Object.keys(res.json), ['release', 'missing', 'resumed']);
  const r = res.json.release;
  assert.deepEqual(Object.keys(r), ['id', 'projectId', 'channel', 'version', 'notes', 'status', 'executable', 'launchArgs', 'platform',
    'overlay', 'fileCount', 'chunkCount', 'createdById', 'createdAt', 'updatedAt', 'publishedAt', 'archivedAt', 'liveAt',
    'createdBy', 'totalSize', 'installCount']);
  assert.deepEqual([r.channel, r.notes, r.overlay, r.status, r.fileCount, r.chunkCount, r.totalSize, r.installCount],
                   ['Beta Test', null, true, 'DRAFT', 2, 2, 60, 0]);
  assert.match(r.createdAt, ISO_MS);
  assert.deepEqual([r.publishedAt, r.liveAt], [null, null]);
  assert.deepEqual(res.json.missing, [sha256(absent)]);
  assert.equal(c.sql(`SELECT size FROM "ReleaseChunk" WHERE hash = '${sha256(absent)}'`), '30');
});

test('the same request resumes the creator\'s draft; anything else with that version clashes', async () => {
  const b = body({ channel: 'Beta  Test' });
  const first = await create(b);
  const again = await create(b);
  assert.deepEqual([again.status, again.json.resumed, again.json.release.id], [201, true, first.json.release.id]);
  assert.deepEqual(again.json.missing, first.json.missing);
  const clash = { code: 'RELEASE_VERSION_EXISTS', message: `Beta Test kategorisinde ${b.version} sürümü zaten var. Yeni bir sürüm numarası ver.`, field: 'version' };
  assert.deepEqual((await create({ ...b, files: [one()] })).json, clash, 'another chunk list');
  c.sql(`UPDATE "ProjectMember" SET permissions = ARRAY['release.publish'] WHERE "userId" = '${c.users.reader.id}'`);
  assert.deepEqual((await create(b, 'reader')).json, clash, 'another user');
  const other = await create({ ...b, channel: 'other' });
  assert.deepEqual([other.status, other.json.resumed], [201, false]);
  const { release } = await draft(c, [random(5)]);
  assert.notEqual(release.id, first.json.release.id);
});

test('releases sharing chunks in crossing orders are created at once, each with its own list', async () => {
  // Half the chunks have rows already (a creation renews them), half are new to the store.
  const buffers = Array.from({ length: 12 }, () => random(30));
  await draft(c, buffers.slice(0, 6));
  const byHash = new Map(buffers.map((b) => [sha256(b), b]));
  const lists = shuffles([...byHash.keys()], 30);
  const made = await Promise.all(lists.map((hashes) => draft(c, hashes.map((h) => byHash.get(h)))));
  for (const [i, { release, hashes, missing }] of made.entries()) {
    // the store's missing chunks and the refs come back in the list's own order
    assert.deepEqual(missing, hashes);
    const asked = await c.call('publisher', 'POST', releases(c, `/${release.id}/missing`), {});
    assert.deepEqual(asked.json, { missing: hashes, total: 12 });
  }
  assert.doesNotMatch(c.server.output(), /deadlock detected/);
  assert.equal(c.sql(`SELECT count(*) FROM "ReleaseChunk" WHERE hash = ANY(ARRAY[${lists[0].map((h) => `'${h}'`).join(',')}])`), '12');
});

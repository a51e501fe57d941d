// Chunk download: who may fetch a chunk, the byte ranges of one 10-byte chunk, and the access
// check remembered for 300 s.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { chunkFile, draft, rawExchange, releaseCast, releases, sha256, storeChunk } from './releases-fixture.mjs';
import { q } from './lib/sql.mjs';

const c = releaseCast();
const TEN = Buffer.from('0123456789');

const get = (user, hash, headers = {}) => {
  const lines = [`GET ${releases(c, `/chunks/${hash}`)} HTTP/1.1`, 'Host: x', 'Connection: close', `Authorization: Bearer ${c.users[user].token}`];
  for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
  return rawExchange(c.server, Buffer.from(lines.join('\r\n') + '\r\n\r\n', 'latin1'));
};
const CHUNK_NOT_FOUND = '{"code":"CHUNK_NOT_FOUND","message":"Parça bulunamadı."}';
const header = (res, name) => res.head.split('\r\n').find((l) => l.toLowerCase().startsWith(name + ':'))?.slice(name.length + 1).trim();

let published;
let own;
test.before(async () => {
  await c.ready;
  const hash = storeChunk(c, TEN);
  published = await draft(c, [TEN]);
  assert.equal((await c.call('publisher', 'POST', releases(c, `/${published.release.id}/publish`))).status, 201);
  const mine = Buffer.from('only in a draft');
  storeChunk(c, mine);
  own = await draft(c, [mine]);
  assert.equal(hash, published.hashes[0]);
});

test('ranges of a 10-byte chunk', async () => {
  const hash = published.hashes[0];
  const cases = [
    [undefined, 200, null, '0123456789'],
    ['', 200, null, '0123456789'],
    ['bytes=0-0', 206, 'bytes 0-0/10', '0'],
    ['bytes=5-', 206, 'bytes 5-9/10', '56789'],
    ['bytes=-3', 206, 'bytes 7-9/10', '789'],
    ['bytes=-20', 206, 'bytes 0-9/10', '0123456789'],
    ['bytes=2-100', 206, 'bytes 2-9/10', '23456789'],
    ['  bytes=0-1 ', 206, 'bytes 0-1/10', '01'],
    ['bytes=-0', 416, 'bytes */10', ''],
    ['bytes=-', 416, 'bytes */10', ''],
    ['bytes=10-', 416, 'bytes */10', ''],
    ['bytes=7-3', 416, 'bytes */10', ''],
    ['bytes=0-1,4-5', 416, 'bytes */10', ''],
    ['items=0-1', 416, 'bytes */10', ''],
    ['bytes=99999999999999999999999-', 416, 'bytes */10', ''],
    ['bytes=0-\xe9', 200, null, '0123456789'],
  ];
  for (const [range, status, contentRange, body] of cases) {
    const res = await get('reader', hash, range === undefined ? {} : { Range: range });
    assert.equal(res.status, status, `range ${range}`);
    assert.equal(header(res, 'content-range'), contentRange ?? undefined, `range ${range}`);
    assert.equal(res.body, body, `range ${range}`);
    if (status !== 416) assert.equal(header(res, 'content-length'), String(body.length));
    assert.equal(header(res, 'cache-control'), 'private, max-age=31536000, immutable');
    assert.equal(header(res, 'accept-ranges'), 'bytes');
  }
});

test('who may fetch a chunk', async () => {
  const cases = [
    ['a malformed hash', 'reader', published.hashes[0].toUpperCase(), 404],
    ['63 characters', 'reader', published.hashes[0].slice(1), 404],
    ['a chunk of another user\'s draft', 'reader', own.hashes[0], 404],
    ['a chunk of the caller\'s own draft', 'publisher', own.hashes[0], 200],
    ['no download right', 'blind', published.hashes[0], 403],
    ['not a member', 'outsider', published.hashes[0], 404],
    ['a chunk no release needs', 'reader', sha256(Buffer.from('nobody')), 404],
  ];
  for (const [name, user, hash, status] of cases) {
    const res = await get(user, hash);
    assert.equal(res.status, status, name);
    if (status === 404 && user === 'reader') {
      // A JSON error like every other refusal, so that a generated client reads it as one.
      assert.deepEqual([res.body, header(res, 'content-type')], [CHUNK_NOT_FOUND, 'application/json'], name);
    }
  }
  const unknown = await c.call('reader', 'GET', releases(c, `/chunks/${sha256(Buffer.from('nobody'))}`));
  assert.deepEqual([unknown.status, unknown.text], [404, CHUNK_NOT_FOUND]);
  assert.deepEqual(JSON.parse((await get('blind', published.hashes[0])).body),
                   { code: 'PERMISSION_DENIED', message: 'Sürüm indirme yetkin yok.' });
});

test('a granted check holds for 300 s for that user and chunk only', async () => {
  const second = Buffer.from('second chunk');
  storeChunk(c, second);
  const other = await draft(c, [second]);
  await c.call('publisher', 'POST', releases(c, `/${other.release.id}/publish`));
  const hash = published.hashes[0];
  assert.equal((await get('reader', hash)).status, 200);
  c.sql(`UPDATE "ProjectMember" SET "deniedPermissions" = ARRAY['release.download'] WHERE "userId" = ${q(c.users.reader.id)}`);
  try {
    const cached = await get('reader', hash, { Range: 'bytes=1-2' });
    assert.deepEqual([cached.status, cached.body], [206, '12']);
    assert.equal((await get('reader', other.hashes[0])).status, 403, 'another chunk is checked again');
    // the file must still be there
    rmSync(chunkFile(c, other.hashes[0]));
    const gone = await get('publisher', other.hashes[0]);
    assert.deepEqual([gone.status, gone.body], [404, CHUNK_NOT_FOUND]);
  } finally {
    c.sql(`UPDATE "ProjectMember" SET "deniedPermissions" = ARRAY[]::text[] WHERE "userId" = ${q(c.users.reader.id)}`);
  }
});

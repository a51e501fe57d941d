// Chunk upload: the order of its checks (none of them reads the body), the 4 MiB limit at its
// edge both declared and streamed, the digest check, "existed" without a body, and no file left
// behind by a refusal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { CHUNK, chunkFile, chunked, draft, random, rawExchange, releaseCast, sha256, tmpFiles, uploadHead } from './releases-fixture.mjs';

const c = releaseCast();
const OCTETS = 'application/octet-stream';
const err = (code, message) => ({ code, message });
const HASH = err('CHUNK_HASH', 'Parça özeti geçersiz.');
const TYPE = err('CHUNK_CONTENT_TYPE', 'Parça ham ikili veri olarak gönderilmeli.');
const LARGE = err('CHUNK_TOO_LARGE', 'Parça 4 MB sınırını aşıyor.');

test('checks before the database answer in order, for a project that does not exist', async () => {
  const nowhere = { ...c, base: () => `/organizations/${randomUUID()}/projects/${randomUUID()}` };
  const good = sha256(Buffer.from('x'));
  const cases = [
    ['no token beats a bad hash', null, good.toUpperCase(), { 'Content-Type': OCTETS }, 401, null],
    ['upper-case hash', 'publisher', good.toUpperCase(), { 'Content-Type': OCTETS }, 400, HASH],
    ['63 characters', 'publisher', good.slice(1), { 'Content-Type': OCTETS }, 400, HASH],
    ['missing type', 'publisher', good, {}, 400, TYPE],
    ['capitalised type', 'publisher', good, { 'Content-Type': 'Application/Octet-Stream' }, 400, TYPE],
    ['JSON type', 'publisher', good, { 'Content-Type': 'application/json' }, 400, TYPE],
    ['declared 4,194,305', 'publisher', good, { 'Content-Type': OCTETS, 'Content-Length': CHUNK + 1 }, 413, LARGE],
    // a length that is not decimal digits cannot frame an HTTP/1.1 body: the server refuses the
    // request as malformed before any route sees it
    ['declared 0x400001', 'publisher', good, { 'Content-Type': OCTETS, 'Content-Length': '0x400001' }, 400, null],
    // past the cheap checks: the project is looked at
    ['declared 4,194,304', 'publisher', good, { 'Content-Type': `${OCTETS}; x=1`, 'Content-Length': CHUNK }, 404, null],
  ];
  for (const [name, user, hash, headers, status, body] of cases) {
    const lines = uploadHead(nowhere, user, randomUUID(), hash, { Expect: '100-continue', ...headers });
    const res = await rawExchange(c.server, lines);
    assert.equal(res.status, status, name);
    assert.ok(!res.raw.includes('100 Continue'), `${name}: no 100 before a refusal`);
    if (body) assert.deepEqual(JSON.parse(res.body), body, name);
  }
});

test('the body streams in: 4 MiB stored, one byte more refused mid-stream, a wrong digest refused', async () => {
  const exact = random(CHUNK);
  const over = random(CHUNK + 1);
  const small = random(5000);
  const mixed = random(CHUNK - 12345);
  const { release, hashes } = await draft(c, [exact, over.subarray(0, CHUNK), small, mixed]);
  const put = (hash, parts, headers = {}) =>
    rawExchange(c.server, uploadHead(c, 'publisher', release.id, hash, { 'Content-Type': OCTETS, ...headers }), parts);

  // exactly 4 MiB, announced and sent in pieces
  const stored = await put(hashes[0], [exact.subarray(0, 1 << 20), exact.subarray(1 << 20)], { 'Content-Length': CHUNK });
  assert.equal(stored.status, 200, stored.body);
  assert.deepEqual(JSON.parse(stored.body), { ok: true, hash: hashes[0], size: CHUNK });
  assert.ok(readFileSync(chunkFile(c, hashes[0])).equals(exact));

  // small pieces between large ones, each arriving on its own: stored in order
  const cuts = [0, 3000, 3000 + (300 << 10), 3007 + (300 << 10), 3012 + (300 << 10) + (1 << 20), mixed.length];
  const pieces = cuts.slice(1).map((end, i) => mixed.subarray(cuts[i], end));
  const inOrder = await rawExchange(c.server, uploadHead(c, 'publisher', release.id, hashes[3],
    { 'Content-Type': OCTETS, 'Content-Length': mixed.length }), pieces, { gap: 30 });
  assert.equal(inOrder.status, 200, inOrder.body);
  assert.ok(readFileSync(chunkFile(c, hashes[3])).equals(mixed));

  // one byte over, without a length: refused when the limit is crossed, nothing kept
  const refused = await put(hashes[1], [chunked([over.subarray(0, 3 << 20), over.subarray(3 << 20)])], { 'Transfer-Encoding': 'chunked' });
  assert.equal(refused.status, 413);
  assert.deepEqual(JSON.parse(refused.body), LARGE);
  assert.equal(existsSync(chunkFile(c, hashes[1])), false);

  // flipped bytes
  const flipped = Buffer.from(small);
  flipped[100] ^= 0xff;
  const mismatch = await put(hashes[2], [flipped], { 'Content-Length': flipped.length });
  assert.equal(mismatch.status, 422);
  assert.deepEqual(JSON.parse(mismatch.body), err('CHUNK_HASH_MISMATCH', 'Parça içeriği beklenen özetle uyuşmuyor.'));
  assert.equal(existsSync(chunkFile(c, hashes[2])), false);

  // an empty body for a chunk not stored yet
  const empty = await put(hashes[2], [], { 'Content-Length': 0 });
  assert.deepEqual([empty.status, JSON.parse(empty.body)], [400, err('CHUNK_EMPTY', 'Boş parça gönderilemez.')]);
  assert.deepEqual(tmpFiles(c), [], 'no temporary file of a refused upload stays');

  // a stored chunk is "existed" at once, even with an empty body, and the body is not waited for
  const again = await put(hashes[0], [], { 'Content-Length': 0 });
  assert.deepEqual(JSON.parse(again.body), { ok: true, hash: hashes[0], existed: true });
  const announced = await put(hashes[0], [], { 'Content-Length': CHUNK, Expect: '100-continue' });
  assert.equal(announced.status, 200);
  assert.ok(!announced.raw.includes('100 Continue'));
});

test('refusals from the database: not in the manifest, a published release, rights', async () => {
  const bytes = random(100);
  const { release, hashes } = await draft(c, [bytes]);
  const put = (user, hash, releaseId = release.id) =>
    rawExchange(c.server, uploadHead(c, user, releaseId, hash, { 'Content-Type': OCTETS, 'Content-Length': bytes.length }), [bytes]);
  const stranger = sha256(random(10));
  const cases = [
    ['reader', hashes[0], release.id, 403, 'PERMISSION_DENIED'],
    ['outsider', hashes[0], release.id, 404, 'PROJECT_NOT_FOUND'],
    ['publisher', hashes[0], randomUUID(), 404, 'RELEASE_NOT_FOUND'],
    ['publisher', stranger, release.id, 404, 'CHUNK_NOT_IN_MANIFEST'],
  ];
  for (const [user, hash, releaseId, status, code] of cases) {
    const res = await put(user, hash, releaseId);
    assert.deepEqual([res.status, JSON.parse(res.body).code], [status, code], `${user} ${code}`);
  }
  assert.equal((await put('publisher', hashes[0])).status, 200);
  const published = await c.call('publisher', 'POST', `${c.base()}/releases/${release.id}/publish`);
  assert.equal(published.status, 201);
  const late = await put('publisher', hashes[0]);
  assert.deepEqual([late.status, JSON.parse(late.body)], [409, err('RELEASE_NOT_DRAFT', 'Yayınlanmış sürüme parça eklenemez.')]);
});

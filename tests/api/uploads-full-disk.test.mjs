// A full disk: the uploads and the release store lie on a small file system of their own (a tmpfs
// mounted in the server's private mount namespace, seen from here through /proc/PID/root). An
// upload or a chunk that does not fit is answered 500 and leaves no partial file behind; once
// space is freed, the same upload and the same chunk are stored.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statfsSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { CHUNK, draft, random, rawExchange, releaseCast, sha256, uploadHead } from './releases-fixture.mjs';

const small = mkdtempSync(join(tmpdir(), 'kovra-full-disk-'));
const c = releaseCast({
  env: { KOVRA_UPLOAD_DIR: join(small, 'uploads'), KOVRA_RELEASE_DIR: join(small, 'releases') },
  launcher: ['unshare', '-m', 'sh', '-c', `mount -t tmpfs -o size=16m kovra-full-disk '${small}' && exec "$0"`],
});
after(() => rmSync(small, { recursive: true, force: true }));
const INTERNAL = { statusCode: 500, message: 'Internal server error' };
const OCTETS = 'application/octet-stream';

// The small file system as the server sees it.
const disk = (...parts) => join(`/proc/${c.server.child.pid}/root`, small, ...parts);
const list = (...parts) => {
  try {
    return readdirSync(disk(...parts)).sort();
  } catch {
    return [];
  }
};
// Fills the file system with one file until `left` bytes stay free (tmpfs counts whole pages).
function fill(left) {
  const { bavail, bsize } = statfsSync(disk());
  writeFileSync(disk('filler'), Buffer.alloc(bavail * bsize - left));
  assert.equal(statfsSync(disk()).bavail * bsize, left);
}
const unfill = () => rmSync(disk('filler'));

test('an upload that does not fit leaves nothing, and is stored once space is freed', async () => {
  const PAGE = statfsSync(disk()).bsize;
  const cases = [
    ['the file does not fit', 2 << 20, 1 << 20],
    // the stored file takes the last free pages, so its metadata cannot be written
    ['its metadata does not fit', 64 * PAGE, 64 * PAGE],
  ];
  for (const [name, size, left] of cases) {
    const bytes = random(size);
    const body = { name: 'yedek.bin', data: `data:;base64,${bytes.toString('base64')}` };
    fill(left);
    const failed = await c.call('publisher', 'POST', '/uploads', body);
    assert.equal(failed.status, 500, name);
    assert.deepEqual(failed.json, INTERNAL, name);
    assert.deepEqual(list('uploads'), [], `${name}: no partial file`);
    unfill();

    const stored = await c.call('publisher', 'POST', '/uploads', body);
    assert.equal(stored.status, 201, `${name}: ${stored.text}`);
    const file = stored.json.url.slice('/uploads/'.length);
    assert.deepEqual(list('uploads'), [file, `${file}.json`], name);
    assert.ok(readFileSync(disk('uploads', file)).equals(bytes), name);
    for (const entry of list('uploads')) rmSync(disk('uploads', entry));
  }
});

test('a chunk that does not fit leaves nothing, and is stored once space is freed', async () => {
  const bytes = random(CHUNK);
  const { release, hashes } = await draft(c, [bytes]);
  const put = () => rawExchange(c.server, uploadHead(c, 'publisher', release.id, hashes[0],
    { 'Content-Type': OCTETS, 'Content-Length': CHUNK }), [bytes]);

  // The chunk fails within its last 256 KiB, so that the server, which stops reading there,
  // still takes in the rest of the body and the client reads the answer before the close.
  fill(CHUNK - (256 << 10));
  const failed = await put();
  assert.equal(failed.status, 500, failed.body);
  assert.deepEqual(JSON.parse(failed.body), INTERNAL);
  assert.deepEqual(list('releases', 'tmp'), [], 'no partial chunk');
  assert.deepEqual(list('releases', 'chunks', hashes[0].slice(0, 2), hashes[0].slice(2, 4)), []);
  unfill();

  const stored = await put();
  assert.equal(stored.status, 200, stored.body);
  assert.deepEqual(JSON.parse(stored.body), { ok: true, hash: hashes[0], size: CHUNK });
  assert.deepEqual(list('releases', 'tmp'), []);
  assert.equal(sha256(readFileSync(disk('releases', 'chunks', hashes[0].slice(0, 2), hashes[0].slice(2, 4), hashes[0]))), hashes[0]);
});

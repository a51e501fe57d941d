// A release from a real build folder: created with the manifest that split and sha256sum give,
// its missing chunks uploaded with curl (Expect: 100-continue), published, then fetched by a
// member in ranges (curl) and in pieces (aria2c -x8) and rebuilt byte for byte.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { CHUNK, curl, cutBuild, random, releaseCast, releases, writeBuild } from './releases-fixture.mjs';

const c = releaseCast();

test('a build goes up through curl, is published and comes down identical', async () => {
  const shared = random(1000);
  const build = {
    'Game.exe': Buffer.concat([random(CHUNK), random(CHUNK), random(12345)]),
    'data/level.pak': Buffer.concat([random(CHUNK), shared]),
    'data/empty.cfg': Buffer.alloc(0),
    'data/copy.bin': shared,
  };
  const dir = writeBuild(build);
  const paths = Object.keys(build);
  const cut = cutBuild(dir, paths);
  try {
    const created = await c.call('publisher', 'POST', releases(c), {
      channel: 'stable', version: '1.0.0', executable: 'Game.exe', files: cut.files,
    });
    assert.equal(created.status, 201, created.text + c.server.output().slice(-1500));
    const { release, missing, resumed } = created.json;
    assert.equal(resumed, false);
    assert.equal(release.status, 'DRAFT');
    assert.equal(release.totalSize, paths.reduce((n, p) => n + build[p].length, 0));
    assert.equal(release.fileCount, 4);
    assert.equal(release.chunkCount, 5); // copy.bin is level.pak's last chunk
    assert.deepEqual(missing, [...new Set(cut.files.flatMap((f) => f.chunks))]);

    // Uploads: each chunk is stored, and the 100 comes after the checks: curl waits up to 30 s for
    // it before it would send the body anyway, so an upload well under that got its 100.
    for (const hash of missing) {
      const up = curl(c.users.publisher, [
        '-X', 'PUT', '-T', cut.chunkFiles[hash], '-H', 'content-type: application/octet-stream',
        '-H', 'Expect: 100-continue', '--expect100-timeout', '30', c.server.url(releases(c, `/${release.id}/chunks/${hash}`)),
      ]);
      assert.equal(up.status, 200, up.body);
      assert.deepEqual(JSON.parse(up.body), { ok: true, hash, size: readFileSync(cut.chunkFiles[hash]).length });
      assert.ok(up.time < 10, `upload took ${up.time} s`);
    }
    const again = await c.call('publisher', 'POST', releases(c, `/${release.id}/missing`), {});
    assert.deepEqual(again.json, { missing: [], total: 5 });
    const published = await c.call('publisher', 'POST', releases(c, `/${release.id}/publish`));
    assert.equal(published.status, 201, published.text);
    assert.equal(published.json.status, 'PUBLISHED');
    assert.notEqual(published.json.liveAt, null);

    // A member rebuilds every file from the manifest: chunks by two ranges each through curl,
    // the first file's first chunk also in eight pieces through aria2c.
    const manifest = await c.call('reader', 'GET', releases(c, `/${release.id}/manifest`));
    assert.equal(manifest.status, 200);
    const out = mkdtempSync(join(tmpdir(), 'kovra-rebuilt-'));
    try {
      for (const file of manifest.json.files) {
        const parts = [];
        for (const hash of file.chunks) {
          const url = c.server.url(releases(c, `/chunks/${hash}`));
          const target = join(out, hash);
          curl(c.users.reader, ['-r', '0-99999', '-o', target + '.a', url]);
          curl(c.users.reader, ['-r', '100000-', '-o', target + '.b', url]);
          parts.push(readFileSync(target + '.a'), readFileSync(target + '.b'));
        }
        writeFileSync(join(out, 'rebuilt'), Buffer.concat(parts));
        execFileSync('cmp', [join(out, 'rebuilt'), join(dir, file.path)]);
      }
      const first = manifest.json.files.find((f) => f.path === 'Game.exe').chunks[0];
      execFileSync('aria2c', [
        '-q', '-x8', '-s8', '-k1M', '--allow-overwrite=true', `--header=authorization: Bearer ${c.users.reader.token}`,
        '-d', out, '-o', 'aria', c.server.url(releases(c, `/chunks/${first}`)),
      ]);
      execFileSync('cmp', [join(out, 'aria'), cut.chunkFiles[first]]);
    } finally {
      rmSync(out, { recursive: true, force: true });
    }
  } finally {
    cut.cleanup();
    rmSync(dir, { recursive: true, force: true });
  }
});

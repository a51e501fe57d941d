// The update feed: the name rule, the folder lookup over one or two update folders, the feed
// file answered whole, the ranges of the other files (they differ from the uploads' on blanks,
// lists and empty files), and GET /updates/stop, which serves a file and stops nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { request, startServer } from './lib/harness.mjs';
import { curl, ownHeaders } from './lib/curl.mjs';
import { serverPerFile } from './lib/suite.mjs';

const server = serverPerFile();
const put = (path, content, root = server.env.KOVRA_UPDATE_DIR) => {
  const file = join(root, path);
  mkdirSync(join(file, '..'), { recursive: true });
  writeFileSync(file, content);
};
const BAD_NAME = { code: 'INVALID_FILE', message: 'Dosya adı geçersiz.' };
const BAD_CHANNEL = { code: 'INVALID_FILE', message: 'Kanal veya dosya adı geçersiz.' };
const NOT_FOUND = { code: 'NOT_FOUND', message: 'Dosya bulunamadı.' };
const NO_UPDATE = { code: 'NO_UPDATE', message: 'Yayınlanmış sürüm yok.' };

test('names that break the rule, unknown channels and missing files', async () => {
  assert.deepEqual((await request(server, 'GET', '/updates/latest.yml')).json, NO_UPDATE);
  put('client/sub/x', '');
  put('.hidden', 'x');
  const cases = [
    ['/updates/.hidden', 400, BAD_NAME],
    ['/updates/a%2Fb', 400, BAD_NAME],
    ['/updates/a%20b', 400, BAD_NAME],
    ['/updates/Client/latest.yml', 400, BAD_CHANNEL],
    ['/updates/client/.env', 400, BAD_CHANNEL],
    ['/updates/server/a%2Fb', 400, BAD_CHANNEL],
    ['/updates/missing.bin', 404, NOT_FOUND],
    ['/updates/client/sub', 404, NOT_FOUND],
    ['/updates/stop', 404, NOT_FOUND],
  ];
  for (const [path, status, body] of cases) {
    const r = await request(server, 'GET', path);
    assert.equal(r.status, status, path);
    assert.deepEqual(r.json, body, path);
  }
});

test('the top-level feed file is always whole; the channels\' feed files take ranges', async () => {
  const feed = 'version: 1.0.9\nfiles:\n  - url: Setup.exe\n';
  put('latest.yml', feed);
  put('server/latest.yml', feed);
  const top = curl(server.url('/updates/latest.yml'), { range: 'bytes=0-3' });
  assert.equal(top.status, 200);
  // (the HTTP layer writes content-length after the handler's other headers)
  assert.deepEqual(ownHeaders(top).filter(([n]) => n !== 'content-length'), [
    ['content-type', 'text/yaml; charset=utf-8'],
    ['cache-control', 'no-store'],
  ]);
  assert.equal(top.header('content-length'), String(feed.length));
  assert.equal(top.body.toString(), feed);

  const channel = curl(server.url('/updates/server/latest.yml?t=1'), { range: 'bytes=0-6' });
  assert.equal(channel.status, 206);
  assert.deepEqual(ownHeaders(channel), [
    ['content-type', 'text/yaml; charset=utf-8'],
    ['accept-ranges', 'bytes'],
    ['cache-control', 'no-store'],
    ['content-range', `bytes 0-6/${feed.length}`],
    ['content-length', '7'],
  ]);
  assert.equal(channel.body.toString(), 'version');

  put('client/Paket.YML', 'x');
  put('Kur-1.0.9_x64.exe', 'MZ');
  assert.equal(curl(server.url('/updates/client/Paket.YML')).header('content-type'), 'application/octet-stream');
  const top2 = curl(server.url('/updates/Kur-1.0.9_x64.exe'));
  assert.deepEqual([top2.status, top2.header('content-type'), top2.body.toString()], [200, 'application/octet-stream', 'MZ']);
});

test('ranges of a feed file', async () => {
  const bytes = Buffer.from(Array.from({ length: 500 }, (_, i) => i % 251));
  put('client/Setup.exe', bytes);
  const cases = [
    // [range, status, content-range, first byte, length]
    [undefined, 200, undefined, 0, 500],
    ['bytes=0-', 206, 'bytes 0-499/500', 0, 500],
    ['bytes=-100', 206, 'bytes 400-499/500', 400, 100],
    ['bytes=400-900', 206, 'bytes 400-499/500', 400, 100],
    [`bytes=10-${'9'.repeat(400)}`, 206, 'bytes 10-499/500', 10, 490],
    ['bytes=-600', 206, 'bytes 0-499/500', 0, 500],
    ['bytes=500-', 416, 'bytes */500'],
    ['bytes=5-3', 416, 'bytes */500'],
    ['bytes=-', 416, 'bytes */500'],
    ['bytes=-0', 416, 'bytes */500'],
    [`bytes=${'9'.repeat(400)}-`, 416, 'bytes */500'],
    ['bytes=0-1,5-6', 200, undefined, 0, 500],
    ['bytes= 0-1', 200, undefined, 0, 500],
    ['Bytes=0-1', 200, undefined, 0, 500],
    ['bytes=0-1é', 200, undefined, 0, 500],
  ];
  for (const [range, status, contentRange, from, length] of cases) {
    const r = curl(server.url('/updates/client/Setup.exe'), { range });
    assert.equal(r.status, status, range);
    assert.equal(r.header('content-range'), contentRange, range);
    assert.equal(r.header('cache-control'), 'no-store', range);
    if (status === 416) {
      assert.equal(r.body.length, 0, range);
    } else {
      assert.equal(r.header('content-length'), String(length), range);
      assert.ok(r.body.equals(bytes.subarray(from, from + length)), range);
    }
  }

  put('client/empty.bin', '');
  const whole = curl(server.url('/updates/client/empty.bin'));
  assert.deepEqual([whole.status, whole.header('content-length')], [200, '0']);
  for (const range of ['bytes=0-', 'bytes=-5']) {
    const r = curl(server.url('/updates/client/empty.bin'), { range });
    assert.deepEqual([r.status, r.header('content-range')], [416, 'bytes */0'], range);
  }
});

test('GET /updates/stop serves the file named stop and stops nothing', async () => {
  put('stop', 'not a command');
  const r = curl(server.url('/updates/stop'));
  assert.deepEqual([r.status, r.body.toString(), r.header('content-type')], [200, 'not a command', 'application/octet-stream']);
  // A stop request ends the server from a timer 150 ms after its answer: that timer is given its time.
  await new Promise((resolve) => setTimeout(resolve, 400));
  assert.equal(server.child.exitCode, null);
  assert.equal((await request(server, 'GET', '/health')).status, 200);
});

test('without KOVRA_UPDATE_DIR the ProgramData folder comes first, then the working folder', async () => {
  const programData = mkdtempSync(join(tmpdir(), 'kovra-programdata-'));
  const work = mkdtempSync(join(tmpdir(), 'kovra-cwd-'));
  const shared = join(programData, 'Kovra', 'updates');
  const local = join(work, '.kovra-data', 'updates');
  put('both.bin', 'shared', shared);
  put('both.bin', 'local', local);
  put('client/only-local.bin', 'local only', local);
  put('latest.yml', 'version: 2.0.0\n', local);
  const own = await startServer({ env: { KOVRA_UPDATE_DIR: undefined, ProgramData: programData }, cwd: work });
  try {
    assert.equal(curl(own.url('/updates/both.bin')).body.toString(), 'shared');
    assert.equal(curl(own.url('/updates/client/only-local.bin')).body.toString(), 'local only');
    assert.equal(curl(own.url('/updates/latest.yml')).body.toString(), 'version: 2.0.0\n');
    assert.equal((await request(own, 'GET', '/updates/none.bin')).status, 404);
  } finally {
    await own.stop();
    rmSync(programData, { recursive: true, force: true });
    rmSync(work, { recursive: true, force: true });
  }
});

// The settings-file watcher of a running server: an edit is applied within one pause and logged
// once; a save without changes, two edits in one pause, a file deleted with its last good copy,
// and a file that cannot be read (the damaged ones: settings-file.test.mjs). The cases wait for
// the watcher's 10 s pauses, so they run side by side, one server each.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync, readFileSync, existsSync, statSync } from 'node:fs';
import { once } from 'node:events';
import { join } from 'node:path';
import { run, startServer, startSibling, request } from './lib/harness.mjs';
import { sleep } from './lib/stream.mjs';

const CHANGED = 'kovra-server.ini değişti; yeni ayarlar uygulandı';
const UNREADABLE = 'kovra-server.ini okunamadı; geçerli ayarlar korunuyor';
const ini = (name) => `[server]\nname = ${name}\n[identity]\nid = ilk-kimlik\nkey = ilk-anahtar\n`;

let server;
before(async () => {
  server = await startServer();
});
after(() => server?.stop());

// A server of its own whose settings file the case edits.
async function watched(body) {
  const s = await startSibling(server, { ini: ini('Baslangic') });
  const file = join(s.dataDir, 'kovra-server.ini');
  const count = (text) => s.output().split(text).length - 1;
  const info = async () => (await request(s, 'GET', '/instance')).json;
  // Waits until the log holds `n` lines with `text` (fails after `ms`); returns at once after it.
  const lines = async (text, n, ms = 60000) => {
    const deadline = Date.now() + ms;
    while (count(text) < n) {
      if (Date.now() > deadline) assert.fail(`${n} x "${text}" not logged within ${ms} ms:\n${s.output()}`);
      await sleep(50);
    }
  };
  // The line is logged just before the swap: the answer of /instance right after it may still be
  // the old one for a moment.
  const swapped = async (name, ms = 30000) => {
    const deadline = Date.now() + ms;
    for (;;) {
      const now = await info();
      if (now.name === name || Date.now() > deadline) return now;
      await sleep(20);
    }
  };
  try {
    await body({ s, file, count, info, lines, swapped });
  } finally {
    await s.stop();
  }
}

describe('the settings-file watcher', { concurrency: true }, () => {
  test('an edit shows in /instance within 20 s and is logged once', async () => {
    await watched(async ({ file, count, info, lines, swapped }) => {
      assert.equal((await info()).name, 'Baslangic');
      const started = Date.now();
      writeFileSync(file, ini('Yeni Ad'));
      await lines(CHANGED, 1, 20000);
      assert.ok(Date.now() - started < 20000);
      assert.equal((await swapped('Yeni Ad')).name, 'Yeni Ad');
      await sleep(11000);
      assert.equal(count(CHANGED), 1);
    });
  });

  test('a save without changes swaps nothing; two edits within one pause are one swap', async () => {
    await watched(async ({ file, count, lines, swapped }) => {
      // The first swap tells when the watcher looks; right after it the pause has just begun.
      writeFileSync(file, ini('Takt'));
      await lines(CHANGED, 1);
      writeFileSync(file, ini('Takt'));
      await sleep(11500);
      assert.equal(count(CHANGED), 1);

      // 1.5 s after the look that found the unchanged save: both edits land in the next pause.
      writeFileSync(file, ini('Birinci'));
      writeFileSync(file, ini('Ikinci'));
      await lines(CHANGED, 2);
      assert.equal((await swapped('Ikinci')).name, 'Ikinci');
      await sleep(10500);
      assert.equal(count(CHANGED), 2);
    });
  });

  test('a file deleted with its last good copy brings the defaults with a new identity, once', async () => {
    await watched(async ({ file, count, info, lines, swapped }) => {
      assert.equal((await info()).id, 'ilk-kimlik');
      rmSync(`${file}.last-good`);
      rmSync(file);
      await lines(CHANGED, 1);
      const now = await swapped('Kovra Server');
      assert.deepEqual([now.name, now.id.length], ['Kovra Server', 24]);
      assert.ok(existsSync(file));
      assert.match(readFileSync(file, 'utf8'), new RegExp(`id = ${now.id}`));
      await sleep(11000);
      assert.equal(count(CHANGED), 1);
      assert.equal((await info()).id, now.id);
    });
  });

  test('a file that is not UTF-8, or a folder in its place, keeps the settings and identity and logs an error', async () => {
    await watched(async ({ s, file, count, info, lines, swapped }) => {
      writeFileSync(file, Buffer.from('[server]\nname = \xff\xfe bozuk\n[identity]\nid = baska\nkey = x\n', 'latin1'));
      await lines(UNREADABLE, 1);
      assert.match(s.output(), /ERROR .*kovra-server\.ini okunamadı/);
      assert.deepEqual([(await info()).name, (await info()).id], ['Baslangic', 'ilk-kimlik']);
      // The pause has just begun: the file turns into a folder before the next look.
      rmSync(file);
      mkdirSync(file);
      await lines(UNREADABLE, 2);
      await sleep(10500);
      assert.equal(count(UNREADABLE), 2);
      assert.equal(count(CHANGED), 0);
      assert.deepEqual([(await info()).name, (await info()).id], ['Baslangic', 'ilk-kimlik']);

      // Readable again: the new values apply.
      rmSync(file, { recursive: true });
      writeFileSync(file, ini('Duzeldi'));
      await lines(CHANGED, 1);
      assert.equal((await swapped('Duzeldi')).name, 'Duzeldi');
    });
  });
});

test('a start on a settings file that cannot be read takes the last good settings, or does not start', async () => {
  const first = await startSibling(server, { ini: ini('Iyi') });
  const dir = first.dataDir;
  const file = join(dir, 'kovra-server.ini');
  const copy = join(dir, 'kovra-server.ini.last-good');
  try {
    assert.equal(statSync(copy).mode & 0o777, 0o600);
    first.child.kill();
    await once(first.child, 'exit');
    const bad = Buffer.from('[server]\nname = \xff bozuk\naccess = public\n', 'latin1');
    writeFileSync(file, bad);

    const second = await startSibling({ ...server, env: first.env, dataDir: dir }, { shared: true });
    try {
      const info = (await request(second, 'GET', '/instance')).json;
      assert.deepEqual([info.name, info.id], ['Iyi', 'ilk-kimlik']);
      await second.logged(`ERROR kovra_server::instance: kovra-server.ini okunamadı, dosyaya dokunulmadı; son iyi okunan ayarlarla (${copy}) başlatılıyor: ${file}`);
    } finally {
      await second.stop();
    }
    assert.deepEqual(readFileSync(file), bad, 'the file is left as it is');

    // Without the copy the server does not start: the defaults would open it to everyone under a
    // new identity.
    rmSync(copy);
    const refused = await run([], first.env, { timeout: 60000 });
    assert.notEqual(refused.code, 0);
    assert.match(refused.stdout + refused.stderr,
      new RegExp(`kovra-server\\.ini okunamadı ve son iyi okunan kopyası \\(${copy.replace(/[.]/g, '\\.')}\\) yok; sunucu başlatılmadı: `));
    assert.deepEqual(readFileSync(file), bad);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

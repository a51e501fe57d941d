// kovra-server.ini left damaged into readable text, as a crash or a full disk leaves it (empty,
// cut short, NUL bytes) or replaced by a text of another kind: neither a start nor the watcher
// takes it for settings. The settings and the identity of the last good reading stay, the file
// and its last good copy stay as they are, and a start without a copy that reads does not
// happen. A file that is gone comes back from the copy. The cases wait for the watcher's 10 s
// pauses, so they run side by side, one server and data folder each.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { once } from 'node:events';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { run, startServer, startSibling, request } from './lib/harness.mjs';
import { sleep } from './lib/stream.mjs';

const CHANGED = 'kovra-server.ini değişti; yeni ayarlar uygulandı';
const UNREADABLE = 'kovra-server.ini okunamadı; geçerli ayarlar korunuyor';
const RESTORED = 'kovra-server.ini yoktu; son iyi okunan kopyasından';

let server;
// The file as the server writes it, for a private server with a name and an identity of its own.
let good;
before(async () => {
  server = await startServer();
  good = () => readFileSync(join(server.dataDir, 'kovra-server.ini'), 'utf8')
    .replace(/^name = .*$/m, 'name = Gizli Sunucu')
    .replace(/^access = .*$/m, 'access = private')
    .replace(/^access_code = .*$/m, 'access_code = bizim-kod')
    .replace(/^id = .*$/m, `id = ${randomBytes(12).toString('hex')}`)
    .replace(/^key = .*$/m, `key = ${randomBytes(24).toString('hex')}`);
});
after(() => server?.stop());

const FORMS = [
  ['an empty file', () => ''],
  ['a file cut at half', (whole) => whole.slice(0, whole.length / 2)],
  ['a file cut inside [identity]', (whole) => whole.slice(0, whole.indexOf('\nid = ') + 18)],
  ['4 KiB of NUL bytes', () => '\0'.repeat(4096)],
  ['a JSON text', () => JSON.stringify({ server: { name: 'Kovra Server', access: 'public' } }, null, 2)],
];

// A server on a whole file of its own; the case gets its folder, the text, and helpers.
async function onGoodFile(body) {
  const whole = good();
  const s = await startSibling(server, { ini: whole });
  const dir = s.dataDir;
  const file = join(dir, 'kovra-server.ini');
  const copy = join(dir, 'kovra-server.ini.last-good');
  const count = (output, text) => output().split(text).length - 1;
  const lines = async (text, n, ms = 60000) => {
    const deadline = Date.now() + ms;
    while (count(s.output, text) < n) {
      if (Date.now() > deadline) assert.fail(`${n} x "${text}" not logged within ${ms} ms:\n${s.output()}`);
      await sleep(50);
    }
  };
  const face = async (at) => {
    const info = (await request(at, 'GET', '/instance')).json;
    return [info.id, info.name, info.access];
  };
  const id = whole.match(/^id = (.*)$/m)[1];
  const expected = [id, 'Gizli Sunucu', 'private'];
  // A new process on the same folder, its output, and the server itself (null when it ended).
  const startAgain = async () => startSibling({ ...server, env: s.env, dataDir: dir }, { shared: true });
  try {
    assert.deepEqual(await face(s), expected);
    assert.equal(readFileSync(copy, 'utf8'), whole);
    await body({ s, whole, dir, file, copy, count, lines, face, expected, startAgain });
  } finally {
    if (s.child.exitCode === null && s.child.signalCode === null) s.child.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  }
}

describe('a damaged settings file', { concurrency: true }, () => {
  for (const [what, make] of FORMS) {
    test(`${what}: kept while running; a start takes the last good copy, and without one that reads it does not start`, async () => {
      await onGoodFile(async ({ s, whole, file, copy, count, lines, face, expected, startAgain }) => {
        const damaged = make(whole);

        // While running: the settings in force stay, nothing is written.
        writeFileSync(file, damaged);
        await lines(UNREADABLE, 1);
        assert.deepEqual(await face(s), expected);
        assert.equal(count(s.output, CHANGED), 0);
        assert.equal(readFileSync(file, 'utf8'), damaged);
        assert.equal(readFileSync(copy, 'utf8'), whole);
        s.child.kill('SIGKILL');
        await once(s.child, 'exit');

        // A start with the copy present.
        const again = await startAgain();
        try {
          assert.deepEqual(await face(again), expected);
          await again.logged(`ERROR kovra_server::instance: kovra-server.ini okunamadı, dosyaya dokunulmadı; son iyi okunan ayarlarla (${copy}) başlatılıyor: ${file} (`);
        } finally {
          await again.stop();
        }
        assert.equal(readFileSync(file, 'utf8'), damaged);
        assert.equal(readFileSync(copy, 'utf8'), whole);

        // A start with the copy damaged, then removed: no start, nothing written.
        const cut = whole.slice(0, whole.indexOf('[turn]'));
        writeFileSync(copy, cut);
        const refusedDamaged = await run([], s.env, { timeout: 60000 });
        assert.notEqual(refusedDamaged.code, 0);
        assert.match(refusedDamaged.stdout + refusedDamaged.stderr,
          /kovra-server\.ini okunamadı ve son iyi okunan kopyası \(.*\) da okunamadı \(.*\); sunucu başlatılmadı: /);
        assert.equal(readFileSync(copy, 'utf8'), cut);
        rmSync(copy);
        const refused = await run([], s.env, { timeout: 60000 });
        assert.notEqual(refused.code, 0);
        assert.match(refused.stdout + refused.stderr, /kovra-server\.ini okunamadı ve son iyi okunan kopyası \(.*\) yok; sunucu başlatılmadı: /);
        assert.equal(existsSync(copy), false);
        assert.equal(readFileSync(file, 'utf8'), damaged);
      });
    });
  }

  test('a file that is gone comes back from the last good copy, while running and at a start', async () => {
    await onGoodFile(async ({ s, whole, file, copy, count, lines, face, expected, startAgain }) => {
      rmSync(file);
      await lines(RESTORED, 1);
      assert.equal(readFileSync(file, 'utf8'), whole);
      assert.deepEqual(await face(s), expected);
      await sleep(11000);
      assert.deepEqual([count(s.output, RESTORED), count(s.output, CHANGED)], [1, 0]);
      s.child.kill('SIGKILL');
      await once(s.child, 'exit');

      rmSync(file);
      const again = await startAgain();
      try {
        assert.deepEqual(await face(again), expected);
        await again.logged(`WARN kovra_server::instance: ${RESTORED} (${copy}) yeniden yazıldı: ${file}`);
      } finally {
        await again.stop();
      }
      assert.equal(readFileSync(file, 'utf8'), whole);
    });
  });
});

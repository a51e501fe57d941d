// The directory announcer against a stand-in directory (a Python HTTP server): the card's bytes,
// the removal, when each is sent, the warning of a refused card, one extra pass for changes that
// come during a pass, and the icon as a PNG of at most 256 x 256 (checked with pngcheck,
// ImageMagick's identify, and a PSNR bound against ImageMagick's own Lanczos resize).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, statSync, truncateSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';
import { startServer, startSibling, request } from './lib/harness.mjs';
import { holdRows } from './lib/locks.mjs';
import { sleep, until } from './lib/stream.mjs';

const here = dirname(fileURLToPath(import.meta.url));
let server;
let directory;
let dirBase;
let fixtures;
let userCount;

const ini = ({ name = 'Duyurulan', url, publicUrl = 'https://kovra.example.org', list = 'true', icon = '', extra = '' }) =>
  `[server]\nname = ${name}\npublic_url = ${publicUrl}\nicon = ${icon}\n${extra}[directory]\nlist = ${list}\nurl = ${url ?? ''}\n`
  + '[identity]\nid = kimlik-1\nkey = anahtar-1\n';

const dirCall = async (path, body) => (await fetch(dirBase + path, body ? { method: 'POST', body: JSON.stringify(body) } : {})).json();
const seen = async (prefix) => (await dirCall('/__log')).filter((r) => r.path.startsWith(prefix));
async function waitSeen(prefix, n, ms = 60000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const got = await seen(prefix);
    if (got.length >= n) return got;
    if (Date.now() > deadline) assert.fail(`${n} requests under ${prefix} not seen in ${ms} ms (got ${got.length})`);
    await sleep(100);
  }
}
const bodyOf = (r) => Buffer.from(r.body, 'base64');
const cardOf = (r) => JSON.parse(bodyOf(r).toString('utf8'));

// A server with these settings (and files in its data folder) for the length of `body`.
async function announcing(settings, files, body) {
  const s = await startSibling(server, { ini: ini(settings), files });
  try {
    await body(s);
  } finally {
    await s.stop();
  }
}
// Waits until the server has loaded its edited settings file (the watcher looks every 10 s).
async function edit(s, settings) {
  writeFileSync(join(s.dataDir, 'kovra-server.ini'), ini(settings));
  const deadline = Date.now() + 60000;
  while ((await request(s, 'GET', '/instance')).json.name !== settings.name) {
    if (Date.now() > deadline) assert.fail('the edit was not applied');
    await sleep(100);
  }
}

const magick = (...args) => {
  const run = spawnSync(args[0], args.slice(1), { encoding: 'utf8' });
  if (run.error) throw run.error;
  return run;
};

// CRC-32 of PNG chunks.
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([head, body, crc]);
};
// A small file whose header declares 20000 x 20000 RGBA pixels.
function hugePng() {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(20000, 0);
  ihdr.writeUInt32BE(20000, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(Buffer.alloc(1000))),
    chunk('IEND', Buffer.alloc(0))]);
}

before(async () => {
  server = await startServer();
  userCount = Number(server.sql(`SELECT count(*) FROM "User"`));
  directory = spawn('python3', [join(here, 'lib', 'directory_standin.py')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve) => directory.stdout.once('data', (d) => resolve(String(d).trim())));
  dirBase = `http://127.0.0.1:${port}`;

  fixtures = mkdtempSync(join(tmpdir(), 'kovra-icons-'));
  const f = (name) => join(fixtures, name);
  magick('convert', '-size', '1024x512', '-seed', '7', 'plasma:fractal', '-blur', '0x1', f('wide.png'));
  magick('convert', '-size', '300x1', 'gradient:red-blue', f('thin.png'));
  magick('convert', '-size', '100x100', 'gradient:white-green', f('small.png'));
  magick('convert', '-size', '640x480', '-seed', '3', 'plasma:', '-quality', '90', f('photo.jpg'));
  // Noise that does not compress, padded after its end to exactly 4 MiB, and one byte more.
  magick('convert', '-size', '1100x950', '-seed', '5', 'xc:', '+noise', 'Random', '-depth', '8', f('exact.png'));
  assert.ok(statSync(f('exact.png')).size < 4194304, `${statSync(f('exact.png')).size}`);
  truncateSync(f('exact.png'), 4194304);
  writeFileSync(f('over.png'), Buffer.concat([readFileSync(f('exact.png')), Buffer.alloc(1)]));
  writeFileSync(f('huge.png'), hugePng());
  writeFileSync(f('text.png'), 'not an image');
});
after(async () => {
  directory?.kill('SIGKILL');
  await server?.stop();
  if (fixtures) rmSync(fixtures, { recursive: true, force: true });
});

describe('the directory announcer', { concurrency: true }, () => {
  test('the card: its bytes, key order and headers; the removal when listing is turned off', async () => {
    const settings = { name: 'Çay "Ocağı"', url: `${dirBase}/card`, extra: 'description = ilk ; ikinci\naccess = private\naccess_code = "  kod "\n' };
    await announcing(settings, {}, async (s) => {
      const [announce] = await waitSeen('/card', 1);
      assert.equal(announce.method, 'POST');
      assert.equal(announce.path, '/card/directory/announce');
      assert.equal(announce.headers['content-type'], 'application/json');
      assert.equal(announce.headers['user-agent'], 'Kovra-Server/1.0.9');
      assert.equal(bodyOf(announce).toString('utf8'), JSON.stringify({
        id: 'kimlik-1', key: 'anahtar-1', name: 'Çay "Ocağı"', description: 'ilk', url: 'https://kovra.example.org',
        access: 'private', codeHash: createHash('sha256').update('kimlik-1:kod').digest('hex'), version: '1.0.9',
        members: userCount, online: 0, icon: null, iconType: null,
      }));

      await edit(s, { ...settings, name: 'Kapali', list: 'false' });
      const [, remove] = await waitSeen('/card', 2);
      assert.equal(remove.path, '/card/directory/remove');
      assert.equal(bodyOf(remove).toString('utf8'), '{"id":"kimlik-1","key":"anahtar-1"}');
    });
  });

  test('a public server sends no code hash; a url ending in "/" is read without it', async () => {
    await announcing({ url: `${dirBase}/slash/`, extra: 'access = public\naccess_code = kod\n' }, {}, async () => {
      const [announce] = await waitSeen('/slash', 1);
      assert.equal(announce.path, '/slash/directory/announce');
      assert.equal(cardOf(announce).codeHash, null);
    });
  });

  test('when to send: nothing without a public address; a removal in every pass while listing is off; one after unlisting', async () => {
    await Promise.all([
      announcing({ url: `${dirBase}/nourl`, publicUrl: '' }, {}, async (s) => {
        // The passes send nothing, which leaves no trace of its own: the address given later
        // brings a card, and it has to be the first request the directory saw.
        await edit(s, { url: `${dirBase}/nourl`, name: 'Adresli' });
        const [first] = await waitSeen('/nourl', 1);
        assert.deepEqual([first.path, cardOf(first).name], ['/nourl/directory/announce', 'Adresli']);
      }),
      announcing({ url: `${dirBase}/off`, list: 'false' }, {}, async (s) => {
        const [first] = await waitSeen('/off', 1);
        assert.equal(first.path, '/off/directory/remove');
        await edit(s, { url: `${dirBase}/off`, list: 'false', name: 'Yine kapali' });
        const got = await waitSeen('/off', 2);
        assert.deepEqual(got.map((r) => r.path), ['/off/directory/remove', '/off/directory/remove']);
      }),
      announcing({ url: `${dirBase}/gone` }, {}, async (s) => {
        await waitSeen('/gone', 1);
        await edit(s, { url: `${dirBase}/gone`, publicUrl: '', name: 'Adressiz' });
        const [, remove] = await waitSeen('/gone', 2);
        assert.equal(remove.path, '/gone/directory/remove');
        // Not listed any more: a further pass sends nothing; the card that an address given
        // after it brings is the next request.
        await edit(s, { url: `${dirBase}/gone`, publicUrl: '', name: 'Adressiz 2' });
        await edit(s, { url: `${dirBase}/gone`, name: 'Geri' });
        const [, , next] = await waitSeen('/gone', 3);
        assert.deepEqual([next.path, cardOf(next).name], ['/gone/directory/announce', 'Geri']);
      }),
    ]);
  });

  test('a refused card is logged with the status, its reason and the first 200 characters of the answer', async () => {
    const path = '/deny/directory/announce';
    const body = 'ş'.repeat(150) + 'x'.repeat(100) + 'SON';
    await dirCall('/__behave', { path, status: 403, body, contentType: 'text/plain; charset=utf-8' });
    const latin = join(fixtures, 'latin1.txt');
    writeFileSync(latin, Buffer.from('BAD_KEY: ' + 'ç'.repeat(300), 'latin1'));
    await announcing({ url: `${dirBase}/deny` }, {}, async (s) => {
      await waitSeen('/deny', 1);
      const refusals = () => s.output().split('\n').filter((l) => l.includes('duyurulamadı'));
      const [line] = await until('the warning of the refused card', () => refusals().length >= 1 && refusals(), 60000);
      assert.match(line, / WARN /);
      assert.ok(line.endsWith(`sunucu tarayıcısına duyurulamadı (${dirBase}/deny): HTTP 403 Forbidden: ${'ş'.repeat(150)}${'x'.repeat(50)}`), line);

      // The answer's charset decides how its bytes are read.
      await dirCall('/__behave', { path, status: 400, bodyFile: latin, contentType: 'text/plain; charset=ISO-8859-1' });
      await edit(s, { url: `${dirBase}/deny`, name: 'Ikinci' });
      await waitSeen('/deny', 2);
      const second = (await until('the second warning', () => refusals().length >= 2 && refusals(), 60000))[1];
      assert.ok(second?.endsWith(`HTTP 400 Bad Request: BAD_KEY: ${'ç'.repeat(191)}`), second);
    });
  });

  test('two changes during one pass bring exactly one more pass', async () => {
    // The pass is held where it counts the members: the table of users is locked from outside, on
    // a database of this server's own, until two changes have been applied at two looks of the
    // settings watcher (each seen by its log line, since the server's own answers count the
    // members too). The pass goes on with the settings it began with; the one more pass takes the
    // last ones. A third change after it, and its card as the third, prove that no further pass
    // was owed to the first two.
    const prefix = '/slow';
    const announcePath = `${prefix}/directory/announce`;
    const settings = (name, publicUrl) => ({ name, url: `${dirBase}${prefix}`, publicUrl });
    const own = await startServer({ ini: ini(settings('Hazirlik', '')) });
    try {
      const applied = () => own.output().split('\n').filter((l) => l.includes('yeni ayarlar uygulandı')).length;
      const change = async (name) => {
        const before = applied();
        writeFileSync(join(own.dataDir, 'kovra-server.ini'), ini(settings(name, 'https://kovra.example.org')));
        await until(`the change to ${name} applied`, () => applied() > before, 60000);
      };
      const holder = await holdRows(own, 'LOCK TABLE "User" IN ACCESS EXCLUSIVE MODE');
      try {
        await change('Birinci');
        await until('the pass waiting to count the members', () => own.sql(`SELECT count(*) FROM pg_stat_activity
          WHERE datname = current_database() AND wait_event_type = 'Lock' AND query = 'SELECT count(*) FROM "User"'`).trim() === '1', 60000);
        await change('Ikinci');
        await change('Ucuncu');
      } finally {
        await holder.release();
      }
      const passes = await waitSeen(announcePath, 2);
      assert.deepEqual(passes.map((p) => cardOf(p).name), ['Birinci', 'Ucuncu']);
      await change('Dorduncu');
      const all = await waitSeen(announcePath, 3);
      assert.deepEqual(all.map((p) => cardOf(p).name), ['Birinci', 'Ucuncu', 'Dorduncu']);
    } finally {
      await own.stop();
    }
  });

  test('icons: scaled into 256 x 256 as PNG like ImageMagick\'s Lanczos; too big, too many pixels or no image: none', async () => {
    const cases = [
      ['wide.png', '256x128'],
      ['thin.png', '256x1'],
      ['small.png', '100x100'],
      ['photo.jpg', '256x192'],
      ['exact.png', '256x221'],
      ['over.png', null],
      ['huge.png', null],
      ['text.png', null],
      ['missing.png', null],
      ['url:exact.png', '256x221'],
      ['url:over.png', null],
      // An error status does not matter: its body is what is decoded.
      ['url404:photo.jpg', '256x192'],
      ['url404:text.png', null],
    ];
    await Promise.all(cases.map(async ([source, size], i) => {
      const prefix = `/icon${i}`;
      let icon = source;
      const files = {};
      if (source.startsWith('url')) {
        const [kind, name] = source.split(':');
        await dirCall('/__behave', { path: `${prefix}/file`, status: kind === 'url404' ? 404 : 200, bodyFile: join(fixtures, name), contentType: 'image/png' });
        icon = `${dirBase}${prefix}/file`;
      } else if (source !== 'missing.png') {
        files[source] = readFileSync(join(fixtures, source));
      }
      await announcing({ url: `${dirBase}${prefix}`, icon }, files, async () => {
        const all = await waitSeen(`${prefix}/directory`, 1);
        const card = cardOf(all[0]);
        if (!size) {
          assert.deepEqual([card.icon, card.iconType], [null, null], source);
          return;
        }
        assert.equal(card.iconType, 'image/png', source);
        const out = join(fixtures, `out${i}.png`);
        writeFileSync(out, Buffer.from(card.icon, 'base64'));
        assert.equal(magick('pngcheck', '-q', out).status, 0, `${source}: pngcheck`);
        assert.equal(magick('identify', '-format', '%m %wx%h', out).stdout, `PNG ${size}`, source);
        const name = source.replace(/^url\d*:/, '');
        const ref = join(fixtures, `ref${i}.png`);
        magick('convert', join(fixtures, name), '-filter', 'Lanczos', '-resize', '256x256>', ref);
        const psnr = magick('compare', '-metric', 'PSNR', out, ref, 'null:').stderr.trim();
        assert.ok(psnr === 'inf' || Number(psnr) >= 40, `${source}: PSNR ${psnr}`);
      });
    }));
  });
});

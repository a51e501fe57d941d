// The instance's public face: GET /instance, the icon (only images, by their bytes), and the
// access-code check with its delay after a wrong code.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { startServer, startSibling, request, settingsFile } from './lib/harness.mjs';
import { connect, until } from './lib/stream.mjs';
import { q } from './lib/sql.mjs';
import { signAccessToken, userInsert } from './lib/users.mjs';

let server;
before(async () => {
  server = await startServer();
});
after(() => server?.stop());

const PNG = Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), Buffer.from('rest of a png')]);
const JPEG = Buffer.concat([Buffer.from('ffd8ffe0', 'hex'), Buffer.from('rest of a jpeg')]);
const SVG = '<?xml version="1.0"?>\n<!-- logo -->\n<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>';

// A sibling server with these settings (made whole by settingsFile) and files in its data folder.
async function withServer(ini, files, body) {
  const s = await startSibling(server, { ini: settingsFile(ini), files });
  try {
    await body(s);
  } finally {
    await s.stop();
  }
}

test('GET /instance: the settings as published, the member count and distinct online users', async () => {
  const ini = '[server]\nname = Çay Ocağı\ndescription = "  boşluklu ; açıklama"\nicon = logo.png\npublic_url = "   "\n'
    + 'access = PRIVATE\naccess_code = gizli\n[identity]\nid = kimlik-1\nkey = anahtar\n';
  await withServer(ini, {}, async (s) => {
    const users = Number(server.sql(`SELECT count(*) FROM "User"`));
    const r = await request(s, 'GET', '/instance');
    assert.equal(r.status, 200);
    assert.equal(r.text, JSON.stringify({
      id: 'kimlik-1', name: 'Çay Ocağı', description: '  boşluklu ; açıklama', iconUrl: '/instance/icon', access: 'private',
      version: '1.0.9', members: users, online: 0, publicUrl: '   ',
    }));
    // A token changes nothing; three sockets of one user count once.
    const id = 'a0000000-0000-4000-8000-000000000001';
    server.sql(userInsert({ id, email: 'i@example.test', username: 'instance_user', displayName: 'I' }));
    const user = { id, token: signAccessToken(server.env.JWT_ACCESS_SECRET, id) };
    const sockets = [await connect(s, user), await connect(s, user), await connect(s, user)];
    const again = await request(s, 'GET', '/instance', { headers: { authorization: `Bearer ${user.token}` } });
    assert.deepEqual([again.json.members, again.json.online], [users + 1, 1]);
    sockets.forEach((c) => c.close());
    server.sql(`DELETE FROM "User" WHERE id = ${q(id)}`);
  });
  await withServer('[server]\nicon = "  "\npublic_url = https://kovra.example.org\n[identity]\nid =\nkey =\n', {}, async (s) => {
    const r = await request(s, 'GET', '/instance');
    assert.deepEqual([r.json.iconUrl, r.json.access, r.json.publicUrl, r.json.name], [null, 'public', 'https://kovra.example.org', 'Kovra Server']);
    assert.equal(r.json.id.length, 24);
    const icon = await fetch(s.url('/instance/icon'));
    assert.deepEqual([icon.status, await icon.text()], [404, '']);
  });
});

test('GET /instance/icon redirects to addresses and serves only files whose bytes are an image', async () => {
  const files = {
    'icon.JPG': JPEG, 'logo.png': PNG, 'logo.svg': SVG, 'plain.svgz': PNG, 'packed.svgz': gzipSync(SVG),
    'icon.png': '[server]\nname = x\n', 'empty.png': '',
  };
  const cases = [
    ['"  https://cdn.example.org/i.png?a=1  "', 307, null, 'https://cdn.example.org/i.png?a=1'],
    ['http://cdn.example.org/i.png', 307, null, 'http://cdn.example.org/i.png'],
    ['HTTPS://cdn.example.org/i.png', 404],
    ['icon.JPG', 200, 'image/jpeg', JPEG],
    ['"  logo.png "', 200, 'image/png', PNG],
    ['logo.svg', 200, 'image/svg+xml', Buffer.from(SVG)],
    ['plain.svgz', 200, 'image/png', PNG],
    ['packed.svgz', 404],
    ['missing.png', 404],
    ['icon.png', 404],
    ['empty.png', 404],
    ['kovra-server.ini', 404],
    ['server.json', 404],
    ['.', 404],
  ];
  for (const [value, status, type, expected] of cases) {
    const ini = `[server]\nicon = ${value}\n`;
    await withServer(ini, { 'server.json': '{"databaseUrl":"postgresql://secret"}', ...files }, async (s) => {
      const r = await fetch(s.url('/instance/icon'), { redirect: 'manual' });
      const body = Buffer.from(await r.arrayBuffer());
      assert.equal(r.status, status, value);
      if (status === 307) {
        assert.equal(r.headers.get('location'), expected);
        assert.equal(r.headers.get('cache-control'), null);
        assert.equal(body.length, 0);
      } else if (status === 200) {
        assert.equal(r.headers.get('content-type'), type, value);
        assert.equal(r.headers.get('cache-control'), 'public, max-age=300');
        assert.ok(body.equals(expected), value);
      } else {
        assert.equal(body.length, 0, value);
      }
      if (['icon.png', 'kovra-server.ini', 'server.json', 'packed.svgz'].includes(value)) {
        // The line may reach the pipe just after the answer.
        await until(`icon warning for ${value}`, () => /WARN .*sunucu simgesi bir resim değil/.test(s.output()), 60000);
      }
    });
  }
});

test('an absolute icon path is served as it is', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'kovra-icon-'));
  writeFileSync(join(dir, 'abs.webp'), Buffer.concat([Buffer.from('RIFF\x10\0\0\0WEBPVP8 ', 'latin1'), Buffer.from('x')]));
  try {
    await withServer(`[server]\nicon = ${join(dir, 'abs.webp')}\n`, {}, async (s) => {
      const r = await fetch(s.url('/instance/icon'));
      assert.deepEqual([r.status, r.headers.get('content-type')], [200, 'image/webp']);
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('check-code: public servers let anyone in at once; private ones compare the trimmed code exactly, slowly when wrong', async () => {
  const timed = async (s, body) => {
    const started = performance.now();
    const r = await request(s, 'POST', '/instance/check-code', body === undefined ? {} : typeof body === 'string' ? { raw: body } : { body });
    return { ...r, ms: performance.now() - started, at: performance.now() };
  };
  // "At once" is judged against a wrong code sent to the private server at the same moment: the
  // answer that is not held comes back first, however busy the machine is.
  const beforeAMiss = async (s, body, slow) => {
    const [r, miss] = await Promise.all([timed(s, body), timed(slow, { code: 'yanlış' })]);
    assert.equal(miss.text, '{"ok":false}');
    assert.ok(r.at < miss.at, `${JSON.stringify(body)}: ${r.ms} ms, a wrong code beside it ${miss.ms} ms`);
    return r;
  };
  await withServer('[server]\naccess = private\naccess_code = "  Gizli Kod "\n', {}, async (s) => {
    await withServer('[server]\naccess = public\naccess_code = kod\n', {}, async (open) => {
      // A fresh server's first answer carries one-time costs of its own, which would count against it.
      await request(open, 'POST', '/instance/check-code', {});
      for (const body of [undefined, {}, { code: '' }, { code: 'yanlış' }]) {
        const r = await beforeAMiss(open, body, s);
        assert.equal(r.text, '{"ok":true}');
      }
    });
    const cases = [
      [{ code: 'Gizli Kod' }, true], [{ code: '\t Gizli Kod \u00a0' }, true], [{ code: 'gizli kod' }, false],
      [{ code: 'Gizli Ko' }, false], [{ code: 5 }, false], [{}, false], [[1], false], ['', false],
    ];
    for (const [body, ok] of cases) {
      const r = ok ? await beforeAMiss(s, body, s) : await timed(s, body);
      assert.equal(r.status, 200);
      assert.equal(r.text, JSON.stringify({ ok }), JSON.stringify(body));
      if (!ok) assert.ok(r.ms >= 395, `${JSON.stringify(body)} took ${r.ms}`);
    }
    const bad = await timed(s, '{"code":');
    assert.deepEqual([bad.status, bad.json.error], [400, 'Bad Request']);

    // Each miss waits on its own, and none holds a worker while it waits: 200 waits parked on
    // the 32 workers would take at least 7 rounds of 400 ms, 2800 ms. The connections are opened
    // first, so that the time measured is the server's, not that of 200 handshakes. The flood is
    // set against the same flood of right codes just before and after it, which takes what the
    // machine's load adds: the misses may add their one wait of 400 ms and some slack, never 7.
    const flood = async (code) => {
      const started = performance.now();
      const answers = await Promise.all(Array.from({ length: 200 }, () => request(s, 'POST', '/instance/check-code', { body: { code } })));
      assert.ok(answers.every((a) => a.text === JSON.stringify({ ok: code !== 'x' })));
      return performance.now() - started;
    };
    // A burst of other work on the machine can still fall on the misses alone; parked workers
    // slow every run, so one run in three within the bound shows that none are parked.
    await Promise.all(Array.from({ length: 200 }, () => request(s, 'GET', '/health')));
    const runs = [];
    for (let run = 0; run < 3; run++) {
      const before = await flood('Gizli Kod');
      const elapsed = await flood('x');
      const after = await flood('Gizli Kod');
      runs.push({ before, elapsed, after });
      assert.ok(elapsed >= 400);
      if (elapsed < Math.max(before, after) + 2000) break;
    }
    const last = runs.at(-1);
    assert.ok(last.elapsed < Math.max(last.before, last.after) + 2000,
      `200 misses against 200 right codes before and after, in ms: ${runs.map((r) => `${r.elapsed} / ${r.before}, ${r.after}`).join('; ')}`);
  });
  await withServer('[server]\naccess = private\naccess_code = "   "\n', {}, async (s) => {
    for (const code of ['', '   ', 'x']) {
      const r = await timed(s, { code });
      assert.equal(r.text, '{"ok":false}');
      assert.ok(r.ms >= 395);
    }
  });
});

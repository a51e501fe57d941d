// A flood of wrong-password logins holds no request thread while its hashes wait for the blocking
// pool: other requests are answered meanwhile, long before the flood is done.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, request } from './lib/harness.mjs';
import { registerUser } from './lib/users.mjs';

const FLOOD = 256;
const INVALID = '{"code":"INVALID_CREDENTIALS","message":"E-posta/kullanıcı adı veya parola hatalı."}';

let server;
after(async () => {
  await server?.stop();
});

test('/health and /auth/me are answered while 256 logins hash', async () => {
  server = await startServer();
  const { accessToken } = await registerUser(server, { username: 'seli' });
  const wrong = JSON.stringify({ identifier: 'seli', password: 'Yanlis123' });

  const start = performance.now();
  let done = 0;
  const flood = Promise.all(Array.from({ length: FLOOD }, async () => {
    const res = await fetch(server.url('/auth/login'), { method: 'POST', body: wrong, headers: { 'content-type': 'application/json' } });
    const text = await res.text();
    done += 1;
    return [res.status, text];
  }));
  let floodEnd = 0;
  flood.then(() => (floodEnd = performance.now()));

  // Probes one after the other while the flood runs.
  const probes = [];
  await new Promise((r) => setTimeout(r, 100));
  while (done < FLOOD && probes.length < 200) {
    const t0 = performance.now();
    const health = await request(server, 'GET', '/health');
    const me = await request(server, 'GET', '/auth/me', { headers: { authorization: `Bearer ${accessToken}` } });
    probes.push({ ms: performance.now() - t0, at: performance.now() - start, loginsDone: done });
    assert.equal(health.status, 200);
    assert.equal(me.status, 200, me.text);
    assert.equal(me.json.username, 'seli');
    await new Promise((r) => setTimeout(r, 20));
  }
  const answers = await flood;
  const floodMs = floodEnd - start;
  for (const [status, text] of answers) {
    assert.equal(status, 401);
    assert.equal(text, INVALID);
  }

  const during = probes.filter((p) => p.loginsDone < FLOOD);
  const detail = JSON.stringify({ floodMs: Math.round(floodMs), probes: probes.map((p) => [Math.round(p.at), Math.round(p.ms), p.loginsDone]) });
  assert.ok(during.length >= 3, detail);
  // The first probe is answered while most of the flood still waits, and no probe takes a sizeable
  // share of the flood's own time.
  assert.ok(during[0].loginsDone < FLOOD / 2, detail);
  assert.ok(Math.max(...probes.map((p) => p.ms)) < floodMs / 5, detail);
});

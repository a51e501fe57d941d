// A flood of wrong-password logins holds no request thread while its hashes wait for the blocking
// pool: other requests are answered meanwhile, long before the flood is done. And the hashing
// slots are shared between client addresses: one address's flood mostly delays its own logins.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, request } from './lib/harness.mjs';
import { registerUser } from './lib/users.mjs';
import { closeAgents, postFrom } from './lib/from-address.mjs';
import { median, twoProcessors } from './lib/measure.mjs';

const FLOOD = 256;
// The flood of the first test comes from this many addresses, each within the number of password
// jobs one address may have waiting.
const FLOOD_ADDRESSES = 8;
const INVALID = '{"code":"INVALID_CREDENTIALS","message":"E-posta/kullanıcı adı veya parola hatalı."}';
const TOO_MANY = '{"code":"TOO_MANY_REQUESTS","message":"Çok fazla istek gönderildi; biraz sonra yeniden dene."}';

let server;
after(async () => {
  closeAgents();
  await server?.stop();
});

test('/health and /auth/me are answered while 256 logins hash', async () => {
  server = await startServer();
  const { accessToken } = await registerUser(server, { username: 'seli' });
  const wrong = { identifier: 'seli', password: 'Yanlis123' };

  const start = performance.now();
  let done = 0;
  const flood = Promise.all(Array.from({ length: FLOOD }, async (_, i) => {
    const res = await postFrom(server, `127.0.1.${1 + (i % FLOOD_ADDRESSES)}`, '/auth/login', wrong);
    done += 1;
    return [res.status, res.text];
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

test('a login from another address is not held up by one address flooding logins', async (t) => {
  // A server on two processors of its own has as many hashing slots, so that the flood's hashes
  // compete for the same processors as the idle figures' did, not for others the machine has free.
  const cpus = twoProcessors();
  const server = await startServer({ launcher: ['taskset', '-c', cpus.join(',')] });
  t.after(() => server.stop());
  await registerUser(server, { username: 'sel' });
  await registerUser(server, { username: 'gercek' });
  const wrong = { identifier: 'sel', password: 'Yanlis123' };
  const right = { identifier: 'gercek', password: 'Parola123' };
  const OTHER = '127.0.0.3';
  const login = async (body, expected) => {
    const t0 = performance.now();
    const res = await postFrom(server, OTHER, '/auth/login', body);
    assert.equal(res.status, expected, res.text);
    return performance.now() - t0;
  };

  // The other address's idle figures, before and after the flood: a full login, and a
  // wrong-password login, which is one hash.
  await login(right, 201);
  const idle = [];
  const hash = [];
  const measureIdle = async () => {
    for (let i = 0; i < 3; i++) {
      idle.push(await login(right, 201));
      hash.push(await login(wrong, 401));
    }
  };
  await measureIdle();

  // The flood: more clients at once than one address may have queued, each sending its next
  // login as soon as the last is answered (after a pause when refused).
  const FLOODERS = 96;
  const answers = new Map();
  let stop = false;
  let refused = 0;
  const floodStart = performance.now();
  const floodLogins = [];
  const floodEnds = [];
  const flood = Promise.all(Array.from({ length: FLOODERS }, async () => {
    while (!stop) {
      const t0 = performance.now();
      const res = await postFrom(server, '127.0.0.2', '/auth/login', wrong);
      if (res.status === 401) {
        floodLogins.push(performance.now() - t0);
        floodEnds.push(performance.now());
      }
      const key = `${res.status} ${res.text}`;
      answers.set(key, (answers.get(key) ?? 0) + 1);
      if (res.status === 429) {
        refused += 1;
        await new Promise((r) => setTimeout(r, 200));
      }
    }
  }));
  // The flood fills its address's queue: the first refusal says so (bounded at 60 s).
  for (let i = 0; i < 600 && refused === 0; i++) await new Promise((r) => setTimeout(r, 100));
  const during = [];
  const probeStart = performance.now();
  for (let i = 0; i < 7; i++) during.push(await login(right, 201));
  const probeEnd = performance.now();
  stop = true;
  await flood;
  const floodMs = performance.now() - floodStart;
  await measureIdle();
  const idleMs = median(idle);
  // One hash, as long as it takes while the flood runs: with every slot busy, the flood's answers
  // come one slot's hash apart.
  const answeredMeanwhile = floodEnds.filter((at) => at >= probeStart && at <= probeEnd).length + during.length;
  const hashMs = Math.max(median(hash), (cpus.length * (probeEnd - probeStart)) / answeredMeanwhile);

  const detail = JSON.stringify({ idle, hash, hashMs, during, floodLoginMs: median(floodLogins), floodMs: Math.round(floodMs),
    answers: [...answers] });
  assert.ok(refused > 0, detail);
  for (const key of answers.keys()) assert.ok(key === `401 ${INVALID}` || key === `429 ${TOO_MANY}`, detail);
  // Another address's login waits for at most one hash to free a slot, then hashes as slowly as
  // the flood's logins do on the same processors, and its other work (the user's row, the
  // session) shares them and the database with the flood's requests. A queue without turns would
  // have it wait behind the flood's 64 queued logins.
  assert.ok(median(during) <= idleMs + 3 * hashMs, detail);
  // The flood waits for its own logins: each of its logins takes far longer than the other's.
  assert.ok(median(during) < median(floodLogins) / 3, detail);
});

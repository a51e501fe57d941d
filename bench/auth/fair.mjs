// A login from one address while another address floods wrong-password logins: FLOODERS (default
// 96) clients from 127.0.0.2, each sending its next login as soon as the last is answered (after
// 200 ms when refused with 429), and PROBES (default 10) logins one after the other from
// 127.0.0.3. Beside them, measured in the same run from 127.0.0.3 with no flood: a full login
// (idle) and a wrong-password login (one hash); and one hash as long as it takes while the flood
// runs (the slots times the probes' time over the logins answered meanwhile). Prints one JSON
// line; the target is a probe median within 2 x idle + one hash. BENCH_CPUS (e.g. "0,1") runs the
// server on those processors only (taskset), which gives it as many slots. Bounded by the probes
// and 60 s of waiting for the flood to fill.
import { availableParallelism } from 'node:os';
import { startServer, request } from '../../tests/api/lib/harness.mjs';
import { closeAgents, postFrom } from '../../tests/api/lib/from-address.mjs';

const FLOODERS = Number(process.env.BENCH_FLOODERS || 96);
const PROBES = Number(process.env.BENCH_PROBES || 10);
const PASSWORD = 'Parola123';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const CPUS = process.env.BENCH_CPUS;
const SLOTS = CPUS ? CPUS.split(',').length : availableParallelism();
const server = await startServer(CPUS ? { launcher: ['taskset', '-c', CPUS] } : {});
try {
  for (const name of ['sel', 'gercek']) {
    const reg = await request(server, 'POST', '/auth/register', {
      body: { email: `${name}@example.com`, username: name, displayName: name, password: PASSWORD, passwordConfirm: PASSWORD },
    });
    if (reg.status !== 201) throw new Error('register: ' + reg.text);
  }
  const right = { identifier: 'gercek', password: PASSWORD };
  const wrong = { identifier: 'sel', password: 'Yanlis123' };
  const timed = async (from, body, expected) => {
    const t0 = performance.now();
    const res = await postFrom(server, from, '/auth/login', body);
    if (res.status !== expected) throw new Error(`login answered ${res.status}: ${res.text}`);
    return performance.now() - t0;
  };
  await timed('127.0.0.3', right, 201);
  const idle = [];
  const hash = [];
  for (let i = 0; i < 5; i++) {
    idle.push(await timed('127.0.0.3', right, 201));
    hash.push(await timed('127.0.0.3', wrong, 401));
  }

  let stop = false;
  let answered = 0;
  const ends = [];
  let refused = 0;
  const flood = Promise.all(Array.from({ length: FLOODERS }, async () => {
    while (!stop) {
      const res = await postFrom(server, '127.0.0.2', '/auth/login', wrong);
      if (res.status === 429) {
        refused += 1;
        await sleep(200);
      } else if (res.status === 401) {
        answered += 1;
        ends.push(performance.now());
      } else {
        throw new Error(`flood login answered ${res.status}`);
      }
    }
  }));
  for (let i = 0; i < 600 && refused === 0; i++) await sleep(100);
  const during = [];
  const from = performance.now();
  for (let i = 0; i < PROBES; i++) during.push(await timed('127.0.0.3', right, 201));
  const to = performance.now();
  stop = true;
  await flood;
  const meanwhile = ends.filter((at) => at >= from && at <= to).length + PROBES;
  const loadedHash = (SLOTS * (to - from)) / meanwhile;
  const budget = 2 * median(idle) + median(hash);
  console.log(JSON.stringify({
    flooders: FLOODERS,
    idle_ms: Number(median(idle).toFixed(1)),
    hash_ms: Number(median(hash).toFixed(1)),
    during_p50_ms: Number(median(during).toFixed(1)),
    during_max_ms: Number(Math.max(...during).toFixed(1)),
    budget_ms: Number(budget.toFixed(1)),
    slots: SLOTS,
    hash_under_flood_ms: Number(loadedHash.toFixed(1)),
    budget_under_flood_ms: Number((2 * median(idle) + loadedHash).toFixed(1)),
    flood_answered: answered,
    flood_refused: refused,
  }));
} finally {
  closeAgents();
  await server.stop();
}

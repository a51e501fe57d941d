// Peak memory of the server while it reads one large JSON body: each case runs against a fresh
// server, whose peak resident size (VmHWM) is read after the answer and set beside its resident
// size before the request. Bounded: one request per case, BENCH_BODY_MIB (default 100) MiB each.
//
// Usage: KOVRA_SERVER_BIN=... KOVRA_TEST_PG_URL=... node bench/http/body-memory.mjs
import { readFileSync } from 'node:fs';
import { startServer, request } from '../../tests/api/lib/harness.mjs';
import { registerUser } from '../../tests/api/lib/users.mjs';

const MIB = Number(process.env.BENCH_BODY_MIB || 100);
const size = MIB * 1024 * 1024;

function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (key) => Number(status.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'))[1]);
  return { rss: kib('VmRSS') / 1024, peak: kib('VmHWM') / 1024 };
}

const cases = [
  ['POST /auth/login, identifier of lower-case letters', async () => ({
    path: '/auth/login', method: 'POST', headers: {},
    raw: `{"identifier":"${'a'.repeat(size)}","password":"x"}`,
  })],
  ['POST /auth/login, identifier of capitals', async () => ({
    path: '/auth/login', method: 'POST', headers: {},
    raw: `{"identifier":"${'A'.repeat(size)}","password":"x"}`,
  })],
  ['PATCH /auth/profile, a long title', async (server) => {
    const { accessToken } = await registerUser(server, { username: 'bellek' });
    return {
      path: '/auth/profile', method: 'PATCH', headers: { authorization: `Bearer ${accessToken}` },
      raw: `{"title":"${'t'.repeat(size)}"}`,
    };
  }],
];

console.log(`body of ${MIB} MiB; figures in MiB`);
for (const [name, make] of cases) {
  const server = await startServer();
  try {
    const init = await make(server);
    const before = memory(server.child.pid);
    const t0 = performance.now();
    const res = await request(server, init.method, init.path, { raw: init.raw, headers: init.headers });
    const ms = performance.now() - t0;
    const after = memory(server.child.pid);
    const added = after.peak - before.rss;
    console.log(`${name}: status ${res.status} in ${ms.toFixed(0)} ms; resident before ${before.rss.toFixed(0)}, ` +
      `peak ${after.peak.toFixed(0)} (+${added.toFixed(0)} = ${(added / MIB).toFixed(2)}x the body), after ${after.rss.toFixed(0)}`);
  } finally {
    await server.stop();
  }
}

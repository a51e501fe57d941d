// The latency of GET /auth/me while a flood of wrong-password logins hashes: FLOOD (default 256)
// logins at once, from several loopback addresses, against a fresh server, and /auth/me asked one
// request after the other until the flood is done. Prints one JSON line. Bounded by the flood (FLOOD hashes) and 400 probes.
import { startServer, request } from '../../tests/api/lib/harness.mjs';
import { closeAgents, postFrom } from '../../tests/api/lib/from-address.mjs';

const FLOOD = Number(process.env.BENCH_FLOOD || 256);
// The flood comes from this many addresses, so that each stays within the password jobs one
// address may have waiting.
const ADDRESSES = Math.max(1, Math.ceil(FLOOD / 32));
const PASSWORD = 'Parola123';

const server = await startServer();
try {
  const reg = await request(server, 'POST', '/auth/register', {
    body: { email: 'flood@example.com', username: 'flood', displayName: 'Flood', password: PASSWORD, passwordConfirm: PASSWORD },
  });
  if (reg.status !== 201) throw new Error('register: ' + reg.text);
  const auth = { authorization: `Bearer ${reg.json.accessToken}` };
  const wrong = { identifier: 'flood', password: 'Yanlis123' };
  // Warm-up: the pool's connections.
  for (let i = 0; i < 20; i++) await request(server, 'GET', '/auth/me', { headers: auth });

  const start = performance.now();
  let done = 0;
  const flood = Promise.all(Array.from({ length: FLOOD }, async (_, i) => {
    const res = await postFrom(server, `127.0.1.${1 + (i % ADDRESSES)}`, '/auth/login', wrong);
    if (res.status !== 401) throw new Error('login answered ' + res.status);
    done += 1;
  })).then(() => performance.now());
  const latencies = [];
  while (done < FLOOD && latencies.length < 400) {
    const t0 = performance.now();
    const me = await request(server, 'GET', '/auth/me', { headers: auth });
    if (me.status !== 200) throw new Error('/auth/me answered ' + me.status);
    latencies.push(performance.now() - t0);
  }
  const floodMs = (await flood) - start;
  latencies.sort((a, b) => a - b);
  const pct = (p) => latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))];
  console.log(JSON.stringify({
    flood: FLOOD,
    flood_ms: Math.round(floodMs),
    me_requests: latencies.length,
    me_p50_ms: Number(pct(0.5).toFixed(1)),
    me_p95_ms: Number(pct(0.95).toFixed(1)),
    me_max_ms: Number(latencies[latencies.length - 1].toFixed(1)),
  }));
} finally {
  closeAgents();
  await server.stop();
}

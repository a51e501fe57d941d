// Logins per second with 8 concurrent clients on loopback, against a fresh server and database.
// Bounded: at most LOGINS logins in total and at most SECONDS of wall time.
import { startServer, request } from '../../tests/api/lib/harness.mjs';

const CLIENTS = Number(process.env.BENCH_CLIENTS || 8);
const LOGINS = Number(process.env.BENCH_LOGINS || 96);
const SECONDS = Number(process.env.BENCH_SECONDS || 90);
const PASSWORD = 'Parola123';

const server = await startServer();
try {
  const reg = await request(server, 'POST', '/auth/register', {
    body: { email: 'bench@example.com', username: 'bench', displayName: 'Bench', password: PASSWORD, passwordConfirm: PASSWORD },
  });
  if (reg.status !== 201) throw new Error('register: ' + reg.text);
  const body = JSON.stringify({ identifier: 'bench', password: PASSWORD, rememberMe: false });
  const once = async () => {
    const t0 = performance.now();
    const res = await fetch(server.url('/auth/login'), { method: 'POST', body, headers: { 'content-type': 'application/json' } });
    await res.text();
    if (res.status !== 201) throw new Error('login answered ' + res.status);
    return performance.now() - t0;
  };
  // Warm-up: one connection per client, the pool's connections, the page cache.
  await Promise.all(Array.from({ length: CLIENTS }, once));

  const latencies = [];
  let started = 0;
  const deadline = performance.now() + SECONDS * 1000;
  const t0 = performance.now();
  await Promise.all(Array.from({ length: CLIENTS }, async () => {
    while (started < LOGINS && performance.now() < deadline) {
      started += 1;
      latencies.push(await once());
    }
  }));
  const elapsed = (performance.now() - t0) / 1000;
  latencies.sort((a, b) => a - b);
  const mean = latencies.reduce((a, b) => a + b, 0) / latencies.length;
  const pct = (p) => latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))];
  console.log(JSON.stringify({
    clients: CLIENTS,
    logins: latencies.length,
    seconds: Number(elapsed.toFixed(3)),
    logins_per_second: Number((latencies.length / elapsed).toFixed(3)),
    mean_ms: Number(mean.toFixed(1)),
    p50_ms: Number(pct(0.5).toFixed(1)),
    p95_ms: Number(pct(0.95).toFixed(1)),
  }));
} finally {
  await server.stop();
}

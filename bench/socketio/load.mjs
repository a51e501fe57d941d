// Load for one server: connects WebSocket clients (socket.io-client) into one room, measures the
// server's resident memory per idle connection, then broadcasts one event many times to the room
// and measures delivered messages per second and the delivery latency.
//   node load.mjs --url http://127.0.0.1:PORT --pid SERVER_PID [--clients 2000] [--broadcasts 1000]
//                 [--workers 8] [--time-limit 60]
// Prints one JSON line with the results. Everything is bounded: clients, broadcasts and, per
// phase, the time limit in seconds.
import { fork } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

const require = createRequire(new URL('../../tests/api/package.json', import.meta.url));
const { io } = require('socket.io-client');

const now = () => performance.timeOrigin + performance.now();

function args() {
  const out = { clients: 2000, broadcasts: 1000, workers: 8, 'time-limit': 60 };
  const a = process.argv.slice(2);
  for (let i = 0; i < a.length; i += 2) out[a[i].replace(/^--/, '')] = a[i + 1];
  for (const k of ['clients', 'broadcasts', 'workers', 'time-limit', 'pid']) if (k in out) out[k] = Number(out[k]);
  return out;
}

function rssKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

// User + system CPU seconds of a process so far.
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime, stime in clock ticks (100/s)
}

function connectOne(url) {
  return new Promise((resolve, reject) => {
    const s = io(url, { transports: ['websocket'], forceNew: true, reconnection: false, timeout: 20000 });
    s.once('auth', () => resolve(s));
    s.once('connect_error', reject);
  });
}

// ---- worker: a share of the clients ----
async function worker() {
  const { url, count, broadcasts } = JSON.parse(process.env.BENCH_WORKER);
  const sockets = [];
  const latencies = new Float64Array(count * broadcasts);
  let received = 0;
  let lastAt = 0;
  const onTick = (m) => {
    const t = now();
    if (received < latencies.length) latencies[received] = t - m.t;
    received++;
    lastAt = t;
    if (received === latencies.length) report();
  };
  let reported = false;
  function report() {
    if (reported) return;
    reported = true;
    const cpu = process.cpuUsage(cpuStart);
    process.send({
      type: 'done',
      received,
      lastAt,
      cpu: (cpu.user + cpu.system) / 1e6,
      latencies: latencies.subarray(0, Math.min(received, latencies.length)),
    });
  }
  let cpuStart = process.cpuUsage();
  process.on('message', (m) => {
    if (m.type === 'go') cpuStart = process.cpuUsage();
    if (m.type === 'stop') report();
    if (m.type === 'exit') {
      for (const s of sockets) s.close();
      process.exit(0);
    }
  });
  const wave = 50;
  for (let i = 0; i < count; i += wave) {
    const batch = await Promise.all(Array.from({ length: Math.min(wave, count - i) }, () => connectOne(url)));
    for (const s of batch) {
      s.on('tick', onTick);
      sockets.push(s);
    }
  }
  await Promise.all(sockets.map((s) => s.timeout(20000).emitWithAck('test:join', 'bench')));
  process.send({ type: 'ready', connected: sockets.length });
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// ---- coordinator ----
async function coordinator() {
  const opt = args();
  const limit = opt['time-limit'] * 1000;
  const rssBefore = rssKiB(opt.pid);

  const per = Math.ceil(opt.clients / opt.workers);
  const workers = [];
  for (let w = 0, left = opt.clients; w < opt.workers && left > 0; w++, left -= per) {
    const count = Math.min(per, left);
    const child = fork(fileURLToPath(import.meta.url), [], {
      env: { ...process.env, BENCH_WORKER: JSON.stringify({ url: opt.url, count, broadcasts: opt.broadcasts }) },
      serialization: 'advanced',
    });
    workers.push({ child, count });
  }
  const waitAll = (type, ms) =>
    Promise.race([
      Promise.all(workers.map((w) => new Promise((r) => w.child.on('message', (m) => m.type === type && r(m))))),
      sleep(ms).then(() => null),
    ]);

  const t0c = now();
  const ready = await waitAll('ready', limit);
  if (!ready) throw new Error('clients did not all connect within the time limit');
  const connected = ready.reduce((a, m) => a + m.connected, 0);
  const connectSeconds = (now() - t0c) / 1000;

  await sleep(3000); // let the server settle with idle connections
  const rssIdle = rssKiB(opt.pid);

  const sender = await connectOne(opt.url);
  const done = waitAll('done', limit + 10000); // workers report at the latest when told to stop
  for (const w of workers) w.child.send({ type: 'go' });
  const serverCpu0 = cpuSeconds(opt.pid);
  const t0 = now();
  for (let i = 0; i < opt.broadcasts; i++) sender.emit('test:broadcast', 'bench', 'tick', { i, t: now() });
  const stopTimer = setTimeout(() => workers.forEach((w) => w.child.send({ type: 'stop' })), limit);
  const results = await done;
  clearTimeout(stopTimer);
  const serverCpu = cpuSeconds(opt.pid) - serverCpu0;
  const clientCpu = results.reduce((a, r) => a + r.cpu, 0);
  sender.close();

  const received = results.reduce((a, r) => a + r.received, 0);
  const lastAt = Math.max(...results.map((r) => r.lastAt));
  const all = new Float64Array(results.reduce((a, r) => a + r.latencies.length, 0));
  let off = 0;
  for (const r of results) {
    all.set(r.latencies, off);
    off += r.latencies.length;
  }
  all.sort();
  for (const w of workers) w.child.send({ type: 'exit' });

  const seconds = (lastAt - t0) / 1000;
  console.log(
    JSON.stringify({
      clients: connected,
      connect_seconds: Number(connectSeconds.toFixed(2)),
      broadcasts: opt.broadcasts,
      expected: connected * opt.broadcasts,
      received,
      seconds: Number(seconds.toFixed(3)),
      messages_per_second: Math.round(received / seconds),
      latency_ms_p50: Number(percentile(all, 50).toFixed(2)),
      latency_ms_p99: Number(percentile(all, 99).toFixed(2)),
      server_cpu_seconds: Number(serverCpu.toFixed(2)),
      client_cpu_seconds: Number(clientCpu.toFixed(2)),
      rss_kib_before: rssBefore,
      rss_kib_idle: rssIdle,
      bytes_per_connection: Math.round(((rssIdle - rssBefore) * 1024) / connected),
    }),
  );
}

if (process.env.BENCH_WORKER) await worker();
else await coordinator();

// Load for one server: connects WebSocket clients (socket.io-client) into one room, measures the
// server's resident memory per idle connection, then broadcasts one event many times to the room
// and measures delivered messages per second and the delivery latency.
//   node load.mjs --url http://127.0.0.1:PORT --pid SERVER_PID [--clients 2000] [--broadcasts 1000]
//                 [--workers 8] [--time-limit 60]
// Prints one JSON line with the results. Everything is bounded: clients, broadcasts and, per
// phase, the time limit in seconds.
import { fork } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import {
  args, cpuSeconds, deliverySummary, mergeReports, now, rssKiB, sleep, tickRecorder, waitAll,
} from '../lib/load.mjs';

const require = createRequire(new URL('../../tests/api/package.json', import.meta.url));
const { io } = require('socket.io-client');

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
  const { onTick } = tickRecorder(count * broadcasts, sockets);
  const wave = 50;
  for (let i = 0; i < count; i += wave) {
    const batch = await Promise.all(Array.from({ length: Math.min(wave, count - i) }, () => connectOne(url)));
    for (const s of batch) {
      s.on('tick', (m) => onTick(m.t));
      sockets.push(s);
    }
  }
  await Promise.all(sockets.map((s) => s.timeout(20000).emitWithAck('test:join', 'bench')));
  process.send({ type: 'ready', connected: sockets.length });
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
  const children = workers.map((w) => w.child);

  const t0c = now();
  const ready = await waitAll(children, 'ready', limit);
  if (!ready) throw new Error('clients did not all connect within the time limit');
  const connected = ready.reduce((a, m) => a + m.connected, 0);
  const connectSeconds = (now() - t0c) / 1000;

  await sleep(3000); // let the server settle with idle connections
  const rssIdle = rssKiB(opt.pid);

  const sender = await connectOne(opt.url);
  const done = waitAll(children, 'done', limit + 10000); // workers report at the latest when told to stop
  for (const w of workers) w.child.send({ type: 'go' });
  const serverCpu0 = cpuSeconds(opt.pid);
  const t0 = now();
  for (let i = 0; i < opt.broadcasts; i++) sender.emit('test:broadcast', 'bench', 'tick', { i, t: now() });
  const stopTimer = setTimeout(() => workers.forEach((w) => w.child.send({ type: 'stop' })), limit);
  const results = await done;
  clearTimeout(stopTimer);
  const serverCpu = cpuSeconds(opt.pid) - serverCpu0;
  sender.close();
  const merged = mergeReports(results);
  for (const w of workers) w.child.send({ type: 'exit' });

  console.log(
    JSON.stringify({
      ...deliverySummary({ connected, connectSeconds, broadcasts: opt.broadcasts, merged, startedAt: t0, serverCpu }),
      rss_kib_before: rssBefore,
      rss_kib_idle: rssIdle,
      bytes_per_connection: Math.round(((rssIdle - rssBefore) * 1024) / connected),
    }),
  );
}

if (process.env.BENCH_WORKER) await worker();
else await coordinator();

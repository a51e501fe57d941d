// Load for one server: WebSocket clients that join "/stream" with their access token and
// "subscribe" to the organization, the server's resident memory per idle connection, then one
// trigger of POST /bench/broadcast?count=K and the delivered messages per second and delivery
// latency of the K x clients "tick" events; with --cycles N, then N rounds of every client
// disconnecting and connecting again, with the resident memory after each half.
//   node load.mjs --url http://127.0.0.1:PORT --pid SERVER_PID --org ORG --tokens FILE
//                 [--clients 2000] [--broadcasts 1000] [--workers 8] [--time-limit 60] [--cycles 0]
// Prints one JSON line. Everything is bounded: clients, broadcasts, cycles and, per phase, the
// time limit. The workers read their share of the tokens from FILE (one token a line). The connect
// phase reports the processor time of the server and of the load processes, and the
// "presence:update" packets the clients got.
import { fork } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import {
  args, cpuSeconds, deliverySummary, mergeReports, now, readTokens, rssKiB, sleep, tickRecorder, waitAll,
} from '../lib/load.mjs';
import { streamClient } from '../lib/ws.mjs';

const TICK = '42/stream,["tick",';
const PRESENCE = '42/stream,["presence:update",';
const T_KEY = Buffer.from('"t":');

// One client: connect to "/stream" with the token and subscribe; resolves once the subscription
// is acknowledged with {"ok":true}. `onTick(t)` gets the "t" of every tick, `onPresence()` is
// called for every "presence:update" (also those before the subscription). A client may take up
// to `timeoutMs` to connect.
function client(url, token, org, timeoutMs, onTick, onPresence) {
  return streamClient(url, token, {
    org,
    early: true,
    timeoutMs,
    onEvent(data) {
      if (data.length > PRESENCE.length && data.toString('latin1', 0, PRESENCE.length) === PRESENCE) return onPresence();
      if (data.length <= TICK.length || data.toString('latin1', 0, TICK.length) !== TICK) return;
      const at = data.indexOf(T_KEY, TICK.length) + T_KEY.length;
      let end = at;
      while (end < data.length && data[end] !== 0x2c && data[end] !== 0x7d) end++;
      onTick(Number(data.toString('latin1', at, end)));
    },
  });
}

// ---- worker: a share of the clients ----
async function worker() {
  const { url, org, tokens: file, from, count, broadcasts, limit } = JSON.parse(process.env.BENCH_WORKER);
  const tokens = readTokens(file, from, count);
  const sockets = [];
  const { onTick } = tickRecorder(tokens.length * broadcasts, sockets);
  let presence = 0;
  const onPresence = () => presence++;
  const cpuStart = process.cpuUsage();
  // Two halves, each on the coordinator's word, so that it can read the memory in between.
  const connect = async (list) => {
    const wave = 50;
    for (let i = 0; i < list.length; i += wave) {
      sockets.push(...(await Promise.all(list.slice(i, i + wave).map((tok) => client(url, tok, org, limit, onTick, onPresence)))));
    }
  };
  const half = Math.ceil(tokens.length / 2);
  process.on('message', async (m) => {
    if (m.type === 'connect') {
      await connect(m.half === 1 ? tokens.slice(0, half) : tokens.slice(half));
      const cpu = process.cpuUsage(cpuStart);
      process.send({ type: `ready${m.half}`, connected: sockets.length, cpu: (cpu.user + cpu.system) / 1e6 });
    }
    if (m.type === 'count') process.send({ type: 'counted', presence });
    if (m.type === 'drop') {
      for (const s of sockets.splice(0)) s.close();
      process.send({ type: 'dropped' });
    }
  });
  // The coordinator is gone (it failed or was stopped): so is this share of the load.
  process.on('disconnect', () => process.exit(1));
  process.send({ type: 'started' });
}

// ---- coordinator ----
async function coordinator() {
  const opt = args();
  const limit = opt['time-limit'] * 1000;
  if (readTokens(opt.tokens, 0, opt.clients).length < opt.clients) throw new Error(`fewer tokens than ${opt.clients} clients`);
  const rssBefore = rssKiB(opt.pid);

  const per = Math.ceil(opt.clients / opt.workers);
  const workers = [];
  for (let off = 0; off < opt.clients; off += per) {
    const share = { tokens: opt.tokens, from: off, count: Math.min(per, opt.clients - off) };
    const child = fork(fileURLToPath(import.meta.url), [], {
      env: {
        ...process.env,
        BENCH_WORKER: JSON.stringify({ url: opt.url, org: opt.org, ...share, broadcasts: opt.broadcasts, limit }),
      },
      serialization: 'advanced',
    });
    child.on('exit', (code, signal) => {
      if (code !== 0) {
        console.error(`load process ${child.pid} ended (${signal ?? `status ${code}`})`);
        process.exit(1);
      }
    });
    workers.push(child);
  }

  if (!(await waitAll(workers, 'started', limit))) throw new Error('load processes did not start');
  // Memory per idle connection: the growth of the resident set from half of the clients to all of
  // them (fixed costs of the first connections, such as database connections and thread stacks,
  // stay out), and beside it the growth from none to all.
  const idleRss = async (seconds = 3) => {
    await sleep(seconds * 1000);
    return rssKiB(opt.pid);
  };
  // The connect phases' processor time, the server's and the load processes' (which read every
  // presence packet), and the "presence:update" packets the clients got by the end of the idle
  // wait after them.
  let connectCpu = 0;
  let clientCpu = 0;
  const phase = async (half) => {
    const cpu0 = cpuSeconds(opt.pid);
    for (const w of workers) w.send({ type: 'connect', half });
    const ready = await waitAll(workers, `ready${half}`, limit);
    if (!ready) throw new Error('clients did not all subscribe within the time limit');
    connectCpu += cpuSeconds(opt.pid) - cpu0;
    clientCpu = ready.reduce((a, m) => a + m.cpu, 0);
    return ready.reduce((a, m) => a + m.connected, 0);
  };
  const t0c = now();
  const connectedHalf = await phase(1);
  const connectHalfSeconds = (now() - t0c) / 1000;
  const rssHalf = await idleRss();
  const t1c = now();
  const connected = await phase(2);
  const connectSeconds = connectHalfSeconds + (now() - t1c) / 1000;
  const rssIdle = await idleRss();
  for (const w of workers) w.send({ type: 'count' });
  const counted = await waitAll(workers, 'counted', limit);
  const connectPhase = {
    connect_server_cpu_seconds: Number(connectCpu.toFixed(2)),
    connect_client_cpu_seconds: Number(clientCpu.toFixed(2)),
    connect_presence_updates: counted.reduce((a, m) => a + m.presence, 0),
  };

  const done = waitAll(workers, 'done', limit + 15000);
  for (const w of workers) w.send({ type: 'go' });
  const serverCpu0 = cpuSeconds(opt.pid);
  const t0 = now();
  const res = await fetch(`${opt.url}/bench/broadcast?count=${opt.broadcasts}`, { method: 'POST' });
  if (res.status !== 200) throw new Error('broadcast route answered ' + res.status);
  const stopTimer = setTimeout(() => workers.forEach((w) => w.send({ type: 'stop' })), limit);
  const results = await done;
  clearTimeout(stopTimer);
  const serverCpu = cpuSeconds(opt.pid) - serverCpu0;
  const merged = mergeReports(results);

  // Disconnect-and-reconnect cycles: what the resident set keeps of the freed connections, and
  // whether it creeps up from one cycle to the next.
  const cycles = [];
  for (let k = 0; k < (opt.cycles ?? 0); k++) {
    for (const w of workers) w.send({ type: 'drop' });
    if (!(await waitAll(workers, 'dropped', limit))) throw new Error('clients did not close');
    const disconnected = await idleRss(opt.settle);
    await phase(1);
    await phase(2);
    cycles.push({ rss_kib_disconnected: disconnected, rss_kib_connected: await idleRss() });
  }
  for (const w of workers) w.send({ type: 'exit' });

  console.log(JSON.stringify({
    ...deliverySummary({ connected, connectSeconds, broadcasts: opt.broadcasts, merged, startedAt: t0, serverCpu }),
    ...connectPhase,
    rss_kib_before: rssBefore,
    rss_kib_half: rssHalf,
    rss_kib_idle: rssIdle,
    bytes_per_connection: Math.round(((rssIdle - rssHalf) * 1024) / (connected - connectedHalf)),
    bytes_per_connection_from_zero: Math.round(((rssIdle - rssBefore) * 1024) / connected),
    ...(cycles.length ? { cycles } : {}),
  }));
}

if (process.env.BENCH_WORKER) await worker();
else await coordinator();

// Load for one server: WebSocket clients that join "/stream" with their access token and
// "subscribe" to the organization, the server's resident memory per idle connection, then one
// trigger of POST /bench/broadcast?count=K and the delivered messages per second and delivery
// latency of the K x clients "tick" events.
//   node load.mjs --url http://127.0.0.1:PORT --pid SERVER_PID --org ORG --tokens FILE
//                 [--clients 2000] [--broadcasts 1000] [--workers 8] [--time-limit 60]
// Prints one JSON line. Everything is bounded: clients, broadcasts and, per phase, the time limit.
//
// The clients are bare WebSocket connections (a small RFC 6455 client on node:net) that speak the
// few Engine.IO and socket.io packets they need and read only the "t" of each tick, so that the
// client side costs little next to the server under test.
import { fork } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import net from 'node:net';
import { fileURLToPath } from 'node:url';
import {
  args, cpuSeconds, deliverySummary, mergeReports, now, rssKiB, sleep, tickRecorder, waitAll,
} from '../lib/load.mjs';

// A WebSocket client connection: send(text) and onText(buffer) for every text message.
function websocket(url, onText) {
  return new Promise((resolve, reject) => {
    const { hostname, port, pathname, search } = new URL(url);
    const sock = net.connect(Number(port), hostname);
    sock.setNoDelay(true);
    const key = randomBytes(16).toString('base64');
    let buf = Buffer.alloc(0);
    let open = false;
    const send = (text) => {
      const payload = Buffer.from(text);
      const mask = randomBytes(4);
      const len = payload.length;
      const head = len < 126 ? Buffer.from([0x81, 0x80 | len]) : Buffer.from([0x81, 0x80 | 126, len >> 8, len & 255]);
      for (let i = 0; i < len; i++) payload[i] ^= mask[i & 3];
      sock.write(Buffer.concat([head, mask, payload]));
    };
    const conn = { send, close: () => sock.destroy() };
    sock.on('connect', () => {
      sock.write(`GET ${pathname}${search} HTTP/1.1\r\nHost: ${hostname}:${port}\r\nUpgrade: websocket\r\n` +
        `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
    });
    sock.on('error', reject);
    sock.on('data', (chunk) => {
      buf = buf.length ? Buffer.concat([buf, chunk]) : chunk;
      if (!open) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        if (!buf.subarray(0, 12).toString().includes(' 101')) return reject(new Error('no upgrade: ' + buf.toString('latin1', 0, 80)));
        open = true;
        buf = buf.subarray(end + 4);
        resolve(conn);
      }
      let off = 0;
      while (buf.length - off >= 2) {
        const opcode = buf[off] & 0x0f;
        let len = buf[off + 1] & 0x7f;
        let at = off + 2;
        if (len === 126) {
          if (buf.length - off < 4) break;
          len = buf.readUInt16BE(off + 2);
          at = off + 4;
        } else if (len === 127) {
          if (buf.length - off < 10) break;
          len = Number(buf.readBigUInt64BE(off + 2));
          at = off + 10;
        }
        if (buf.length < at + len) break;
        if (opcode === 1) onText(buf.subarray(at, at + len), conn);
        off = at + len;
      }
      buf = off === buf.length ? Buffer.alloc(0) : buf.subarray(off);
    });
  });
}

const TICK = Buffer.from('42/stream,["tick",');
const T_KEY = Buffer.from('"t":');

// One client: Engine.IO over WebSocket, connect to "/stream" with the token, subscribe; resolves
// once the subscription is acknowledged with {"ok":true}. `onTick(t)` gets the "t" of every tick.
function client(url, token, org, onTick) {
  return new Promise((resolve, reject) => {
    let subscribed = false;
    const timer = setTimeout(() => reject(new Error('client did not subscribe within 30 s')), 30000);
    const onText = (data, ws) => {
      if (subscribed && data.length > TICK.length && data.subarray(0, TICK.length).equals(TICK)) {
        const at = data.indexOf(T_KEY, TICK.length) + T_KEY.length;
        let end = at;
        while (end < data.length && data[end] !== 0x2c && data[end] !== 0x7d) end++;
        onTick(Number(data.toString('latin1', at, end)));
        return;
      }
      const text = data.toString();
      if (text === '2') return ws.send('3');
      if (text.startsWith('0{')) return ws.send(`40/stream,${JSON.stringify({ token })}`);
      if (text.startsWith('44/stream,')) return reject(new Error('connect error ' + text));
      if (text.startsWith('41/stream,')) return reject(new Error('refused by the server'));
      if (text.startsWith('40/stream,')) return ws.send(`42/stream,0${JSON.stringify(['subscribe', { organizationId: org }])}`);
      if (text.startsWith('43/stream,0')) {
        if (text !== '43/stream,0[{"ok":true}]') return reject(new Error('subscribe answered ' + text));
        subscribed = true;
        clearTimeout(timer);
        resolve(ws);
      }
    };
    websocket(`${url}/socket.io/?EIO=4&transport=websocket`, onText).catch(reject);
  });
}

// ---- worker: a share of the clients ----
async function worker() {
  const { url, org, tokens, broadcasts } = JSON.parse(process.env.BENCH_WORKER);
  const sockets = [];
  const { onTick } = tickRecorder(tokens.length * broadcasts, sockets);
  // Two halves, each on the coordinator's word, so that it can read the memory in between.
  const connect = async (list) => {
    const wave = 50;
    for (let i = 0; i < list.length; i += wave) {
      sockets.push(...(await Promise.all(list.slice(i, i + wave).map((tok) => client(url, tok, org, onTick)))));
    }
  };
  const half = Math.ceil(tokens.length / 2);
  process.on('message', async (m) => {
    if (m.type === 'connect') {
      await connect(m.half === 1 ? tokens.slice(0, half) : tokens.slice(half));
      process.send({ type: `ready${m.half}`, connected: sockets.length });
    }
  });
  process.send({ type: 'started' });
}

// ---- coordinator ----
async function coordinator() {
  const opt = args();
  const limit = opt['time-limit'] * 1000;
  const tokens = readFileSync(opt.tokens, 'utf8').split('\n').filter(Boolean).slice(0, opt.clients);
  if (tokens.length < opt.clients) throw new Error(`only ${tokens.length} tokens for ${opt.clients} clients`);
  const rssBefore = rssKiB(opt.pid);

  const per = Math.ceil(opt.clients / opt.workers);
  const workers = [];
  for (let off = 0; off < opt.clients; off += per) {
    const share = tokens.slice(off, off + per);
    const child = fork(fileURLToPath(import.meta.url), [], {
      env: { ...process.env, BENCH_WORKER: JSON.stringify({ url: opt.url, org: opt.org, tokens: share, broadcasts: opt.broadcasts }) },
      serialization: 'advanced',
    });
    workers.push(child);
  }

  if (!(await waitAll(workers, 'started', limit))) throw new Error('load processes did not start');
  // Memory per idle connection: the growth of the resident set from half of the clients to all of
  // them (fixed costs of the first connections, such as database connections and thread stacks,
  // stay out), and beside it the growth from none to all.
  const idleRss = async () => {
    await sleep(3000);
    return rssKiB(opt.pid);
  };
  const t0c = now();
  const phase = async (half) => {
    for (const w of workers) w.send({ type: 'connect', half });
    const ready = await waitAll(workers, `ready${half}`, limit);
    if (!ready) throw new Error('clients did not all subscribe within the time limit');
    return ready.reduce((a, m) => a + m.connected, 0);
  };
  const connectedHalf = await phase(1);
  const connectHalfSeconds = (now() - t0c) / 1000;
  const rssHalf = await idleRss();
  const t1c = now();
  const connected = await phase(2);
  const connectSeconds = connectHalfSeconds + (now() - t1c) / 1000;
  const rssIdle = await idleRss();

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
  for (const w of workers) w.send({ type: 'exit' });

  console.log(JSON.stringify({
    ...deliverySummary({ connected, connectSeconds, broadcasts: opt.broadcasts, merged, startedAt: t0, serverCpu }),
    rss_kib_before: rssBefore,
    rss_kib_half: rssHalf,
    rss_kib_idle: rssIdle,
    bytes_per_connection: Math.round(((rssIdle - rssHalf) * 1024) / (connected - connectedHalf)),
    bytes_per_connection_from_zero: Math.round(((rssIdle - rssBefore) * 1024) / connected),
  }));
}

if (process.env.BENCH_WORKER) await worker();
else await coordinator();

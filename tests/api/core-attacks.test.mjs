// Hostile HTTP/2 peers against a real server, in short bounded runs: streams reset as soon as
// they are sent, header-table bombs, stream windows that stay shut. The other users' requests
// are measured against their own latency a moment before; the server's memory and descriptors
// against their level before.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, readlinkSync, realpathSync } from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import { availableParallelism } from 'node:os';
import { attack, bombRound, END_HEADERS, END_STREAM, frame, getHead, PREFACE, T } from './lib/h2-attack.mjs';
import { serverPerFile } from './lib/suite.mjs';
import { request, startServer } from './lib/harness.mjs';
import { seedTeam } from './perm-lib.mjs';

const server = serverPerFile();

const rss = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${server.child.pid}/status`, 'utf8'))[1]);
const descriptors = () => readdirSync(`/proc/${server.child.pid}/fd`).length;
// Under AddressSanitizer freed memory waits in the sanitizer's quarantine before it is used
// again, so the resident size measures that queue, not the server.
const sanitized = () => readFileSync(`/proc/${server.child.pid}/exe`).includes('__asan_init');

// The wall time of one request of the other user, which must answer 200.
async function timed(path, headers = {}) {
  const start = performance.now();
  const res = await fetch(server.url(path), { headers, signal: AbortSignal.timeout(30000) });
  await res.arrayBuffer();
  assert.equal(res.status, 200, path);
  return performance.now() - start;
}

async function median(n, path, headers) {
  const times = [];
  for (let i = 0; i < n; i++) times.push(await timed(path, headers));
  times.sort((a, b) => a - b);
  return times[Math.floor(n / 2)];
}

// Measures the other user's `path` before, during and right after `run` (an `attack`), and the
// server's resident memory before and after.
//
// Right after: the five requests that follow the attack, one after another, taken together, and
// judged once; the first of them waits behind any work the attack left queued (a median would let
// the four after it hide that wait). `backlog` bounds them by the attack's own size: the work of
// one in a thousand of its streams (it sends hundreds of thousands of them, millions of resets)
// at the cost of one idle request each, and no less than three seconds, the most a busy moment of
// the machine takes from five requests of a few milliseconds. A server that queued the streams'
// work holds the others for far longer.
async function underAttack(path, headers, run) {
  for (let i = 0; i < 20; i++) await timed(path, headers);  // warm-up
  const idle = await median(15, path, headers);
  const memory = rss();
  const during = [];
  let attacking = true;
  const running = run().finally(() => (attacking = false));
  while (attacking) during.push(await timed(path, headers));
  const { streams } = await running;
  let after = 0;
  for (let i = 0; i < 5; i++) after += await timed(path, headers);
  during.sort((a, b) => a - b);
  const backlog = Math.max(5 * fewTimes(idle), (streams / 1000) * idle, 3000);
  return { idle, during: during[Math.floor(during.length / 2)], slowest: during.at(-1), after, backlog, streams, memory };
}

// The transactions of the server's database so far, once its sessions have reported them (they
// do when idle for a moment).
async function settledTransactions() {
  const count = () => Number(server.sql(
    'SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = current_database()').trim());
  let last = count();
  for (let i = 0; i < 20; i++) {
    await new Promise((r) => setTimeout(r, 1100));
    const now = count();
    if (now - last <= 2) return now;  // this query's own transactions
    last = now;
  }
  return last;
}

// A few times the idle latency, with room for a busy machine's scheduling.
const fewTimes = (idle) => 10 * idle + 100;

function assertMemoryBack(memory) {
  if (sanitized()) return;
  const grown = rss() - memory;
  assert.ok(grown < 64 * 1024, `resident memory grew by ${grown} KiB`);
}

test('rapid reset: reset streams queue no work; the other users stay fast during and after', async () => {
  const w = seedTeam(server);
  const path = `/organizations/${w.org}/projects/${w.project.id}/channels/${w.project.channels[0]}/messages?limit=50`;
  const auth = (user) => ({ authorization: `Bearer ${user.token}` });
  // The stream limit the server announces is the one it keeps.
  const session = http2.connect(server.base);
  await new Promise((resolve) => session.once('remoteSettings', resolve));
  assert.equal(session.remoteSettings.maxConcurrentStreams, 100);
  session.close();

  const reset = (ms) => attack(server.port, 'reset', { clients: 8, ms, path, fields: auth(w.owner) });
  // Alone, the attack runs next to no handler: each connection sends streams until the server
  // ends it (ENHANCE_YOUR_CALM), some thousand of them, and only those whose handlers had started
  // when their reset came reach the database (a handler makes a few transactions).
  const before = await settledTransactions();
  const sent = await reset(2000);
  const ran = (await settledTransactions()) - before;
  assert.ok(ran < 50 * sent.connections, `${ran} transactions for ${sent.connections} connections`);
  const r = await underAttack(path, auth(w.member), () => reset(3000));
  assert.ok(r.during < fewTimes(r.idle), `during the attack ${r.during.toFixed(1)} ms, idle ${r.idle.toFixed(1)} ms`);
  assert.ok(r.after < r.backlog,
    `five requests right after the attack of ${r.streams} streams ${r.after.toFixed(1)} ms, idle ${r.idle.toFixed(1)} ms`);
  assertMemoryBack(r.memory);
  assert.doesNotMatch(server.output(), /request handler failed|connection task failed/);
});

test('HPACK bomb: the connection ends once the head passes the limit; the others stay fast', async () => {
  // One connection alone: GOAWAY, then the server closes it.
  let closedWithGoaway = 0;
  const seen = await new Promise((resolve) => {
    const socket = net.connect(server.port, '127.0.0.1');
    const chunks = [];
    const timer = setTimeout(() => socket.destroy(), 20000);
    socket.on('error', () => {});
    socket.on('data', (c) => chunks.push(c));
    socket.on('close', () => {
      clearTimeout(timer);
      resolve(Buffer.concat(chunks));
    });
    socket.write(Buffer.concat([PREFACE, frame(T.SETTINGS, 0, 0), bombRound(1)]));
  });
  for (let at = 0; at + 9 <= seen.length; at += 9 + seen.readUIntBE(at, 3)) {
    if (seen[at + 3] === T.GOAWAY) closedWithGoaway++;
  }
  assert.equal(closedWithGoaway, 1, 'the bomb connection got its GOAWAY and was closed');

  const r = await underAttack('/health', {}, () => attack(server.port, 'bomb', { clients: 4, ms: 3000 }));
  assert.ok(r.during < fewTimes(r.idle), `during the attack ${r.during.toFixed(1)} ms, idle ${r.idle.toFixed(1)} ms`);
  assert.ok(r.after < r.backlog,
    `five requests right after the attack of ${r.streams} streams ${r.after.toFixed(1)} ms, idle ${r.idle.toFixed(1)} ms`);
  assertMemoryBack(r.memory);
});

test('zero-window streams hold only a few descriptors per connection', async () => {
  const up = await storeUpload(server, seedTeam(server));
  const before = descriptors();
  const sessions = [];
  const answered = [];
  for (let c = 0; c < 5; c++) {
    const session = http2.connect(server.base, { settings: { initialWindowSize: 0 } });
    session.on('error', () => {});
    sessions.push(session);
    for (let i = 0; i < 100; i++) {
      const stream = session.request({ ':path': up.json.url });
      stream.on('error', () => {});
      answered.push(new Promise((resolve) => stream.once('response', resolve)));
    }
  }
  try {
    // Wait until the answers that can begin on each connection have begun (their heads), then
    // count.
    const heads = sessions.map(() => 0);
    answered.forEach((a, i) => a.then(() => heads[Math.floor(i / 100)]++));
    await until(() => heads.every((h) => h >= beginning(100)), 60000);
    assert.ok(heads.every((h) => h >= beginning(100)), `${heads} answers began`);
    const held = descriptors() - before;
    assert.ok(held <= 5 * (1 + 16 + 8) + 8, `${held} descriptors held by 5 connections`);
    // None of them a file: an answer that cannot be sent holds none.
    assert.ok(await until(() => uploadFilesOf(server) === 0), `${uploadFilesOf(server)} upload files open`);
    assert.equal((await request(server, 'GET', '/health')).status, 200);
  } finally {
    for (const s of sessions) s.destroy();
  }
});

// A stored upload of `target` holding `bytes`, sent by the owner of team `w`: its answer's JSON
// ({ id, url, … }).
async function storeUpload(target, w, bytes = Buffer.from('0123456789')) {
  const up = await request(target, 'POST', '/uploads', {
    body: { data: `data:;base64,${bytes.toString('base64')}`, name: 'on.txt', type: 'text/plain' },
    headers: { authorization: `Bearer ${w.owner.token}` },
  });
  assert.equal(up.status, 201, up.text);
  return up;
}

// What the server's descriptors stand for ('' for one that closed while read).
const openLinks = (target) => readdirSync(`/proc/${target.child.pid}/fd`).map((fd) => {
  try {
    return readlinkSync(`/proc/${target.child.pid}/fd/${fd}`);
  } catch {
    return '';
  }
});
// How many of them are open on files of the upload folder.
const uploadFilesOf = (target) => {
  const folder = realpathSync(target.env.KOVRA_UPLOAD_DIR) + '/';
  return openLinks(target).filter((link) => link.startsWith(folder)).length;
};

// How many of `n` GET streams of a file on one connection begin their answers while no stream
// window is open: the server runs at most 8 of a connection's streams at once and starts no more
// while 16 of its file answers are under way; the ones running then still answer, so 16 + 7 begin,
// and the others wait for a file answer to end. The count is reached, not waited out: no more
// begin on their own (until the send time-out of 30 s resets the stalled ones).
const beginning = (n) => Math.min(n, 16 + 8 - 1);

// Polls `holds` every 20 ms until it is true (true) or `bound` ms have passed (false).
async function until(holds, bound = 10000) {
  for (const end = Date.now() + bound; ; await new Promise((r) => setTimeout(r, 20))) {
    if (holds()) return true;
    if (Date.now() > end) return false;
  }
}

// Opens `n` GET streams of `path` on a connection whose stream windows stay shut (raw frames),
// waits until the answers that can begin have begun, and drops the connection without a word,
// none of them read.
async function closeUnread(path, n) {
  const socket = net.connect(server.port, '127.0.0.1');
  socket.on('error', () => {});
  let heads = 0;
  let input = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    input = Buffer.concat([input, chunk]);
    while (input.length >= 9 && input.length >= 9 + input.readUIntBE(0, 3)) {
      if (input[3] === T.HEADERS) heads++;
      input = input.subarray(9 + input.readUIntBE(0, 3));
    }
  });
  const shut = frame(T.SETTINGS, 0, 0, Buffer.from([0, 4, 0, 0, 0, 0]));  // INITIAL_WINDOW_SIZE 0
  const streams = Array.from({ length: n }, (_, i) => frame(T.HEADERS, END_HEADERS | END_STREAM, 2 * i + 1, getHead(path)));
  socket.write(Buffer.concat([PREFACE, shut, ...streams]));
  await until(() => heads >= beginning(n), 60000);
  socket.destroy();
  return heads;
}

test('a connection closed before its downloads were read gives back every file it opened', async () => {
  const up = await storeUpload(server, seedTeam(server));
  const uploadFiles = () => uploadFilesOf(server);
  // Its descriptors but the sockets, whose count moves with the database pool's connections.
  const files = () => openLinks(server).filter((link) => link && !link.startsWith('socket:')).length;
  // The first connection of each I/O thread makes descriptors of its own (the threads take
  // connections in turn, one per processor): a round of whole downloads first, which leaves no
  // file behind.
  await Promise.all(Array.from({ length: 2 * availableParallelism() }, async () => {
    const session = http2.connect(server.base);
    session.on('error', () => {});
    await Promise.all(Array.from({ length: 30 }, () => new Promise((resolve) => {
      const stream = session.request({ ':path': up.json.url });
      stream.on('error', resolve);
      stream.resume();
      stream.on('close', resolve);
    })));
    session.close();
  }));
  assert.ok(await until(() => uploadFiles() === 0), 'the whole downloads closed their files');
  const before = files();
  for (const n of [1, 23, 24, 30, 100]) {
    const heads = await closeUnread(up.json.url, n);
    assert.ok(heads >= beginning(n), `${n} streams: ${heads} answers began`);
    const back = await until(() => uploadFiles() === 0 && files() <= before);
    assert.ok(back, `${n} streams: ${uploadFiles()} upload files open, ${files()} descriptors against ${before}`);
  }
  assert.equal((await request(server, 'GET', '/health')).status, 200);
});

// One request of `target` on a connection of its own, as a new client makes it: { status, ms }
// (status 0 when it failed or took more than 10 s).
function freshRequest(target, path, headers = {}) {
  return new Promise((resolve) => {
    const start = performance.now();
    const req = http.get({ host: '127.0.0.1', port: target.port, path, headers, agent: false, timeout: 10000 }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, ms: performance.now() - start }));
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', () => resolve({ status: 0, ms: performance.now() - start }));
  });
}

// `n` connections from `localAddress`, each opening `streams` GET streams of `path` with its
// stream windows shut, held open until closed: { connections, settled } where each connection
// tells its answers begun (`heads`, `ok`: those of status 200) and whether the server closed it
// before sending anything (`refused`).
function holdShutStreams(target, addresses, n, streams, path) {
  const shut = frame(T.SETTINGS, 0, 0, Buffer.from([0, 4, 0, 0, 0, 0]));  // INITIAL_WINDOW_SIZE 0
  const heads = Array.from({ length: streams }, (_, i) => frame(T.HEADERS, END_HEADERS | END_STREAM, 2 * i + 1, getHead(path)));
  const opening = Buffer.concat([PREFACE, shut, ...heads]);
  const connections = addresses.flatMap((localAddress) => Array.from({ length: n }, () => {
    const c = { localAddress, heads: 0, ok: 0, got: 0, closed: false, refused: false };
    c.socket = net.connect({ port: target.port, host: '127.0.0.1', localAddress });
    c.socket.on('error', () => {});
    let input = Buffer.alloc(0);
    c.socket.on('data', (chunk) => {
      c.got += chunk.length;
      input = Buffer.concat([input, chunk]);
      while (input.length >= 9 && input.length >= 9 + input.readUIntBE(0, 3)) {
        if (input[3] === T.HEADERS) {
          c.heads++;
          if (input[9] === 0x88) c.ok++;  // :status 200, the static table's entry 8
        }
        input = input.subarray(9 + input.readUIntBE(0, 3));
      }
    });
    c.socket.on('close', () => {
      c.closed = true;
      c.refused = c.got === 0;
    });
    c.socket.write(opening);
    return c;
  }));
  return { connections, settled: () => connections.every((c) => c.closed || c.heads === streams) };
}

// A download of `path` by another client, from 127.0.0.1: `n` on connections of their own
// (HTTP/1.1), and as many streams at once on one HTTP/2 connection, as a browser's page asks for
// its pictures. Each: { status, length }.
async function otherDownloads(target, path, n) {
  const alone = await Promise.all(Array.from({ length: n }, () => new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port: target.port, path, agent: false, timeout: 10000 }, (res) => {
      let length = 0;
      res.on('data', (c) => (length += c.length));
      res.on('end', () => resolve({ status: res.statusCode, length }));
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', () => resolve({ status: 0, length: 0 }));
  })));
  const session = http2.connect(target.base);
  session.on('error', () => {});
  const page = await Promise.all(Array.from({ length: n }, () => new Promise((resolve) => {
    const stream = session.request({ ':path': path });
    let status = 0;
    let length = 0;
    stream.on('response', (h) => (status = h[':status']));
    stream.on('data', (c) => (length += c.length));
    stream.on('end', () => resolve({ status, length }));
    stream.on('error', () => resolve({ status: 0, length }));
  })));
  session.close();
  return [...alone, ...page];
}

// `n` HTTP/1.1 connections from each of `addresses`, each asking for `path` and, once the head of
// its answer has come, reading nothing more, held open until closed: { connections, settled } as
// holdShutStreams tells them.
function holdStalledReaders(target, addresses, n, path) {
  const connections = addresses.flatMap((localAddress) => Array.from({ length: n }, () => {
    const c = { localAddress, heads: 0, ok: 0, got: 0, closed: false, refused: false };
    c.socket = net.connect({ port: target.port, host: '127.0.0.1', localAddress });
    c.socket.on('error', () => {});
    let input = '';
    c.socket.on('data', (chunk) => {
      c.got += chunk.length;
      input += chunk.toString('latin1');
      if (!input.includes('\r\n\r\n')) return;
      c.socket.pause();  // the answer's body stays in the socket
      c.heads = 1;
      c.ok = input.startsWith('HTTP/1.1 200 ') ? 1 : 0;
    });
    c.socket.on('close', () => {
      c.closed = true;
      c.refused = c.got === 0;
    });
    c.socket.write(`GET ${path} HTTP/1.1\r\nHost: x\r\n\r\n`);
    return c;
  }));
  return { connections, settled: () => connections.every((c) => c.closed || c.heads === 1) };
}

// A download of `path` over HTTP/1.1 that stops reading right after its first bytes until
// `resume` holds (true while the server keeps the answer going), then reads it whole:
// { status, body }.
function pausingDownload(target, path, headers, resume) {
  return new Promise((resolve) => {
    const socket = net.connect(target.port, '127.0.0.1');
    const chunks = [];
    let head;
    let length = 0;  // of the body so far
    let paused = false;
    socket.on('error', () => resolve({ status: 0, body: Buffer.alloc(0) }));
    socket.on('data', async (chunk) => {
      chunks.push(chunk);
      if (!head) {
        const got = Buffer.concat(chunks);
        const end = got.indexOf('\r\n\r\n');
        if (end < 0) return;
        const text = got.subarray(0, end).toString('latin1');
        head = { status: Number(text.slice(9, 12)), length: Number(/\r\ncontent-length: *(\d+)/i.exec(text)?.[1] ?? 0) };
        chunks.splice(0, chunks.length, got.subarray(end + 4));
        length = chunks[0].length;
      } else {
        length += chunk.length;
      }
      if (length >= head.length) {
        socket.destroy();
        resolve({ status: head.status, body: Buffer.concat(chunks) });
      } else if (!paused) {
        paused = true;
        socket.pause();
        await until(resume, 20000);
        socket.resume();
      }
    });
    socket.write(`GET ${path} HTTP/1.1\r\nHost: x\r\n${Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('')}\r\n`);
  });
}

// Clients that take none of their downloads, from one address or several, any number of them (each
// address opens more connections than its eighth, or more than the answer files all together):
// HTTP/2 streams whose windows stay shut, 16 a connection, and HTTP/1.1 readers that stall after
// the head of a download larger than the socket buffers hold.
const holders = [
  { kind: 'zero-window HTTP/2 streams', addresses: ['127.0.0.2'], per: 100 },
  { kind: 'zero-window HTTP/2 streams', addresses: ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5'], per: 100 },
  { kind: 'stalled HTTP/1.1 readers', addresses: ['127.0.0.2', '127.0.0.3', '127.0.0.4'], per: 44 },
];
for (const { kind, addresses, per } of holders) {
  test(`${kind} from ${addresses.length} address(es), any number of them, leave the other clients their downloads`, async (t) => {
    // 512 descriptors: the server lets a quarter hold answers' files and gives each address an
    // eighth in connections. None of the held answers holds a file.
    const limit = 512;
    const h1 = kind.includes('HTTP/1.1');
    const limited = await startServer({ launcher: ['prlimit', `--nofile=${limit}:${limit}`] });
    t.after(() => limited.stop());
    const w = seedTeam(limited);
    const auth = { authorization: `Bearer ${w.member.token}` };
    const up = await storeUpload(limited, w);
    const large = Buffer.alloc(8 << 20);
    for (let i = 0; i < large.length; i++) large[i] = (i * 131 + (i >> 12)) % 251;
    const big = h1 ? await storeUpload(limited, w, large) : up;
    const uploadFiles = () => uploadFilesOf(limited);
    // The other client, from 127.0.0.1, each request on a new connection: its median a moment
    // before, and each request while the streams are held.
    const round = async () => {
      const times = { health: [], me: [] };
      for (let i = 0; i < 9; i++) {
        for (const [what, path, headers] of [['health', '/health', {}], ['me', '/auth/me', auth]]) {
          const r = await freshRequest(limited, path, headers);
          assert.equal(r.status, 200, `${what}: ${r.status} after ${r.ms.toFixed(0)} ms`);
          times[what].push(r.ms);
        }
      }
      const median = (list) => list.sort((a, b) => a - b)[Math.floor(list.length / 2)];
      return { health: median(times.health), me: median(times.me) };
    };
    await round();  // warm-up
    const idle = await round();

    // The server's descriptors, sampled throughout the attack: its highest count stays well under
    // the limit.
    let peak = 0;
    const sampler = setInterval(() => {
      try {
        peak = Math.max(peak, readdirSync(`/proc/${limited.child.pid}/fd`).length);
      } catch {
        // the server is gone: the requests below say so
      }
    }, 5);
    const held = h1 ? holdStalledReaders(limited, addresses, per, big.json.url)
      : holdShutStreams(limited, addresses, per, 16, up.json.url);
    try {
      assert.ok(await until(held.settled, 60000), 'every connection answered or closed');
      const served = held.connections.filter((c) => !c.refused);
      const heads = served.reduce((n, c) => n + c.heads, 0);
      const ok = served.reduce((n, c) => n + c.ok, 0);
      for (const address of addresses) {
        const taken = served.filter((c) => c.localAddress === address).length;
        if (per > limit / 8) assert.ok(taken > 0 && taken < per, `${taken} of the ${per} connections of ${address} served`);
        else assert.equal(taken, per, `connections of ${address} served`);
      }
      assert.ok(heads > limit / 4 && ok === heads, `${ok} of ${heads} answers began with 200`);
      assert.ok(await until(() => uploadFiles() === 0), `${uploadFiles()} upload files open for answers not read`);
      const during = await round();
      for (const what of ['health', 'me']) {
        assert.ok(during[what] < fewTimes(idle[what]),
          `${what}: ${during[what].toFixed(1)} ms while the streams are held, ${idle[what].toFixed(1)} ms idle`);
      }
      // Another client's downloads meanwhile are served whole.
      const got = await otherDownloads(limited, up.json.url, 20);
      assert.deepEqual(got.filter((d) => d.status !== 200 || d.length !== 10), [], `of ${got.length} downloads`);
      if (h1) {
        // And a reader that stops for a while and reads on gets every byte where it belongs, the
        // whole file or a range: its file closed meanwhile (the stalled ones hold none) and opened
        // again where it was.
        const whole = await pausingDownload(limited, big.json.url, {}, () => uploadFiles() === 0);
        assert.equal(whole.status, 200);
        assert.ok(whole.body.equals(large), `${whole.body.length} bytes of the whole file as stored`);
        const range = await pausingDownload(limited, big.json.url, { range: 'bytes=1000003-7000002' },
          () => uploadFiles() === 0);
        assert.equal(range.status, 206);
        assert.ok(range.body.equals(large.subarray(1000003, 7000003)), `${range.body.length} bytes of the range`);
      }
    } finally {
      clearInterval(sampler);
      for (const c of held.connections) c.socket.destroy();
    }
    assert.ok(peak < limit * 7 / 8, `${peak} of the server's ${limit} descriptors in use at the most`);
    assert.ok(await until(() => uploadFiles() === 0), `${uploadFiles()} upload files open after the clients left`);
  });
}

test('a WebSocket handshake of another version is refused naming version 13', async () => {
  const answer = await new Promise((resolve, reject) => {
    const socket = net.connect(server.port, '127.0.0.1');
    const chunks = [];
    socket.on('error', reject);
    socket.on('data', (c) => {
      chunks.push(c);
      if (Buffer.concat(chunks).includes('\r\n\r\n')) socket.destroy();
    });
    socket.on('close', () => resolve(Buffer.concat(chunks).toString('latin1')));
    socket.write('GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n' +
      'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n');
  });
  assert.match(answer, /^HTTP\/1\.1 400 /);
  assert.match(answer, /\r\nsec-websocket-version: 13\r\n/i);
});

// The untrusted edge: a protected route answers a request without a token from its head, before
// any of its body is read, over HTTP/1.1 and HTTP/2; the routes that run before any token take
// only bodies of their size, and refuse a longer one as the server's limit does; connections
// that their clients close unanswered are freed at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import http2 from 'node:http2';
import net from 'node:net';
import { startServer } from './lib/harness.mjs';
import { serverPerFile } from './lib/suite.mjs';

const server = serverPerFile();

const MB = 1 << 20;

function residentBytes(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]) * 1024;
}

// Sends `head` and `body` on a new HTTP/1.1 connection and reads one answer: { status, headers,
// body, ended } where `ended` says whether the server ended the connection after the answer
// (waited for up to 30 s). The socket is left open (`socket`) when `keep` is set.
function raw(head, body = '', { keep = false } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(server.port, '127.0.0.1');
    let got = Buffer.alloc(0);
    let answer;
    let ended = false;
    const finish = () => {
      if (!keep) socket.destroy();
      resolve({ ...answer, ended, socket });
    };
    socket.on('error', () => {});
    socket.on('data', (d) => {
      got = Buffer.concat([got, d]);
      if (answer) return;
      const end = got.indexOf('\r\n\r\n');
      if (end < 0) return;
      const [statusLine, ...lines] = got.subarray(0, end).toString('latin1').split('\r\n');
      const headers = {};
      for (const line of lines) {
        const colon = line.indexOf(':');
        headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
      }
      const length = Number(headers['content-length'] ?? 0);
      if (got.length < end + 4 + length) return;
      answer = { status: Number(statusLine.split(' ')[1]), headers, body: got.subarray(end + 4, end + 4 + length).toString() };
      if (headers.connection !== 'close') return finish();
      const timer = setTimeout(finish, 30000);
      socket.once('close', () => {
        ended = true;
        clearTimeout(timer);
        finish();
      });
    });
    socket.on('close', () => answer || reject(new Error('closed before an answer: ' + got.toString('latin1').slice(0, 200))));
    socket.write(head);
    if (body) socket.write(body);
  });
}

const post = (path, fields = '') => `POST ${path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n${fields}\r\n`;
const length = (n) => `Content-Length: ${n}\r\n`;

// One request on an HTTP/2 session whose body is announced and only begun: { status, body, reset }.
function h2Begun(session, path, announced, sent) {
  return new Promise((resolve, reject) => {
    const stream = session.request({ ':method': 'POST', ':path': path, 'content-type': 'application/json',
      'content-length': String(announced) }, { endStream: false });
    let status;
    const chunks = [];
    stream.on('response', (h) => (status = h[':status']));
    stream.on('data', (c) => chunks.push(c));
    stream.on('close', () => resolve({ status, body: Buffer.concat(chunks).toString(), reset: stream.rstCode }));
    stream.on('error', (e) => (e.code === 'ERR_HTTP2_STREAM_ERROR' ? undefined : reject(e)));
    stream.write(Buffer.alloc(sent, 0x20));
  });
}

test('anonymous 300 MB bodies to protected routes: 401 from the head, nothing read', async () => {
  const paths = ['/friends/requests', '/uploads'];
  const expected = {};
  for (const path of paths) {
    const small = await raw(post(path, length(2)), '{}');
    assert.equal(small.status, 401, path);
    expected[path] = small.body;
  }
  const before = residentBytes(server.child.pid);
  const announced = 300 * MB;

  // HTTP/1.1: each connection gets its 401 and is then ended, its body left unread.
  const h1 = await Promise.all(Array.from({ length: 100 }, (_, i) => {
    const path = paths[i % 2];
    return raw(post(path, length(announced)), Buffer.alloc(32 * 1024, 0x20), { keep: true }).then((r) => ({ path, ...r }));
  }));
  for (const r of h1) {
    assert.deepEqual([r.status, r.body, r.headers.connection, r.ended], [401, expected[r.path], 'close', true], r.path);
  }
  const afterH1 = residentBytes(server.child.pid);

  // HTTP/2: each stream gets its 401 and is then reset with NO_ERROR; the sessions stay up.
  const sessions = Array.from({ length: 100 }, () => {
    const s = http2.connect(server.base);
    s.on('error', () => {});
    return s;
  });
  const h2 = await Promise.all(sessions.map((s, i) =>
    h2Begun(s, paths[i % 2], announced, 32 * 1024).then((r) => ({ path: paths[i % 2], ...r }))));
  for (const r of h2) {
    assert.deepEqual([r.status, r.body, r.reset], [401, expected[r.path], http2.constants.NGHTTP2_NO_ERROR], r.path);
  }
  const afterH2 = residentBytes(server.child.pid);
  for (const s of sessions) s.close();
  for (const r of h1) r.socket.destroy();

  assert.ok(afterH1 - before < 64 * MB, `HTTP/1.1 grew the server by ${(afterH1 - before) / MB} MB`);
  assert.ok(afterH2 - before < 64 * MB, `HTTP/2 grew the server by ${(afterH2 - before) / MB} MB`);
  assert.equal((await raw('GET /health HTTP/1.1\r\nHost: x\r\n\r\n')).status, 200);
});

test('PATCH /auth/profile checks the token before it reads the body', async () => {
  const noToken = await raw(post('/auth/profile', length(2)).replace('POST', 'PATCH'), '{}');
  assert.equal(noToken.status, 401);
  for (const announced of [300 * MB, 400 * MB]) {
    const r = await raw(post('/auth/profile', length(announced)).replace('POST', 'PATCH'), ' '.repeat(1000));
    assert.deepEqual([r.status, r.body, r.ended], [401, noToken.body, true], `${announced} bytes announced`);
  }
});

test('routes that run before any token take bodies of their size only', async () => {
  const small = 16 * 1024;
  const announce = 368640 + 64 * 1024;
  const cases = [
    // [path, limit]
    ['/auth/login', small],
    ['/auth/register', small],
    ['/auth/refresh', small],
    ['/auth/logout', small],
    ['/auth/2fa/enable', small],
    ['/setup/admin', small],
    ['/instance/check-code', small],
    ['/directory/remove', small],
    ['/directory/servers/abc/join', small],
    ['/directory/announce', announce],
  ];
  // An empty object padded with blanks to `size` bytes.
  const padded = (size) => '{}' + ' '.repeat(size - 2);
  for (const [path, limit] of cases) {
    const plain = await raw(post(path, length(2)), '{}');
    // The server's own limit, announced and never sent.
    const global = await raw(post(path, length(400 * MB)));
    assert.ok(global.status === 413 || global.status === 400, `${path}: ${global.status}`);
    const under = await raw(post(path, length(limit)), padded(limit));
    assert.deepEqual([under.status, under.body, under.ended], [plain.status, plain.body, false], `${path} at its limit`);
    const over = await raw(post(path, length(limit + 1)), padded(limit + 1));
    assert.deepEqual([over.status, over.body, over.ended], [global.status, global.body, true], `${path} one byte over`);
    const chunk = padded(limit + 1);
    const chunked = await raw(post(path, 'Transfer-Encoding: chunked\r\n'),
      `${chunk.length.toString(16)}\r\n${chunk}\r\n0\r\n\r\n`);
    assert.deepEqual([chunked.status, chunked.body, chunked.ended], [global.status, global.body, true], `${path} chunked over`);
  }
  assert.equal((await raw('GET /health HTTP/1.1\r\nHost: x\r\n\r\n')).status, 200);
});

test('a single header field over 64 KiB gets 431, and the server answers on', async () => {
  for (const size of [65 * 1024, 200 * 1024]) {
    const r = await raw(`GET /health HTTP/1.1\r\nHost: x\r\nX-Long: ${'a'.repeat(size)}\r\n\r\n`);
    assert.deepEqual([r.status, r.headers.connection, r.ended], [431, 'close', true], `${size} bytes`);
  }
  assert.equal((await raw('GET /health HTTP/1.1\r\nHost: x\r\n\r\n')).status, 200);
});

// Polls `holds` (may be async) every 20 ms; how many ms it took, or null after `bound` ms.
async function timeUntil(holds, bound) {
  const start = performance.now();
  for (;;) {
    if (await holds()) return performance.now() - start;
    if (performance.now() - start > bound) return null;
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('a burst of connections closed unanswered under a low descriptor limit leaves /health answering at once', async (t) => {
  // With 256 descriptors and the 128 the server keeps in reserve, it takes about 100 of the burst
  // before it pauses accepting; the rest wait in its listen queue. The burst comes from eight
  // addresses, 20 connections each, within what the server gives one address (an eighth of its
  // descriptors).
  const limited = await startServer({ launcher: ['prlimit', '--nofile=256:256'] });
  t.after(() => limited.stop());
  // The server's sockets (its listening socket, its database connections and the clients'); the
  // descriptors that each I/O thread makes when it serves its first connection are no sockets.
  const fdDir = `/proc/${limited.child.pid}/fd`;
  const held = () => readdirSync(fdDir).filter((fd) => {
    try {
      return readlinkSync(`${fdDir}/${fd}`).startsWith('socket:');
    } catch {
      return false;
    }
  }).length;
  const before = held();
  const burst = await Promise.all(Array.from({ length: 160 }, (_, i) => new Promise((resolve, reject) => {
    const socket = net.connect({ port: limited.port, host: '127.0.0.1', localAddress: `127.0.0.${10 + (i % 8)}` },
      () => resolve(socket));
    socket.on('error', reject);
  })));
  assert.ok(await timeUntil(() => held() >= before + 60, 10000), `the server took part of the burst: ${held() - before}`);
  for (const socket of burst) socket.destroy();
  // The head time-out is 30 s: an answer well before it means that the connections were freed
  // and accepting resumed as soon as the clients left.
  const answered = await timeUntil(async () => {
    try {
      return (await fetch(limited.url('/health'), { signal: AbortSignal.timeout(1000) })).status === 200;
    } catch {
      return false;
    }
  }, 10000);
  assert.ok(answered !== null, '/health answered');
  assert.ok(await timeUntil(() => held() <= before, 10000), `sockets freed: ${held()} held, ${before} before`);
});

// HTTP/2 with prior knowledge on the server's one port: the same answers as over HTTP/1.1, streams
// answered as their handlers finish, and hostile frames ending only their own connection.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import { promisify } from 'node:util';
import { serverPerFile } from './lib/suite.mjs';
import { request, startServer } from './lib/harness.mjs';
import { registerUser, PASSWORD } from './lib/users.mjs';
import { PREFACE, T, END_STREAM, END_HEADERS, frame, getHead, literal as hpackLiteral } from './lib/h2-attack.mjs';

const server = serverPerFile();
const execFileP = promisify(execFile);

// curl's answer over HTTP/1.1 or prior-knowledge HTTP/2: status, headers (names lower-cased,
// Date left out) and body bytes.
async function curl(version, method, path, { headers = {}, body } = {}) {
  const args = ['-sS', '-i', '--max-time', '20', version === 2 ? '--http2-prior-knowledge' : '--http1.1'];
  args.push(...(method === 'HEAD' ? ['-I'] : ['-X', method]));
  for (const [name, value] of Object.entries(headers)) args.push('-H', `${name}: ${value}`);
  if (body !== undefined) args.push('--data-binary', body);
  args.push(server.url(path));
  const { stdout } = await execFileP('curl', args, { encoding: 'buffer', maxBuffer: 1 << 24 });
  const end = stdout.indexOf('\r\n\r\n');
  const [statusLine, ...lines] = stdout.subarray(0, end).toString('latin1').split('\r\n');
  const fields = {};
  for (const line of lines) {
    const colon = line.indexOf(':');
    const name = line.slice(0, colon).toLowerCase();
    if (name !== 'date') fields[name] = line.slice(colon + 1).trim();
  }
  return { status: Number(statusLine.split(' ')[1]), headers: fields, body: stdout.subarray(end + 4).toString('latin1') };
}

// One request on an open node:http2 session: { status, headers, body, reset } (reset: the
// RST_STREAM code when the server reset the stream).
function h2(session, path, { method = 'GET', headers = {}, body, end = true } = {}) {
  return new Promise((resolve, reject) => {
    const stream = session.request({ ':method': method, ':path': path, ...headers }, { endStream: false });
    let status;
    let got = {};
    const chunks = [];
    stream.on('response', (h) => {
      status = h[':status'];
      got = h;
    });
    stream.on('data', (c) => chunks.push(c));
    stream.on('close', () => resolve({ status, headers: got, body: Buffer.concat(chunks).toString(), reset: stream.rstCode }));
    stream.on('error', (e) => (e.code === 'ERR_HTTP2_STREAM_ERROR' ? undefined : reject(e)));
    if (body !== undefined) stream.write(body);
    if (end) stream.end();
  });
}

function connect() {
  const session = http2.connect(server.base);
  session.on('error', () => {});
  return session;
}

test('the same requests get the same answers over HTTP/1.1 and HTTP/2', async () => {
  await registerUser(server, { username: 'iki_protokol' });
  const origin = { origin: 'https://app.example' };
  const json = { 'content-type': 'application/json' };
  const cases = [
    // [what, method, path, options]
    ['health', 'GET', '/health', {}],
    ['health, HEAD', 'HEAD', '/health', {}],
    ['fallback', 'GET', '/no/such/path?x=1', {}],
    ['405 with Allow', 'DELETE', '/health', {}],
    ['CORS preflight', 'OPTIONS', '/auth/login',
      { headers: { ...origin, 'access-control-request-method': 'POST', 'access-control-request-headers': 'content-type' } }],
    ['origin echoed', 'GET', '/health', { headers: origin }],
    ['wrong password', 'POST', '/auth/login', { headers: json, body: JSON.stringify({ identifier: 'iki_protokol', password: 'yanlis' }) }],
    ['malformed JSON', 'POST', '/auth/register', { headers: json, body: '{"email": "a@b.c",' }],
    ['not an object', 'GET', '/setup/status', {}],
  ];
  for (const [what, method, path, options] of cases) {
    const one = await curl(1, method, path, options);
    const two = await curl(2, method, path, options);
    assert.deepEqual(two, one, what);
  }
  // A login answers with fresh tokens each time: the same status and members.
  const login = { headers: json, body: JSON.stringify({ identifier: 'iki_protokol', password: PASSWORD }) };
  const one = await curl(1, 'POST', '/auth/login', login);
  const two = await curl(2, 'POST', '/auth/login', login);
  assert.equal(one.status, 201);
  assert.deepEqual([two.status, two.headers['content-type'], Object.keys(JSON.parse(two.body))],
    [one.status, one.headers['content-type'], Object.keys(JSON.parse(one.body))]);
});

test('nghttp gets the fallback and the health answer on one connection', async () => {
  const { stdout } = await execFileP('nghttp', ['-n', '-s', '-t', '10', server.url('/health'), server.url('/nope')]);
  // -s prints one line per finished request: its status... and the path last
  const lines = stdout.split('\n').filter((l) => /\/(health|nope)$/.test(l));
  assert.equal(lines.length, 2, stdout);
  assert.match(lines.find((l) => l.endsWith('/health')), /\s200\s/);
  assert.match(lines.find((l) => l.endsWith('/nope')), /\s404\s/);
});

test('streams of one connection are answered as their handlers finish', async () => {
  const session = connect();
  try {
    const open = await h2(session, '/socket.io/?EIO=4&transport=polling');
    assert.equal(open.status, 200);
    const sid = JSON.parse(open.body.slice(1)).sid;
    const order = [];
    // A long poll waits until the session has something to send. Its stream is opened first on the
    // connection: the server has it before the others.
    const slow = h2(session, `/socket.io/?EIO=4&transport=polling&sid=${sid}`).then((r) => (order.push('poll'), r));
    const fast = await Promise.all([
      h2(session, '/health').then((r) => (order.push('health'), r)),
      h2(session, '/nope').then((r) => (order.push('fallback'), r)),
      h2(session, '/setup/status').then((r) => (order.push('database'), r)),
    ]);
    assert.deepEqual(fast.map((r) => r.status), [200, 404, 200]);
    assert.deepEqual(order.sort(), ['database', 'fallback', 'health']);
    // A packet posted to the session ends the poll: the namespace it asks for does not exist.
    const post = await h2(session, `/socket.io/?EIO=4&transport=polling&sid=${sid}`, {
      method: 'POST', headers: { 'content-type': 'text/plain;charset=UTF-8' }, body: '40/elsewhere,',
    });
    assert.deepEqual([post.status, post.body], [200, 'ok']);
    const poll = await slow;
    assert.equal(poll.status, 200);
    assert.match(poll.body, /^44\/elsewhere,.*Invalid namespace/);
    assert.equal(order.at(-1), 'poll');
  } finally {
    session.close();
  }
});

test('socket.io over HTTP/2: polling works, the WebSocket transport gets the standard refusal', async () => {
  const session = connect();
  try {
    const ws = await h2(session, '/socket.io/?EIO=4&transport=websocket');
    assert.deepEqual([ws.status, JSON.parse(ws.body)], [400, { code: 3, message: 'Bad request' }]);
  } finally {
    session.close();
  }
});

test('a body over the limit is answered and the rest of it refused with RST_STREAM NO_ERROR', async () => {
  const session = connect();
  try {
    // 1 GiB declared, a little sent: the handler answers at once, as over HTTP/1.1.
    const big = await h2(session, '/auth/login', {
      method: 'POST', headers: { 'content-type': 'application/json', 'content-length': String(1 << 30) },
      body: Buffer.alloc(64 * 1024, 'a'), end: false,
    });
    assert.deepEqual([big.status, big.body, big.reset], [413, 'Failed to buffer the request body: length limit exceeded', 0]);
    // The connection goes on.
    assert.equal((await h2(session, '/health')).status, 200);
  } finally {
    session.close();
  }
});

// ---- raw frames ----

const ERR = { NO_ERROR: 0, PROTOCOL_ERROR: 1, FRAME_SIZE_ERROR: 6, COMPRESSION_ERROR: 9, ENHANCE_YOUR_CALM: 11 };
// A literal field without indexing, with a new name.
const literal = (name, value) => hpackLiteral(name, value, false);

// GET / over http (static table entries 2, 6, 4) with an authority.
const GET_ROOT = Buffer.concat([Buffer.from([0x82, 0x86, 0x84]), literal(':authority', 'localhost')]);

function parseFrames(data) {
  const frames = [];
  for (let at = 0; at + 9 <= data.length;) {
    const length = data.readUIntBE(at, 3);
    frames.push({ type: data[at + 3], flags: data[at + 4], stream: data.readUInt32BE(at + 5) & 0x7fffffff,
      payload: data.subarray(at + 9, at + 9 + length) });
    at += 9 + length;
  }
  return frames;
}

// Writes `bytes` on a new connection and collects what comes back until the server closes it (or
// 60 s pass): { text, frames }. With `end`, the client ends its side after the bytes; with
// `hangUp` (a test of the frames received so far), it ends the connection with a GOAWAY once the
// frames it waits for have come, for connections that the server keeps open.
function exchange(bytes, { end = false, hangUp } = {}) {
  return new Promise((resolve) => {
    const socket = net.connect(server.port, '127.0.0.1');
    const chunks = [];
    const timer = setTimeout(() => socket.destroy(), 60000);
    let hungUp = false;
    socket.on('data', (c) => {
      chunks.push(c);
      if (!hangUp || hungUp || !hangUp(parseFrames(Buffer.concat(chunks)))) return;
      hungUp = true;
      socket.end(frame(T.GOAWAY, 0, 0, Buffer.alloc(8)));
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      clearTimeout(timer);
      const data = Buffer.concat(chunks);
      const text = data.toString('latin1');
      resolve({ text, frames: text.startsWith('HTTP/') ? [] : parseFrames(data) });
    });
    if (end) socket.end(bytes);
    else socket.write(bytes);
  });
}

const goaway = (r) => {
  const g = r.frames.find((f) => f.type === T.GOAWAY);
  return g && g.payload.readUInt32BE(4);
};

test('hostile HTTP/2 input ends its own connection with the right GOAWAY; HTTP/1.1 clients are served meanwhile', async () => {
  const settings = frame(T.SETTINGS, 0, 0);
  const resetBurst = [];
  for (let i = 0; i < 10000; i++) {
    const id = 2 * i + 1;
    resetBurst.push(frame(T.HEADERS, END_HEADERS, id, GET_ROOT), frame(T.RST_STREAM, 0, id, Buffer.from([0, 0, 0, 8])));
  }
  const pings = [];
  for (let i = 0; i < 5000; i++) pings.push(frame(T.PING, 0, 0, Buffer.alloc(8)));
  const settingsFlood = [];
  for (let i = 0; i < 5000; i++) settingsFlood.push(settings);
  // Connection windows opened a byte at a time, with nothing sent to give back.
  const windowFlood = [];
  for (let i = 0; i < 5000; i++) windowFlood.push(frame(T.WINDOW_UPDATE, 0, 0, Buffer.from([0, 0, 0, 1])));
  // A head of more than 400 KiB in 26 frames of 16 000-byte fields.
  const field = (i) => literal(`x-field-${String(i).padStart(2, '0')}`, 'v'.repeat(16000));
  const longHead = [frame(T.HEADERS, 0, 1, Buffer.concat([GET_ROOT, field(0)]))];
  for (let i = 1; i < 26; i++) longHead.push(frame(T.CONTINUATION, i === 25 ? END_HEADERS | END_STREAM : 0, 1, field(i)));

  const cases = [
    // [what, bytes, check]
    ['a truncated preface is an HTTP/1.1 request line', PREFACE.subarray(0, 18),
      (r) => assert.match(r.text, /^HTTP\/1\.1 400 /), { end: true }],
    ['frames before the preface', Buffer.concat([settings, frame(T.HEADERS, END_HEADERS | END_STREAM, 1, GET_ROOT)]),
      (r) => assert.match(r.text, /^HTTP\/1\.1 400 /), { end: true }],
    ['HEADERS without END_HEADERS, then another stream', Buffer.concat([PREFACE, settings,
      frame(T.HEADERS, END_STREAM, 1, GET_ROOT), frame(T.HEADERS, END_HEADERS | END_STREAM, 3, GET_ROOT)]),
      (r) => assert.equal(goaway(r), ERR.PROTOCOL_ERROR)],
    ['a new stream on an id below one already used', Buffer.concat([PREFACE, settings,
      frame(T.HEADERS, END_HEADERS | END_STREAM, 5, GET_ROOT), frame(T.HEADERS, END_HEADERS | END_STREAM, 3, GET_ROOT)]),
      (r) => assert.equal(goaway(r), ERR.PROTOCOL_ERROR)],
    ['a bad HPACK index', Buffer.concat([PREFACE, settings, frame(T.HEADERS, END_HEADERS | END_STREAM, 1, Buffer.from([0xff, 0x7f]))]),
      (r) => assert.equal(goaway(r), ERR.COMPRESSION_ERROR)],
    ['a PING of the wrong size', Buffer.concat([PREFACE, settings, frame(T.PING, 0, 0, Buffer.alloc(7))]),
      (r) => assert.equal(goaway(r), ERR.FRAME_SIZE_ERROR)],
    ['rapid reset: 10 000 HEADERS + RST_STREAM', Buffer.concat([PREFACE, settings, ...resetBurst]),
      (r) => assert.equal(goaway(r), ERR.ENHANCE_YOUR_CALM)],
    ['a PING flood', Buffer.concat([PREFACE, settings, ...pings]), (r) => assert.equal(goaway(r), ERR.ENHANCE_YOUR_CALM)],
    ['a SETTINGS flood', Buffer.concat([PREFACE, ...settingsFlood]), (r) => assert.equal(goaway(r), ERR.ENHANCE_YOUR_CALM)],
    ['a WINDOW_UPDATE flood', Buffer.concat([PREFACE, settings, ...windowFlood]),
      (r) => assert.equal(goaway(r), ERR.ENHANCE_YOUR_CALM)],
    ['a head over the limit gets 431', Buffer.concat([PREFACE, settings, ...longHead]), (r) => {
      const headers = r.frames.find((f) => f.type === T.HEADERS && f.stream === 1);
      // :status 431 is not in the static table: it goes out as a literal whose value "431" is
      // plain text (its Huffman code is no shorter)
      assert.ok(headers && headers.payload.includes(Buffer.from('431')), 'no 431 answer');
    }, { hangUp: (frames) => frames.some((f) => f.type === T.HEADERS && f.stream === 1) }],
  ];
  for (const [what, bytes, check, opts] of cases) {
    const health = Array.from({ length: 3 }, () => request(server, 'GET', '/health'));
    const result = await exchange(bytes, opts);
    check(result);
    for (const h of await Promise.all(health)) assert.equal(h.status, 200, what);
  }
  assert.equal((await curl(2, 'GET', '/health')).status, 200);
  assert.doesNotMatch(server.output(), /connection task failed|request handler failed/);
});

// Writes `opening` on a new connection and calls `onFrame(frame, socket)` for each frame that
// comes back; resolves with the frames once the server closes the connection or the client ends
// it (on the PING ACK that answers the PING it sends last), or after 60 s.
function converse(opening, onFrame = () => {}) {
  return new Promise((resolve) => {
    const socket = net.connect(server.port, '127.0.0.1');
    const frames = [];
    let input = Buffer.alloc(0);
    const timer = setTimeout(() => socket.destroy(), 60000);
    socket.on('error', () => {});
    socket.on('data', (chunk) => {
      input = Buffer.concat([input, chunk]);
      while (input.length >= 9 && input.length >= 9 + input.readUIntBE(0, 3)) {
        const [f] = parseFrames(input.subarray(0, 9 + input.readUIntBE(0, 3)));
        input = input.subarray(9 + f.payload.length);
        frames.push(f);
        if (f.type === T.PING && f.flags & 1) socket.end();
        else if (!socket.writableEnded) onFrame(f, socket);
      }
    });
    socket.on('close', () => {
      clearTimeout(timer);
      resolve({ frames });
    });
    socket.write(opening);
  });
}

const windowUpdate = (stream, increment) => {
  const payload = Buffer.alloc(4);
  payload.writeUInt32BE(increment);
  return frame(T.WINDOW_UPDATE, 0, stream, payload);
};
const ping = frame(T.PING, 0, 0, Buffer.alloc(8));
// POST /auth/login (static entries 3 and 6) with a JSON body of 100 bytes to come.
const POST_LOGIN = Buffer.concat([Buffer.from([0x83, 0x86]), literal(':path', '/auth/login'),
  literal(':authority', 'localhost'), literal('content-type', 'application/json'), literal('content-length', '100')]);
// SETTINGS with an INITIAL_WINDOW_SIZE of `size`.
const windowOf = (size) => {
  const payload = Buffer.from([0, 4, 0, 0, 0, 0]);
  payload.writeUInt32BE(size, 2);
  return frame(T.SETTINGS, 0, 0, payload);
};

test('WINDOW_UPDATE frames on a stream count in the control-frame budget unless they give back what was sent', async () => {
  // A stored upload of 2 MiB.
  const owner = await registerUser(server, { username: 'pencere' });
  const bytes = Buffer.alloc(2 << 20, 'k');
  const up = await request(server, 'POST', '/uploads', {
    body: { data: `data:;base64,${bytes.toString('base64')}`, name: 'big.txt', type: 'text/plain' },
    headers: { authorization: `Bearer ${owner.accessToken}` },
  });
  assert.equal(up.status, 201, up.text);
  const download = frame(T.HEADERS, END_HEADERS | END_STREAM, 1, getHead(up.json.url));
  const settings = frame(T.SETTINGS, 0, 0);
  const flood = (stream) => Buffer.concat(Array.from({ length: 5000 }, () => windowUpdate(stream, 1)));
  const ended = (f) => f.stream === 1 && f.flags & END_STREAM && (f.type === T.DATA || f.type === T.HEADERS);

  const floods = [
    // [what, opening, onFrame]
    ['a POST whose body never comes', Buffer.concat([PREFACE, settings,
      frame(T.HEADERS, END_HEADERS, 1, POST_LOGIN), flood(1), ping])],
    ['a GET that was answered', Buffer.concat([PREFACE, settings, frame(T.HEADERS, END_HEADERS | END_STREAM, 1,
      getHead('/health'))]), (f, socket) => ended(f) && socket.write(Buffer.concat([flood(1), ping]))],
    // Each DATA byte given back with a WINDOW_UPDATE of its own, on the stream and the connection.
    ['a download that gives back each byte alone', Buffer.concat([PREFACE, windowOf(4096), download]), (f, socket) => {
      if (f.type === T.DATA && f.stream === 1) {
        const back = Buffer.concat([windowUpdate(1, 1), windowUpdate(0, 1)]);
        socket.write(Buffer.concat(Array.from({ length: f.payload.length }, () => back)));
      }
      if (ended(f)) socket.write(ping);
    }],
  ];
  for (const [what, opening, onFrame] of floods) {
    const health = Array.from({ length: 3 }, () => request(server, 'GET', '/health'));
    const result = await converse(opening, onFrame);
    assert.equal(goaway(result), ERR.ENHANCE_YOUR_CALM, what);
    for (const h of await Promise.all(health)) assert.equal(h.status, 200, what);
  }

  // A reader with a small window that gives back each DATA frame as it comes, on the stream and
  // the connection: some 2 000 frames, all of them read.
  let got = 0;
  const steady = await converse(Buffer.concat([PREFACE, windowOf(1024), download]), (f, socket) => {
    if (f.type === T.DATA && f.stream === 1 && f.payload.length > 0) {
      got += f.payload.length;
      socket.write(Buffer.concat([windowUpdate(1, f.payload.length), windowUpdate(0, f.payload.length)]));
    }
    if (ended(f)) socket.write(ping);
  });
  assert.equal(goaway(steady), undefined);
  assert.equal(got, bytes.length);
});

// Resolves with what `socket` has received once it matches `pattern`, or when it closes.
function received(socket, pattern) {
  return new Promise((resolve) => {
    const check = () => {
      if (pattern.test(socket.got) || socket.destroyed) resolve(socket.got);
      else socket.once('data', () => setImmediate(check));
    };
    socket.once('close', check);
    check();
  });
}

// One GET of `path` on a new HTTP/1.1 connection from `localAddress`: its status, 0 when it failed
// or took more than 10 s.
function freshStatus(target, path, localAddress = '127.0.0.1') {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port: target.port, path, localAddress, agent: false, timeout: 10000 },
      (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', () => resolve(0));
  });
}

test('idle connections from many addresses, together past the descriptor limit, make room for a new client', async (t) => {
  // 512 descriptors: an eighth (64) for each address, and 256 connections in all beside the answer
  // files and the reserve. Eight addresses open 60 connections each, and ask nothing.
  const limit = 512;
  const limited = await startServer({ launcher: ['prlimit', `--nofile=${limit}:${limit}`] });
  t.after(() => limited.stop());
  const owner = await registerUser(limited, { username: 'yer_arayan' });

  // A streamed upload begun before them: its connection is older than every idle one, and holds
  // a request all along.
  const body = Buffer.from(JSON.stringify({ data: `data:;base64,${Buffer.alloc(96 << 10, 'u').toString('base64')}`,
    name: 'late.txt', type: 'text/plain' }));
  const upload = net.connect(limited.port, '127.0.0.1');
  upload.got = '';
  upload.on('data', (c) => (upload.got += c.toString('latin1')));
  upload.on('error', () => {});
  upload.write(`POST /uploads HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer ${owner.accessToken}\r\n` +
    `Content-Type: application/json\r\nContent-Length: ${body.length}\r\nExpect: 100-continue\r\n\r\n`);
  assert.match(await received(upload, /\r\n\r\n/), /^HTTP\/1\.1 100 /);
  upload.write(body.subarray(0, body.length / 2));

  // The idle connections; while `reopen` holds, each one the server closes is opened again at once.
  const idle = [];
  let reopen = false;
  const openIdle = (localAddress) => {
    const c = { got: 0, closed: false };
    c.socket = net.connect({ port: limited.port, host: '127.0.0.1', localAddress });
    c.socket.on('error', () => {});
    c.socket.on('data', (chunk) => (c.got += chunk.length));
    c.socket.on('close', () => {
      c.closed = true;
      if (reopen) openIdle(localAddress);
    });
    c.socket.write(Buffer.concat([PREFACE, frame(T.SETTINGS, 0, 0)]));
    idle.push(c);
  };
  // Each one is served (the server's SETTINGS came) or closed.
  const settled = async () => {
    for (const end = Date.now() + 20000; Date.now() < end && !idle.every((c) => c.closed || c.got > 0);) {
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  for (let i = 0; i < 8; i++) for (let n = 0; n < 60; n++) openIdle(`127.0.0.${i + 2}`);
  try {
    await settled();
    assert.equal(await freshStatus(limited, '/health'), 200, 'a new client is answered');
    // Also while the closed ones come back as fast as they are closed.
    reopen = true;
    for (let i = 0; i < 5; i++) assert.equal(await freshStatus(limited, '/health'), 200, `request ${i} while they come back`);
    reopen = false;
    await settled();
    // The server's closes reach the clients in their own time; the bound on all connections is
    // half the descriptors here.
    const open = () => idle.filter((c) => !c.closed).length;
    for (const end = Date.now() + 10000; Date.now() < end && open() > limit / 2;) await new Promise((r) => setTimeout(r, 20));
    assert.ok(open() <= limit / 2 && open() > 0, `${open()} of ${idle.length} idle connections kept`);
    upload.write(body.subarray(body.length / 2));
    assert.match(await received(upload, /\r\n\r\nHTTP\/1\.1 [^]*\r\n\r\n/), /^HTTP\/1\.1 100 Continue\r\n\r\nHTTP\/1\.1 201 /);
  } finally {
    upload.destroy();
    for (const c of idle) c.socket.destroy();
  }
});

test('h2load: 100 000 requests over 64 connections, and the memory comes back', async () => {
  const rss = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${server.child.pid}/status`, 'utf8'))[1]);
  const load = () => execFileP('h2load', ['-n', '100000', '-c', '64', '-m', '10', server.url('/nope')], { maxBuffer: 1 << 24 });
  await execFileP('h2load', ['-n', '10000', '-c', '64', '-m', '10', server.url('/nope')]);  // warm-up
  const before = rss();
  const { stdout } = await load();
  assert.match(stdout, /requests: 100000 total, 100000 started, 100000 done, .* 0 errored, 0 timeout/, stdout);
  assert.match(stdout, /status codes: 0 2xx, 0 3xx, 100000 4xx, 0 5xx/);
  // Under AddressSanitizer freed memory waits in the sanitizer's quarantine (256 MiB) before it
  // is used again, so the resident size measures that queue, not the server. (GCC links the
  // sanitizer's runtime as libasan, clang into the program: its name is in both.)
  if (readFileSync(`/proc/${server.child.pid}/exe`).includes('__asan_init')) return;
  // The threads give back what the load took once they have finished with it: waited for, up to 30 s.
  let grown = rss() - before;
  for (const deadline = Date.now() + 30000; grown >= 32 * 1024 && Date.now() < deadline; grown = rss() - before) {
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(grown < 32 * 1024, `resident memory grew by ${grown} KiB`);
});

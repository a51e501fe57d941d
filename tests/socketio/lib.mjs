// Helpers of the socket.io library tests: start socketio-testhost, load the npm clients from
// tests/api/node_modules, and talk raw Engine.IO over HTTP and WebSocket where the clients
// cannot be made to misbehave.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { randomBytes, createHash } from 'node:crypto';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

const require = createRequire(new URL('../api/package.json', import.meta.url));
export const { io } = require('socket.io-client');
export const { Socket: EngineSocket } = require('engine.io-client');
export { sleep };

export const HOST_BIN = process.env.SOCKETIO_TESTHOST ?? process.argv[2];
if (!HOST_BIN) throw new Error('SOCKETIO_TESTHOST is not set');

// Starts the test host with extra command-line arguments; resolves once it listens.
export async function startHost(args = []) {
  const child = spawn(HOST_BIN, ['--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`testhost did not start: ${stderr}`)), 60000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening (\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on('exit', (code) => reject(new Error(`testhost exited with ${code}: ${stderr}`)));
  });
  const url = `http://127.0.0.1:${port}`;
  return {
    port,
    url,
    child,
    async stop() {
      if (child.exitCode !== null) return;
      const done = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await done;
    },
  };
}

// Resolves with [event, ...arguments] of the first of `events` on `emitter`; rejects after `ms`.
// Its listeners and its timer go as soon as one of them comes: nothing of a settled wait keeps the
// test process alive.
export function first(emitter, events, ms = 30000) {
  return new Promise((resolve, reject) => {
    const handlers = new Map();
    const done = () => {
      clearTimeout(timer);
      for (const [event, handler] of handlers) emitter.off(event, handler);
    };
    const timer = setTimeout(() => {
      done();
      reject(new Error(`no "${events.join('" or "')}" within ${ms} ms`));
    }, ms);
    for (const event of events) {
      const handler = (...args) => {
        done();
        resolve([event, ...args]);
      };
      handlers.set(event, handler);
      emitter.on(event, handler);
    }
  });
}

// Resolves with the arguments of the next `event` on `emitter`; rejects after `ms`.
export async function once(emitter, event, ms = 30000) {
  const [, ...args] = await first(emitter, [event], ms);
  return args;
}

// Waits until `promise` settles or `ms` have passed, whichever comes first; the timer goes with it.
export async function within(promise, ms) {
  let timer;
  try {
    return await Promise.race([promise, new Promise((resolve) => (timer = setTimeout(resolve, ms)))]);
  } finally {
    clearTimeout(timer);
  }
}

// A connected socket.io client; closes with the test. Its connect time-out is generous: tests open
// many at once on machines that may be busy.
export async function connect(url, options = {}, nsp = '/') {
  const socket = io(url + nsp, { forceNew: true, reconnection: false, timeout: 60000, ...options });
  const [event, payload] = await first(socket, ['auth', 'connect_error']);
  if (event === 'connect_error') throw payload;
  socket.authPayload = payload;
  return socket;
}

// ---- raw Engine.IO over polling ----

export function pollUrl(base, sid) {
  return `${base}/socket.io/?EIO=4&transport=polling${sid ? `&sid=${sid}` : ''}`;
}

export async function handshake(base) {
  const res = await fetch(pollUrl(base));
  const body = await res.text();
  if (res.status !== 200 || body[0] !== '0') throw new Error(`handshake failed: ${res.status} ${body}`);
  return JSON.parse(body.slice(1));
}

export async function get(base, sid) {
  const res = await fetch(pollUrl(base, sid));
  return { status: res.status, body: await res.text() };
}

export async function post(base, sid, body) {
  const res = await fetch(pollUrl(base, sid), { method: 'POST', body });
  return { status: res.status, body: await res.text() };
}

// ---- raw WebSocket (client side of RFC 6455) ----

export class RawWebSocket {
  static open(port, path) {
    return new Promise((resolve, reject) => {
      const key = randomBytes(16).toString('base64');
      const sock = net.connect(port, '127.0.0.1');
      const ws = new RawWebSocket(sock);
      let head = Buffer.alloc(0);
      const onData = (d) => {
        head = Buffer.concat([head, d]);
        const end = head.indexOf('\r\n\r\n');
        if (end < 0) return;
        sock.off('data', onData);
        const text = head.subarray(0, end).toString();
        ws.status = Number(text.split(' ')[1]);
        ws.head = text;
        const accept = createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
        if (ws.status === 101 && !text.includes(`Sec-WebSocket-Accept: ${accept}`)) reject(new Error('bad accept key'));
        ws.attach(head.subarray(end + 4));
        resolve(ws);
      };
      sock.on('data', onData);
      sock.on('error', reject);
      sock.write(
        `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
      );
    });
  }

  constructor(sock) {
    this.sock = sock;
    this.buf = Buffer.alloc(0);
    this.messages = [];
    this.waiters = [];
    this.closeCode = null;
    this.ended = false;
  }

  attach(rest) {
    this.sock.on('data', (d) => this.onData(d));
    this.sock.on('close', () => {
      this.ended = true;
      this.wake();
    });
    if (rest.length) this.onData(rest);
  }

  onData(d) {
    this.buf = Buffer.concat([this.buf, d]);
    for (;;) {
      if (this.buf.length < 2) return;
      const op = this.buf[0] & 0x0f;
      let len = this.buf[1] & 0x7f;
      let off = 2;
      if (len === 126) {
        if (this.buf.length < 4) return;
        len = this.buf.readUInt16BE(2);
        off = 4;
      } else if (len === 127) {
        if (this.buf.length < 10) return;
        len = Number(this.buf.readBigUInt64BE(2));
        off = 10;
      }
      if (this.buf.length < off + len) return;
      const payload = this.buf.subarray(off, off + len);
      this.buf = this.buf.subarray(off + len);
      if (op === 0x8) this.closeCode = payload.length >= 2 ? payload.readUInt16BE(0) : 1005;
      else if (op === 0x1) this.messages.push(payload.toString());
      else if (op === 0x2) this.messages.push(Buffer.from(payload));
      this.wake();
    }
  }

  wake() {
    const w = this.waiters;
    this.waiters = [];
    for (const f of w) f();
  }

  // The next data message (text as a string, binary as a Buffer); null once the connection ended.
  async next(ms = 30000) {
    const deadline = Date.now() + ms;
    while (this.messages.length === 0) {
      if (this.ended || this.closeCode !== null) return null;
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('no WebSocket message in time');
      await within(new Promise((r) => this.waiters.push(r)), left);
    }
    return this.messages.shift();
  }

  // Resolves when the server closed the connection (its close frame or the TCP end).
  async closed(ms = 30000) {
    const deadline = Date.now() + ms;
    while (!this.ended && this.closeCode === null) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('connection still open');
      await within(new Promise((r) => this.waiters.push(r)), left);
    }
    return this.closeCode;
  }

  // Sends one masked frame; `fin` false starts or continues a fragmented message.
  sendFrame(opcode, payload, fin = true) {
    this.sock.write(this.frame(opcode, payload, fin));
  }

  // The bytes of one masked frame.
  frame(opcode, payload, fin = true) {
    const data = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
    const mask = randomBytes(4);
    let header;
    if (data.length < 126) {
      header = Buffer.from([(fin ? 0x80 : 0) | opcode, 0x80 | data.length]);
    } else if (data.length <= 0xffff) {
      header = Buffer.alloc(4);
      header[0] = (fin ? 0x80 : 0) | opcode;
      header[1] = 0x80 | 126;
      header.writeUInt16BE(data.length, 2);
    } else {
      header = Buffer.alloc(10);
      header[0] = (fin ? 0x80 : 0) | opcode;
      header[1] = 0x80 | 127;
      header.writeBigUInt64BE(BigInt(data.length), 2);
    }
    const masked = Buffer.alloc(data.length);
    for (let i = 0; i < data.length; i++) masked[i] = data[i] ^ mask[i & 3];
    return Buffer.concat([header, mask, masked]);
  }

  send(text) {
    this.sendFrame(0x1, text);
  }

  sendBinary(buf) {
    this.sendFrame(0x2, buf);
  }

  destroy() {
    this.sock.destroy();
  }
}

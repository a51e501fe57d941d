// A small client side of "/stream" for the load scripts: bare WebSocket connections (RFC 6455 on
// node:net) that speak the few Engine.IO and socket.io packets they need, so that thousands of
// clients cost little next to the server under test.
import { randomBytes } from 'node:crypto';
import net from 'node:net';

// A WebSocket client connection: resolves to { send(text), close() }; `onText(buffer, conn)` runs
// for every text message.
export function websocket(url, onText) {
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

const EVENT = Buffer.from('42/stream,["');

// The name of a "/stream" event packet (42/stream,["name",...]), or null for any other packet.
export function eventName(data) {
  if (data.length <= EVENT.length || !data.subarray(0, EVENT.length).equals(EVENT)) return null;
  const end = data.indexOf(0x22, EVENT.length);
  return end < 0 ? null : data.toString('latin1', EVENT.length, end);
}

// One client of "/stream": Engine.IO over WebSocket, the namespace joined with the access token
// and, with `org`, "subscribe" to that organization. Resolves to the connection once connected
// (and subscribed); `onEvent(data)` gets every event packet that arrives after that, as a buffer,
// and with `early` those that arrive before as well. Rejects when refused, or after `timeoutMs`.
export function streamClient(baseUrl, token, { org, onEvent = () => {}, early = false, timeoutMs = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    let ready = false;
    const timer = setTimeout(() => reject(new Error(`client not connected within ${timeoutMs / 1000} s`)), timeoutMs);
    const done = (ws) => {
      ready = true;
      clearTimeout(timer);
      resolve(ws);
    };
    const onText = (data, ws) => {
      if ((ready || early) && data[0] === 0x34 && data[1] === 0x32) return onEvent(data); // "42"
      const text = data.toString();
      if (text === '2') return ws.send('3');
      if (ready) return;
      if (text.startsWith('0{')) return ws.send(`40/stream,${JSON.stringify({ token })}`);
      if (text.startsWith('44/stream,')) return reject(new Error('connect error ' + text));
      if (text.startsWith('41/stream,')) return reject(new Error('refused by the server'));
      if (text.startsWith('40/stream,')) {
        if (!org) return done(ws);
        return ws.send(`42/stream,0${JSON.stringify(['subscribe', { organizationId: org }])}`);
      }
      if (text.startsWith('43/stream,0')) {
        if (text !== '43/stream,0[{"ok":true}]') return reject(new Error('subscribe answered ' + text));
        done(ws);
      }
    };
    websocket(`${baseUrl}/socket.io/?EIO=4&transport=websocket`, onText).catch(reject);
  });
}

// streamClient for each token, 50 at a time; the connections are pushed onto `sockets`. Resolves
// to the number that failed to connect.
export async function streamClientsInWaves(baseUrl, tokens, options, sockets) {
  let failed = 0;
  for (let i = 0; i < tokens.length; i += 50) {
    const wave = await Promise.allSettled(tokens.slice(i, i + 50).map((t) => streamClient(baseUrl, t, options)));
    for (const r of wave) {
      if (r.status === 'fulfilled') sockets.push(r.value);
      else failed++;
    }
  }
  return failed;
}

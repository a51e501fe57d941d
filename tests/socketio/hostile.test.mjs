// Hostile socket.io input: each case gets its exact answer (a reply or the close code), and the
// server keeps answering a client that was connected all along.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, connect, once, RawWebSocket, handshake, get, post } from './lib.mjs';

const placeholders = (n) => Array.from({ length: n }, (_, num) => ({ _placeholder: true, num }));
const binaryEvent = (n, args = placeholders(n)) => `45${n}-${JSON.stringify(['message', ...args])}`;

// A raw WebSocket joined to "/", with the host's "auth" event read.
async function openSocket(port) {
  const ws = await RawWebSocket.open(port, '/socket.io/?EIO=4&transport=websocket');
  assert.equal(ws.status, 101);
  assert.match(await ws.next(), /^0\{"sid":/);
  ws.send('40');
  assert.match(await ws.next(), /^40\{"sid":/);
  assert.equal(await ws.next(), '42["auth",{}]');
  return ws;
}

// The next message that is not a ping.
async function nextMessage(ws) {
  let m;
  do m = await ws.next(); while (m === '2');
  return m;
}

describe('hostile packets', () => {
  let host;
  let bystander;
  before(async () => {
    host = await startHost();
    bystander = await connect(host.url, { transports: ['websocket'] });
  });
  after(async () => {
    bystander.disconnect();
    await host.stop();
  });

  async function bystanderAnswers() {
    bystander.emit('message', 'still there');
    assert.deepEqual(await once(bystander, 'message-back'), ['still there']);
  }

  const big = (n) => Buffer.alloc(n, 1);
  const cases = [
    // [name, frames to send (text as strings, binary as Buffers), expected: { close } or { reply }]
    ['ten attachments, the most one packet may announce', [binaryEvent(10), ...placeholders(10).map(() => big(3))], { reply: true }],
    ['eleven attachments announced', [binaryEvent(11)], { close: 1000 }],
    ['2^32 - 1 attachments announced', ['454294967295-["message"]'], { close: 1000 }],
    ['2^32 attachments announced', ['454294967296-["message"]'], { close: 1000 }],
    ['attachments together over the payload limit', [binaryEvent(2), big(60000), big(60000)], { close: 1000 }],
    ['a binary frame that no packet announced', [big(10)], { close: 1000 }],
    ['a text message over the payload limit', ['42["message","' + 'x'.repeat(100000) + '"]'], { close: 1009 }],
    ['a text message of exactly the payload limit', ['42["message","' + 'x'.repeat(100000 - 16) + '"]'], { reply: true }],
    ['an event that is no array', ['42{"message":1}'], { close: 1000 }],
    ['an unknown engine packet type', ['9'], { close: 1000 }],
  ];

  for (const [name, frames, expected] of cases) {
    test(`over WebSocket: ${name}`, async () => {
      const ws = await openSocket(host.port);
      try {
        for (const f of frames) (Buffer.isBuffer(f) ? ws.sendBinary(f) : ws.send(f));
        if (expected.close !== undefined) {
          assert.equal(await ws.closed(), expected.close);
        } else {
          const reply = await nextMessage(ws);
          assert.match(reply, /^4\d*-?\["message-back"/);
        }
      } finally {
        ws.destroy();
      }
      await bystanderAnswers();
    });
  }

  test('over polling: attachment counts past the limit end the session', async () => {
    for (const body of [binaryEvent(11), '454294967296-["message"]']) {
      const { sid } = await handshake(host.url);
      await post(host.url, sid, '40');
      assert.deepEqual(await post(host.url, sid, body), { status: 200, body: 'ok' });
      // What was still queued may come first; then the session is gone.
      let r = await get(host.url, sid);
      while (r.status === 200 && r.body.split('\x1e').at(-1) !== '1') r = await get(host.url, sid);
      assert.equal((await get(host.url, sid)).status, 400, body);
      await bystanderAnswers();
    }
  });
});

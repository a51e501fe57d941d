// The order of one thread's frames across sockets whose connections sit on different I/O
// threads, and messages larger than the socket takes at once, written in parts while the client
// reads slowly.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, connect, once, sleep } from './lib.mjs';

let host;
before(async () => {
  host = await startHost(['--io-threads', '4']);
});
after(() => host.stop());

const ack = (s, ...args) => s.timeout(30000).emitWithAck(...args);

// A handler emits to one socket or to a room, then acknowledges the asking socket: by the time
// the acknowledgement arrives, every addressed socket has its event. The room is larger than a
// chunk of the writers that one broadcast wakes at a time.
const CASES = [
  { name: 'one socket', room: 1 },
  { name: 'a room of 100', room: 100 },
];

for (const { name, room } of CASES) {
  test(`an event emitted before an acknowledgement arrives before it (${name})`, async () => {
    const targets = await Promise.all(Array.from({ length: room }, () => connect(host.url, { transports: ['websocket'] })));
    const askers = await Promise.all(Array.from({ length: 4 }, () => connect(host.url, { transports: ['websocket'] })));
    const seen = targets.map(() => new Set());
    targets.forEach((t, i) => t.on('tick', (key) => seen[i].add(key)));
    try {
      const to = room === 1 ? targets[0].id : 'order-room';
      if (room > 1) await Promise.all(targets.map((t) => ack(t, 'test:join', 'order-room')));
      const late = [];
      // The askers take turns, so that each handler runs on whichever worker is free.
      for (let n = 0; n < 60; n++) {
        for (const [k, a] of askers.entries()) {
          const key = `${k}:${n}`;
          assert.equal(await ack(a, 'test:broadcast', to, 'tick', key), room);
          // Frames that reached this process before the acknowledgement are read in the same
          // turn of its event loop, in whatever order it takes the sockets.
          await new Promise((r) => setImmediate(r));
          const missing = seen.filter((s) => !s.has(key)).length;
          if (missing) late.push(`${key} (${missing} sockets)`);
        }
      }
      assert.deepEqual(late, [], 'acknowledgements arrived before the events emitted ahead of them');
    } finally {
      for (const s of [...targets, ...askers]) s.disconnect();
    }
  });
}

test('a message larger than the socket takes is finished whole, in order, while the client reads slowly', async () => {
  const slow = await connect(host.url, { transports: ['websocket'] });
  const other = await connect(host.url, { transports: ['websocket'] });
  try {
    const raw = slow.io.engine.transport.ws._socket;
    const got = [];
    slow.on('flood', (i, text) => got.push([i, text.length, /^x*$/.test(text)]));
    const SIZE = 3 << 20;
    // The client stops reading: the write stops part way into the first message, and the rest
    // waits for the socket.
    raw.pause();
    slow.emit('test:flood', 3, SIZE);
    slow.emit('message', 'after');
    await sleep(300);
    // A client that does not read holds up nobody else.
    assert.equal(await ack(other, 'message-with-ack', 'meanwhile'), 'meanwhile');
    assert.deepEqual(got, []);
    const back = once(slow, 'message-back', 60000);
    // It reads in small steps for a while, then at full speed.
    for (let i = 0; i < 20; i++) {
      raw.resume();
      await sleep(5);
      raw.pause();
      await sleep(15);
    }
    raw.resume();
    assert.deepEqual(await back, ['after']);
    assert.deepEqual(got, [
      [0, SIZE, true],
      [1, SIZE, true],
      [2, SIZE, true],
    ]);
    assert.equal(await ack(slow, 'message-with-ack', 'still'), 'still');
  } finally {
    slow.disconnect();
    other.disconnect();
  }
});

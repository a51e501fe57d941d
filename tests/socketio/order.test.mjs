// The order of one thread's frames across sockets whose connections sit on different I/O
// threads, and messages larger than the socket takes at once, written in parts while the client
// reads slowly.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, connect, once, sleep } from './lib.mjs';

// One host writes a broadcast's sessions from their own I/O thread; the other shares even the
// smallest broadcast's writes with its other I/O threads.
const HOSTS = [
  { name: 'own thread', args: ['--io-threads', '4', '--shared-writes', '0'] },
  { name: 'shared writes', args: ['--io-threads', '4', '--shared-writes', '2'] },
];
const hosts = {};
before(async () => {
  for (const { name, args } of HOSTS) hosts[name] = await startHost(args);
});
after(() => Promise.all(Object.values(hosts).map((h) => h.stop())));

const ack = (s, ...args) => s.timeout(30000).emitWithAck(...args);

// A handler emits to one socket or to a room, then acknowledges the asking socket: by the time
// the acknowledgement arrives, every addressed socket has its event. The room is larger than a
// chunk of the writers that one broadcast wakes at a time.
const CASES = [
  { name: 'one socket', room: 1 },
  { name: 'a room of 100', room: 100 },
];

for (const { name: where } of HOSTS) {
  for (const { name, room } of CASES) {
    test(`an event emitted before an acknowledgement arrives before it (${name}, ${where})`, async () => {
      const host = hosts[where];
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
}

test('a message larger than the socket takes is finished whole, in order, while the client reads slowly', async () => {
  const host = hosts['own thread'];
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

for (const { name: where } of HOSTS) {
  test(`a reader that stops reading holds up no one in a broadcast and later gets every event whole, in order (${where})`, async () => {
    const host = hosts[where];
    const [slow, asker, ...readers] = await Promise.all(
      Array.from({ length: 4 }, () => connect(host.url, { transports: ['websocket'] })),
    );
    const all = [slow, ...readers];
    try {
      await Promise.all(all.map((s) => ack(s, 'test:join', 'slow-room')));
      // More than the kernel's buffers of the slow socket take, and less than its queue's bound:
      // its writer has to wait for it part way, with events still queued behind.
      const COUNT = 150;
      const SIZE = 90000;
      const expected = Array.from({ length: COUNT }, (_, n) => [n, SIZE]);
      const arrivals = all.map((s) => {
        const got = [];
        const done = new Promise((resolve) => {
          s.on('tick', (n, text) => {
            got.push([n, text.length]);
            if (got.length === COUNT) resolve();
          });
        });
        return { got, done };
      });
      const raw = slow.io.engine.transport.ws._socket;
      raw.pause();
      for (let n = 0; n < COUNT; n++) assert.equal(await ack(asker, 'test:broadcast', 'slow-room', 'tick', n, 'x'.repeat(SIZE)), 3);
      // The others have everything while the slow reader has read nothing.
      await Promise.all(arrivals.slice(1).map((a) => a.done));
      for (const a of arrivals.slice(1)) assert.deepEqual(a.got, expected);
      assert.deepEqual(arrivals[0].got, []);
      raw.resume();
      await arrivals[0].done;
      assert.deepEqual(arrivals[0].got, expected);
    } finally {
      for (const s of [slow, asker, ...readers]) s.disconnect();
    }
  });
}

// The socket.io layer through the real socket.io-client, over every transport.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, connect, once, io, sleep, within } from './lib.mjs';

const TRANSPORTS = {
  polling: { transports: ['polling'] },
  websocket: { transports: ['websocket'] },
  upgrade: { transports: ['polling', 'websocket'] },
};

let host;
before(async () => {
  // The server waits 2 s for a client's acknowledgement: time enough on a busy machine.
  host = await startHost(['--ack-timeout', '2000']);
});
after(() => host.stop());

for (const [name, options] of Object.entries(TRANSPORTS)) {
  describe(`over ${name}`, () => {
    test('connects with the auth payload and ends on the expected transport', async () => {
      const s = await connect(host.url, { ...options, auth: { token: 'abc', n: [1, 2] } });
      try {
        assert.deepEqual(s.authPayload, { token: 'abc', n: [1, 2] });
        if (name === 'upgrade' && s.io.engine.transport.name !== 'websocket') await once(s.io.engine, 'upgrade');
        assert.equal(s.io.engine.transport.name, name === 'polling' ? 'polling' : 'websocket');
        // After the upgrade the session must still carry events both ways.
        s.emit('message', 'after-transport-check');
        const [back] = await once(s, 'message-back');
        assert.equal(back, 'after-transport-check');
      } finally {
        s.disconnect();
      }
    });

    test('without an auth payload the handler sees none (host answers {})', async () => {
      const s = await connect(host.url, options);
      assert.deepEqual(s.authPayload, {});
      s.disconnect();
    });

    test('events and acknowledgements keep their arguments, binary included', async () => {
      const s = await connect(host.url, options);
      try {
        const args = [1, 'two', { three: [3, null, true], 'ü': 2.5 }, Buffer.from([0, 1, 2, 255]), [Buffer.from('nested')]];
        s.emit('message', ...args);
        const back = await once(s, 'message-back');
        assert.deepEqual(back, args);

        const acked = await s.timeout(30000).emitWithAck('message-with-ack', 'x', Buffer.alloc(70000, 7));
        assert.equal(acked, 'x'); // emitWithAck resolves with the first argument
        const all = await new Promise((resolve) => s.emit('message-with-ack', 'a', { b: Buffer.from('c') }, (...r) => resolve(r)));
        assert.deepEqual(all, ['a', { b: Buffer.from('c') }]);
      } finally {
        s.disconnect();
      }
    });

    test('order of many events is kept', async () => {
      // Polling collects them in few answers; the order must hold across them.
      const s = await connect(host.url, options);
      try {
        const got = [];
        const done = new Promise((resolve) =>
          s.on('message-back', (i) => {
            got.push(i);
            if (got.length === 100) resolve();
          }),
        );
        for (let i = 0; i < 100; i++) s.emit('message', i);
        await done;
        assert.deepEqual(got, [...Array(100).keys()]);
      } finally {
        s.disconnect();
      }
    });

    test('server emit with acknowledgement: answered, binary answer, and time-out', async () => {
      const s = await connect(host.url, options);
      try {
        s.on('question', (a, b, ack) => ack({ sum: a + b }, Buffer.from('bin')));
        const [answered] = await s.timeout(30000).emitWithAck('test:server-ack', 'question', 2, 3).then((r) => [r]);
        assert.deepEqual(answered, { response: [{ sum: 5 }, Buffer.from('bin')] });

        s.on('ignored', () => {}); // never acknowledges
        const t0 = Date.now();
        const timedOut = await s.timeout(30000).emitWithAck('test:server-ack', 'ignored');
        assert.deepEqual(timedOut, { timeout: true });
        assert.ok(Date.now() - t0 >= 1950, 'ack time-out came too early');
      } finally {
        s.disconnect();
      }
    });

    test('the custom namespace works beside the main one on one connection', async () => {
      const manager = io(host.url, { ...options, forceNew: true, reconnection: false }).io;
      const main = manager.socket('/');
      const custom = manager.socket('/custom', { auth: { who: 'custom' } });
      main.connect();
      custom.connect();
      try {
        const [[a1], [a2]] = await Promise.all([once(main, 'auth'), once(custom, 'auth')]);
        assert.deepEqual(a1, {});
        assert.deepEqual(a2, { who: 'custom' });
        custom.emit('message', 'to-custom');
        const [back] = await once(custom, 'message-back');
        assert.equal(back, 'to-custom');
        // Leaving one namespace leaves the other connected.
        custom.disconnect();
        main.emit('message', 'still-here');
        assert.deepEqual(await once(main, 'message-back'), ['still-here']);
      } finally {
        main.disconnect();
        custom.disconnect();
      }
    });

    test('an unknown namespace gets "Invalid namespace"', async () => {
      const s = io(host.url + '/nope', { ...options, forceNew: true, reconnection: false });
      const [err] = await once(s, 'connect_error');
      assert.equal(err.message, 'Invalid namespace');
      s.close();
    });

    test('a socket refused by the connect handler sees "io server disconnect", not a lost connection', async () => {
      // Many at once, reconnection on: a client that read the refusal as a lost transport would
      // report "transport close" first and try again.
      const reasons = await Promise.all(Array.from({ length: 20 }, async () => {
        const s = io(host.url + '/refused', { ...options, forceNew: true });
        let attempts = 0;
        s.io.on('reconnect_attempt', () => attempts++);
        try {
          const [reason] = await once(s, 'disconnect');
          return { reason, active: s.active, attempts };
        } finally {
          s.close();
        }
      }));
      for (const r of reasons) assert.deepEqual(r, { reason: 'io server disconnect', active: false, attempts: 0 });
    });

    test('server-side disconnect reaches the client as "io server disconnect"', async () => {
      const s = await connect(host.url, options);
      s.emit('test:disconnect', false);
      const [reason] = await once(s, 'disconnect');
      assert.equal(reason, 'io server disconnect');
    });
  });
}

describe('connect handler that is slow to register its handlers', () => {
  let slow;
  before(async () => {
    slow = await startHost(['--test-connect-delay', '400']);
  });
  after(() => slow.stop());

  for (const [name, options] of Object.entries({ polling: TRANSPORTS.polling, websocket: TRANSPORTS.websocket })) {
    test(`events sent right after connecting are held, not dropped (${name})`, async () => {
      const s = io(slow.url, { ...options, forceNew: true, reconnection: false });
      try {
        await once(s, 'connect');
        // The connect handler is still sleeping: these arrive before its handlers exist.
        s.emit('message', 'early-1');
        s.emit('message', 'early-2');
        const acked = new Promise((resolve) => s.emit('message-with-ack', 'early-ack', (...r) => resolve(r)));
        const backs = [];
        const both = new Promise((resolve) =>
          s.on('message-back', (v) => {
            backs.push(v);
            if (backs.length === 2) resolve();
          }),
        );
        await both;
        assert.deepEqual(backs, ['early-1', 'early-2']);
        assert.deepEqual(await acked, ['early-ack']);
      } finally {
        s.disconnect();
      }
    });
  }
});

test('a socket disconnected by the client leaves the server cleanly and a new one connects', async () => {
  const a = await connect(host.url, TRANSPORTS.websocket);
  const id = a.id;
  await a.timeout(30000).emitWithAck('test:join', 'gone-room');
  a.disconnect();
  const b = await connect(host.url, TRANSPORTS.websocket);
  try {
    // The server drops the old socket from its room once it has handled the disconnect.
    const inRoom = async () => (await b.timeout(30000).emitWithAck('test:room-sockets', 'gone-room').then((r) => [r]))[0];
    let ids = await inRoom();
    for (const deadline = Date.now() + 30000; ids.length > 0 && Date.now() < deadline; ids = await inRoom()) await sleep(50);
    assert.deepEqual(ids, []);
    assert.notEqual(b.id, id);
  } finally {
    b.disconnect();
  }
});

test('the endpoint path comes from the host settings', async () => {
  const custom = await startHost(['--path', '/rt']);
  try {
    for (const transports of [['polling'], ['websocket']]) {
      const s = await connect(custom.url, { transports, path: '/rt' });
      s.emit('message', transports[0]);
      assert.deepEqual(await once(s, 'message-back'), [transports[0]]);
      s.disconnect();
    }
    const old = await fetch(custom.url + '/socket.io/?EIO=4&transport=polling');
    assert.equal(old.status, 404);
  } finally {
    await custom.stop();
  }
});

test('events piling up behind slow handlers pause the input and all get handled', async () => {
  // 600 events of 2 ms each: far more than the 256 that may wait before reading pauses.
  for (const transports of [['polling'], ['websocket']]) {
    const s = await connect(host.url, { transports });
    try {
      for (let i = 0; i < 600; i++) s.emit('test:sleep', 2);
      const t0 = Date.now();
      const [last] = await new Promise((resolve) => s.emit('message-with-ack', 'last', (...r) => resolve(r)));
      assert.equal(last, 'last');
      assert.ok(Date.now() - t0 >= 1000, 'the slow events cannot all have run yet');
    } finally {
      s.disconnect();
    }
  }
});

test('a burst of small events to a client that reads arrives whole, on both transports', async () => {
  // Far more packets than any packet count would allow, far fewer bytes than the queue bound.
  for (const transports of [['polling'], ['websocket']]) {
    const s = await connect(host.url, { transports });
    try {
      const got = [];
      const all = new Promise((resolve) =>
        s.on('flood', (i) => {
          got.push(i);
          if (got.length === 3000) resolve();
        }),
      );
      s.emit('test:flood', 3000, 20);
      await within(all, 60000);
      assert.equal(got.length, 3000, transports[0]);
      assert.deepEqual(got.slice(0, 3), [0, 1, 2]);
      assert.equal(got.at(-1), 2999);
      assert.deepEqual(await s.timeout(30000).emitWithAck('test:last-flood'), 3000);
    } finally {
      s.disconnect();
    }
  }
});

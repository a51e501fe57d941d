// Rooms and broadcasts, driven by the host's test commands.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import { startHost, connect, once, sleep } from './lib.mjs';

let host;
before(async () => {
  host = await startHost();
});
after(() => host.stop());

const ack = (s, ...args) => s.timeout(30000).emitWithAck(...args);

async function until(cond, ms = 30000) {
  for (const t0 = Date.now(); !cond(); await sleep(10)) if (Date.now() - t0 > ms) throw new Error('timed out waiting');
}

// Reads `read` until it gives `expected` (the host handles a disconnect after the client's call has
// returned); after `ms` fails showing the last value read.
async function becomes(read, expected, ms = 30000) {
  let got;
  for (const t0 = Date.now(); ; await sleep(20)) {
    got = await read();
    if (isDeepStrictEqual(got, expected) || Date.now() - t0 > ms) break;
  }
  assert.deepEqual(got, expected);
}

// Collects the "news" events a socket receives.
function inbox(s, event = 'news') {
  const got = [];
  s.on(event, (...a) => got.push(a));
  return got;
}

test('broadcasts reach exactly the addressed sockets, across transports', async () => {
  const [a, b, c] = await Promise.all([
    connect(host.url, { transports: ['websocket'] }),
    connect(host.url, { transports: ['polling'] }),
    connect(host.url, { transports: ['polling', 'websocket'] }),
  ]);
  const custom = await connect(host.url, { transports: ['websocket'] }, '/custom');
  try {
    const [ia, ib, ic, icustom] = [inbox(a), inbox(b), inbox(c), inbox(custom)];
    await ack(a, 'test:join', 'r1');
    await ack(b, 'test:join', 'r1');
    await ack(c, 'test:join', 'r2');
    await ack(custom, 'test:join', 'r1'); // same name, other namespace

    assert.equal(await ack(c, 'test:broadcast', 'r1', 'news', 'to-r1', { n: 1 }), 2);
    assert.equal(await ack(a, 'test:broadcast', 'r2', 'news', 'to-r2'), 1);
    assert.equal(await ack(a, 'test:broadcast', b.id, 'news', 'to-b-by-id'), 1);
    assert.equal(await ack(a, 'test:broadcast', 'empty-room', 'news', 'nobody'), 0);
    assert.equal(await ack(a, 'test:emit-all', 'news', 'everyone'), 3);
    await until(() => ia.length >= 2 && ib.length >= 3 && ic.length >= 2);
    await sleep(100); // room for a wrong extra delivery to show

    assert.deepEqual(ia, [['to-r1', { n: 1 }], ['everyone']]);
    assert.deepEqual(ib, [['to-r1', { n: 1 }], ['to-b-by-id'], ['everyone']]);
    assert.deepEqual(ic, [['to-r2'], ['everyone']]);
    assert.deepEqual(icustom, []);

    const members = await ack(c, 'test:room-sockets', 'r1');
    assert.deepEqual([...members].sort(), [a.id, b.id].sort());
    assert.deepEqual(await ack(a, 'test:rooms'), ['r1']);

    await ack(a, 'test:leave', 'r1');
    assert.deepEqual(await ack(c, 'test:room-sockets', 'r1'), [b.id]);
    assert.equal(await ack(c, 'test:broadcast', 'r1', 'news', 'after-leave'), 1);
  } finally {
    for (const s of [a, b, c, custom]) s.disconnect();
  }
});

test('a disconnected socket is out of its rooms', async () => {
  const [a, b] = await Promise.all([connect(host.url, { transports: ['websocket'] }), connect(host.url)]);
  try {
    await ack(a, 'test:join', 'leavers');
    await ack(b, 'test:join', 'leavers');
    b.disconnect();
    await becomes(() => ack(a, 'test:room-sockets', 'leavers'), [a.id]);
    assert.equal(await ack(a, 'test:broadcast', 'leavers', 'news', 'x'), 1);
  } finally {
    a.disconnect();
  }
});

test('disconnecting a room disconnects its sockets only', async () => {
  const [a, b, c] = await Promise.all([
    connect(host.url, { transports: ['websocket'] }),
    connect(host.url, { transports: ['polling'] }),
    connect(host.url, { transports: ['websocket'] }),
  ]);
  try {
    await ack(a, 'test:join', 'doomed');
    await ack(b, 'test:join', 'doomed');
    const reasons = Promise.all([once(a, 'disconnect'), once(b, 'disconnect')]);
    let cDropped = false;
    c.on('disconnect', () => (cDropped = true));
    await ack(c, 'test:disconnect-room', 'doomed');
    const [[ra], [rb]] = await reasons;
    assert.equal(ra, 'io server disconnect');
    assert.equal(rb, 'io server disconnect');
    await sleep(100);
    assert.equal(cDropped, false);
    assert.deepEqual(await ack(c, 'test:room-sockets', 'doomed'), []);
  } finally {
    for (const s of [a, b, c]) s.disconnect();
  }
});

test('a broadcast to several rooms reaches each socket once, binary included, whatever its transport', async () => {
  const [a, b, c, d, e] = await Promise.all([
    connect(host.url, { transports: ['websocket'] }),
    connect(host.url, { transports: ['polling'] }),
    connect(host.url, { transports: ['polling', 'websocket'] }),
    connect(host.url, { transports: ['websocket'] }),
    connect(host.url, { transports: ['polling', 'websocket'] }),
  ]);
  try {
    for (const s of [c, e]) if (s.io.engine.transport.name !== 'websocket') await once(s.io.engine, 'upgrade');
    const boxes = [a, b, c, d, e].map((s) => inbox(s));
    await ack(a, 'test:join', 'm1');
    await ack(a, 'test:join', 'm2'); // in two of the rooms: one copy
    await ack(b, 'test:join', 'm2');
    await ack(d, 'test:join', 'm3'); // not addressed
    await ack(e, 'test:join', 'm1');
    await ack(e, 'test:join', 'mx'); // addressed, but excluded
    const args = ['multi', Buffer.from([0, 255, 7]), { nested: [Buffer.from('zwei')] }];
    // c by its id, and twice over: once.
    assert.equal(await ack(d, 'test:broadcast-rooms', ['m1', 'm2', c.id, c.id], ['mx'], 'news', ...args), 3);
    assert.equal(await ack(d, 'test:broadcast-rooms', ['m2', 'm3'], [a.id], 'news', 'second'), 2);
    await until(() => boxes[0].length >= 1 && boxes[1].length >= 2 && boxes[2].length >= 1 && boxes[3].length >= 1);
    await sleep(100); // room for a wrong extra delivery to show
    assert.deepEqual(boxes, [[args], [args, ['second']], [args], [['second']], []]);
  } finally {
    for (const s of [a, b, c, d, e]) s.disconnect();
  }
});

test('rooms keep the right members through leaves in any order and disconnects', async () => {
  const s = await Promise.all([0, 1, 2, 3].map(() => connect(host.url, { transports: ['websocket'] })));
  const members = async (room) => [...(await ack(s[0], 'test:room-sockets', room))].sort();
  const ids = (...k) => k.map((i) => s[i].id).sort();
  try {
    for (const i of [0, 1, 2, 3]) await ack(s[i], 'test:join', 'x');
    for (const i of [3, 1, 0, 2]) await ack(s[i], 'test:join', 'y');
    await ack(s[0], 'test:join', 'x'); // a second join changes nothing
    // The first member leaves, then the one that took its place, then one in the middle.
    await ack(s[0], 'test:leave', 'x');
    assert.deepEqual(await members('x'), ids(1, 2, 3));
    await ack(s[3], 'test:leave', 'x');
    assert.deepEqual(await members('x'), ids(1, 2));
    await ack(s[3], 'test:leave', 'x'); // not in it any more
    await ack(s[2], 'test:leave', 'y');
    assert.deepEqual(await members('y'), ids(0, 1, 3));
    assert.deepEqual(await ack(s[1], 'test:rooms'), ['x', 'y']);
    s[1].disconnect();
    await becomes(() => members('x'), ids(2));
    assert.deepEqual(await members('y'), ids(0, 3));
    await ack(s[2], 'test:leave', 'x');
    assert.deepEqual(await members('x'), []);
    assert.equal(await ack(s[0], 'test:broadcast', 'x', 'news', 'nobody'), 0);
    await ack(s[2], 'test:join', 'x');
    assert.equal(await ack(s[0], 'test:broadcast', 'y', 'news', 'y'), 2);
    assert.equal(await ack(s[0], 'test:broadcast', 'x', 'news', 'x'), 1);
  } finally {
    for (const c of s) c.disconnect();
  }
});

test('a broadcast to prefixed rooms reaches each listed socket once', async () => {
  const [a, b, c, d] = await Promise.all([0, 1, 2, 3].map(() => connect(host.url, { transports: ['websocket'] })));
  try {
    const boxes = [a, b, c, d].map((s) => inbox(s));
    await ack(a, 'test:join', 'u:1');
    await ack(b, 'test:join', 'u:1');
    await ack(b, 'test:join', 'u:2'); // in two of the rooms: one copy
    await ack(c, 'test:join', 'u:2');
    await ack(c, 'test:join', 'out');
    await ack(d, 'test:join', 'u:3'); // not listed
    const cases = [
      // [prefix, names, except, expected count]
      ['u:', ['1', '2', '1', 'none'], ['out'], 2],
      ['u:', [], [], 0], // an empty list: nobody, not everybody
      ['', [d.id, 'u:3'], [], 1], // a socket id names that socket
      ['u:', ['2'], [], 2],
    ];
    for (const [prefix, names, except, count] of cases)
      assert.equal(await ack(d, 'test:broadcast-each', prefix, names, except, 'news', `${prefix}${names.join()}`), count, `${prefix} ${names}`);
    await until(() => boxes[0].length >= 1 && boxes[1].length >= 2 && boxes[2].length >= 1 && boxes[3].length >= 1);
    await sleep(100); // room for a wrong extra delivery to show
    assert.deepEqual(boxes, [[['u:1,2,1,none']], [['u:1,2,1,none'], ['u:2']], [['u:2']], [[`${d.id},u:3`]]]);
  } finally {
    for (const s of [a, b, c, d]) s.disconnect();
  }
});

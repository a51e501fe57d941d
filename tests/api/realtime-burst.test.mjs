// A burst of presence notices to a client that reads: none is lost. A client on long-polling
// collects such a burst between two GETs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import { world, connect, storedStatus } from './realtime-lib.mjs';
import { until, stream, CONNECT_TIMEOUT } from './lib/stream.mjs';
import { crowd } from './lib/crowd.mjs';
import { io } from 'socket.io-client';

const server = serverPerFile();

// A watching client that keeps why its connection ended. `alive()` fails with that reason, so that
// a watcher dropped during a burst is reported at once, not after waiting for what can no longer
// come; `ask` sends an acknowledged event and fails the same way when the connection ends first.
function watched(client) {
  let gone = null;
  const why = (reason) => (reason === 'ping timeout' ? 'heartbeat expired' : reason);
  client.socket.on('disconnect', (reason) => {
    gone = why(reason);
  });
  const alive = () => {
    if (gone) throw new Error(`the watcher's connection ended: ${gone}`);
    return true;
  };
  return {
    alive,
    // After a burst on a busy machine the answer may be slow.
    ask(event, payload = {}) {
      alive();
      return new Promise((resolve, reject) => {
        const ended = (reason) => reject(new Error(`the watcher's connection ended: ${why(reason)}`));
        client.socket.once('disconnect', ended);
        client.socket
          .timeout(120000)
          .emitWithAck(event, payload)
          .then(resolve, reject)
          .finally(() => client.socket.off('disconnect', ended));
      });
    },
  };
}

test('many sockets closing at once: the watcher hears every one of their presence notices', async () => {
  const USERS = 20;
  const SOCKETS = 10;
  const w = world(server);
  const watcher = w.user('watcher');
  const users = Array.from({ length: USERS }, (_, i) => w.user(`u${i}`));
  w.project(w.org([watcher, ...users]), [watcher, ...users]);
  w.commit();

  const watching = await connect(server, watcher, { transports: ['polling'] });
  const watch = watched(watching);
  const sockets = (await Promise.all(users.map((u) => Promise.all(Array.from({ length: SOCKETS }, () => connect(server, u)))))).flat();
  // Each connection announced its user once.
  const notices = () => watching.of('presence:update').filter((p) => p.userId !== watcher.id).length;
  await until('the connects announced', () => watch.alive() && notices() >= USERS * SOCKETS, 60000, 50);
  await watch.ask('presence:snapshot');
  assert.equal(notices(), USERS * SOCKETS);

  // So does each disconnection: all of them come at once and must all arrive.
  for (const s of sockets) s.close();
  await until('the closes announced', () => watch.alive() && notices() >= 2 * USERS * SOCKETS, 60000, 50);
  // The watcher still talks to the server, and what the server sent it before its answer has come.
  await watch.ask('presence:snapshot');
  assert.equal(notices(), 2 * USERS * SOCKETS);
  const offline = new Set(watching.of('presence:update').filter((p) => p.status === 'OFFLINE').map((p) => p.userId));
  assert.equal(offline.size, USERS);
  watching.close();
});

// A client of `user` whose transport is open but that has not joined "/stream" yet: its
// connect() is one packet to the server.
async function opened(user) {
  const socket = io(`${server.base}/stream`, { auth: { token: user.token }, transports: ['websocket'], reconnection: false, forceNew: true, autoConnect: false, timeout: CONNECT_TIMEOUT });
  await new Promise((resolve, reject) => socket.io.open((err) => (err ? reject(err) : resolve())));
  return stream(socket);
}

test('closing many users\' sockets at once leaves each of them OFFLINE for a watcher; a socket that connects meanwhile is announced at once', async () => {
  const USERS = 40;
  const SOCKETS = 25;
  const w = world(server);
  const watcher = w.user('watcher');
  const users = Array.from({ length: USERS }, (_, i) => w.user(`b${i}`));
  const outsider = w.user('outsider');
  w.project(w.org([watcher, ...users, outsider]), [watcher, ...users, outsider]);
  w.commit();

  const watching = await connect(server, watcher);
  const watch = watched(watching);
  const heard = () => watching.of('presence:update').filter((p) => p.userId !== watcher.id);
  // The burst's sockets come from worker threads: each of them hears every other's presence.
  const burst = await crowd(server, users.flatMap((u) => Array(SOCKETS).fill(u.token)));
  await until('the connects announced', () => watch.alive() && burst.alive() && heard().length === USERS * SOCKETS, 60000, 20);
  // During the burst a user of the burst opens a new socket, and so does a user outside it.
  const arrivals = await Promise.all([users[0], outsider].map(opened));

  // The new sockets have their connect answer when the others close. The server sends that answer
  // before it makes the socket one of its user's (as socket.io servers do), so a new socket hears
  // only the closes after it has joined; how many those are depends on the machine's pace.
  await Promise.all(arrivals.map((a) => new Promise((resolve) => a.socket.once('connect', resolve).connect())));
  burst.alive();
  const closed = burst.close();
  const away = new Set(users.slice(1).map((u) => u.id));
  await until('every notice', () => watch.alive() && heard().length === 2 * USERS * SOCKETS + arrivals.length, 60000, 20);
  // Every close has been sent to the watcher; a round trip on each new socket lets what was sent
  // to it arrive too.
  for (const a of arrivals) {
    await a.wait('presence:self');
    await a.ack('presence:snapshot', {});
  }
  await closed;

  try {
    // Whatever the order in which the server handled them, the last notice of each user shows
    // where it ended: OFFLINE, but ONLINE for the two with a socket open.
    const last = new Map(heard().map((p) => [p.userId, p.status]));
    const expected = new Map([...users.map((u) => [u.id, 'OFFLINE']), [users[0].id, 'ONLINE'], [outsider.id, 'ONLINE']]);
    assert.deepEqual(last, expected);
    for (const u of users.slice(1)) assert.equal(storedStatus(server, u).status, 'OFFLINE', u.username);
    // The user of the burst also hears the publications of its closing sockets.
    for (const a of arrivals) assert.deepEqual(a.of('presence:self').at(-1), { preference: 'ONLINE', status: 'ONLINE' });
    // The new sockets were announced at once, not behind the burst: on each one's own stream, in
    // the order the server sent it, its first presence:self comes before the burst's last close.
    // (It may even come before the closes begin.)
    for (const a of arrivals) {
      const self = a.events.findIndex(([n]) => n === 'presence:self');
      const lastClose = a.events.findLastIndex(([n, p]) => n === 'presence:update' && away.has(p.userId));
      assert.ok(self < lastClose, `presence:self at ${self} of ${a.events.length} events, the burst's last close at ${lastClose}`);
    }
    await watch.ask('presence:snapshot');
  } finally {
    for (const a of arrivals) a.close();
    watching.close();
  }
});

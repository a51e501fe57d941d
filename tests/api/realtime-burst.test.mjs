// A burst of presence notices to a client that reads: none is lost. A client on long-polling
// collects such a burst between two GETs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import { world, connect, sleep, storedStatus } from './realtime-lib.mjs';
import { until, stream, CONNECT_TIMEOUT } from './lib/stream.mjs';
import { io } from 'socket.io-client';

const server = serverPerFile();

test('many sockets closing at once: the watcher hears every one of their presence notices', async () => {
  const USERS = 20;
  const SOCKETS = 10;
  const w = world(server);
  const watcher = w.user('watcher');
  const users = Array.from({ length: USERS }, (_, i) => w.user(`u${i}`));
  w.project(w.org([watcher, ...users]), [watcher, ...users]);
  w.commit();

  const watching = await connect(server, watcher, { transports: ['polling'] });
  const sockets = (await Promise.all(users.map((u) => Promise.all(Array.from({ length: SOCKETS }, () => connect(server, u)))))).flat();
  // Each connection announced its user once.
  const notices = () => watching.of('presence:update').filter((p) => p.userId !== watcher.id).length;
  await until('the connects announced', () => notices() >= USERS * SOCKETS, 60000, 50);
  assert.equal(notices(), USERS * SOCKETS);

  // So does each disconnection: all of them come at once and must all arrive.
  for (const s of sockets) s.close();
  await until('the closes announced', () => notices() >= 2 * USERS * SOCKETS, 60000, 50);
  await sleep(300);
  assert.equal(notices(), 2 * USERS * SOCKETS);
  const offline = new Set(watching.of('presence:update').filter((p) => p.status === 'OFFLINE').map((p) => p.userId));
  assert.equal(offline.size, USERS);
  // And the watcher still talks to the server; after a burst on a busy machine the answer may be slow.
  await watching.socket.timeout(120000).emitWithAck('presence:snapshot', {});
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
  const heard = () => watching.of('presence:update').filter((p) => p.userId !== watcher.id);
  const sockets = (
    await Promise.all(users.map((u) => Promise.all(Array.from({ length: SOCKETS }, () => connect(server, u, { presence: false })))))
  ).flat();
  await until('the connects announced', () => heard().length === USERS * SOCKETS, 60000, 20);
  // During the burst a user of the burst opens a new socket, and so does a user outside it.
  const arrivals = await Promise.all([users[0], outsider].map(opened));

  // Times taken as the events come in. The burst lasts until the watcher has heard every close of
  // the users who stay away.
  let started = 0;
  let burst = 0;
  const away = new Set(users.slice(1).map((u) => u.id));
  let closes = 0;
  watching.socket.on('presence:update', (p) => {
    if (away.has(p.userId) && ++closes === away.size * SOCKETS) burst = Date.now() - started;
  });
  // A socket's own notice may even come before the closes begin (its connect answer and its
  // notice can arrive before the other new socket's answer): it then waited for nothing.
  const announced = arrivals.map((a) => new Promise((resolve) => a.socket.once('presence:self', () => resolve(Date.now()))));
  // The server has taken the new sockets in (its answer comes before their presence) when the
  // others close. Times count from the moment all closes are handed to the sockets: nothing is
  // read while this client closes them.
  await Promise.all(arrivals.map((a) => new Promise((resolve) => a.socket.once('connect', resolve).connect())));
  for (const s of sockets) s.close();
  started = Date.now();
  await until('the burst announced', () => burst > 0, 60000, 5);
  const times = (await Promise.all(announced)).map((at) => at - started);
  await until('every notice', () => heard().length === 2 * USERS * SOCKETS + arrivals.length, 60000, 20);

  try {
    // Whatever the order in which the server handled them, the last notice of each user shows
    // where it ended: OFFLINE, but ONLINE for the two with a socket open.
    const last = new Map(heard().map((p) => [p.userId, p.status]));
    const expected = new Map([...users.map((u) => [u.id, 'OFFLINE']), [users[0].id, 'ONLINE'], [outsider.id, 'ONLINE']]);
    assert.deepEqual(last, expected);
    for (const u of users.slice(1)) assert.equal(storedStatus(server, u).status, 'OFFLINE', u.username);
    // The user of the burst also hears the publications of its closing sockets.
    for (const a of arrivals) assert.deepEqual(a.of('presence:self').at(-1), { preference: 'ONLINE', status: 'ONLINE' });
    // The new sockets waited for no one's notices but their own.
    for (const at of times) assert.ok(at < burst, `presence:self after ${at} ms, the burst took ${burst} ms`);
    // After a burst on a busy machine the answer may be slow.
    await watching.socket.timeout(120000).emitWithAck('presence:snapshot', {});
  } finally {
    for (const a of arrivals) a.close();
    watching.close();
  }
});

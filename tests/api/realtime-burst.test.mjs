// A burst of presence notices to a client that reads: none is lost. A client on long-polling
// collects such a burst between two GETs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import { world, connect, sleep } from './realtime-lib.mjs';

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
  for (let i = 0; i < 200 && notices() < USERS * SOCKETS; i++) await sleep(50);
  assert.equal(notices(), USERS * SOCKETS);

  // So does each disconnection: all of them come at once and must all arrive.
  for (const s of sockets) s.close();
  for (let i = 0; i < 300 && notices() < 2 * USERS * SOCKETS; i++) await sleep(50);
  await sleep(300);
  assert.equal(notices(), 2 * USERS * SOCKETS);
  const offline = new Set(watching.of('presence:update').filter((p) => p.status === 'OFFLINE').map((p) => p.userId));
  assert.equal(offline.size, USERS);
  // And the watcher still talks to the server.
  await watching.ack('presence:snapshot', {});
  watching.close();
});

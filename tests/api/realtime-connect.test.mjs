// The "/stream" connection: transports, the handshake token, bans, other namespaces, and the
// connection count behind the presence of a user with several sockets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { io } from 'socket.io-client';
import { eventsDocument } from './lib/api-docs.mjs';
import { CONNECT_TIMEOUT, dropped } from './lib/stream.mjs';
import { serverPerFile } from './lib/suite.mjs';
import {
  register, world, connect, stream, settle, sleep, signAccessToken, startSibling, storedStatus, q,
} from './realtime-lib.mjs';

const server = serverPerFile();

// The name of the first event of every socket, as the events reference says it.
function documentedFirstEvent() {
  const said = eventsDocument().info.description.replace(/\s+/g, ' ');
  const m = said.match(/The first event every socket receives is `([^`]+)`/);
  assert.ok(m, 'the events reference names the first event of a socket');
  return m[1];
}

test('a client joins /stream over polling, WebSocket and an upgrade from polling', async () => {
  const cases = [
    { transports: ['polling'], ends: 'polling' },
    { transports: ['websocket'], ends: 'websocket' },
    { transports: ['polling', 'websocket'], ends: 'websocket' },
  ];
  for (const [index, { transports, ends }] of cases.entries()) {
    // A user of its own per case: the previous socket's close may still be in flight.
    const user = await register(server, `tasima${index}`);
    const socket = io(`${server.base}/stream`, { auth: { token: user.token }, transports, reconnection: false, forceNew: true });
    const client = stream(socket);
    try {
      await new Promise((resolve, reject) => {
        socket.once('connect', resolve);
        socket.once('connect_error', reject);
      });
      const [self] = await client.wait('presence:self');
      assert.deepEqual(self, { preference: 'ONLINE', status: 'ONLINE' });
      // The user's own presence:update comes first, as the reference says, then presence:self.
      assert.equal(client.events[0][0], documentedFirstEvent());
      assert.deepEqual(client.events.slice(0, 2).map(([name]) => name), ['presence:update', 'presence:self']);
      const [update] = client.of('presence:update');
      assert.deepEqual(Object.keys(update), ['userId', 'status', 'activity']);
      assert.deepEqual(update, { userId: user.id, status: 'ONLINE', activity: null });
      if (ends !== socket.io.engine.transport.name) await new Promise((r) => socket.io.engine.once('upgrade', r));
      assert.equal(socket.io.engine.transport.name, ends, transports.join('+'));
      assert.deepEqual(await client.ack('presence:idle', { away: false }), { ok: true });
    } finally {
      client.close();
    }
  }
});

test('the endpoint is /socket.io and announces its heartbeat and payload limit', async () => {
  const res = await fetch(`${server.base}/socket.io/?EIO=4&transport=polling`, { headers: { origin: 'http://app.example' } });
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('access-control-allow-origin'), 'http://app.example');
  const open = JSON.parse((await res.text()).slice(1));
  assert.deepEqual({ ...open, sid: 'x' }, { sid: 'x', upgrades: ['websocket'], pingInterval: 25000, pingTimeout: 20000, maxPayload: 100000 });
  // Only the endpoint and the paths below it belong to socket.io.
  const other = await fetch(`${server.base}/socket.iox`);
  assert.equal(other.status, 404);
  assert.deepEqual(await other.json(), { message: 'Cannot GET /socket.iox', error: 'Not Found', statusCode: 404 });
});

test('a bad handshake token ends in a server disconnect that the client does not retry', async () => {
  const user = await register(server, 'jeton');
  const secret = server.env.JWT_ACCESS_SECRET;
  const cases = [
    ['no auth payload', undefined],
    ['token null', { token: null }],
    ['token empty', { token: '' }],
    ['token false', { token: false }],
    ['token 0', { token: 0 }],
    ['token a number', { token: 12345 }],
    ['token an array', { token: ['a', 'b'] }],
    ['malformed', { token: 'not.a.jwt' }],
    ['the refresh token', { token: user.refreshToken }],
    ['expired', { token: signAccessToken(secret, user.id, user.username, -10) }],
    ['wrong secret', { token: signAccessToken(secret + 'x', user.id, user.username) }],
  ];
  const runs = cases.flatMap(([label, auth]) => ['websocket', 'polling'].map((transport) => [`${label} (${transport})`, auth, transport]));
  await Promise.all(runs.map(async ([label, auth, transport]) => {
    // Default reconnection on: a client that treated the refusal as a network fault would retry.
    const socket = io(`${server.base}/stream`, { ...(auth === undefined ? {} : { auth }), transports: [transport], forceNew: true });
    const client = stream(socket);
    let attempts = 0;
    const reasons = [];
    socket.io.on('reconnect_attempt', () => attempts++);
    socket.on('disconnect', (reason) => reasons.push(reason));
    try {
      await dropped(socket);
      // The client's own reconnection timer (a second, up to half as much again at random) is
      // given its time: a client that took the refusal for a lost network would try again then.
      await sleep(1500);
      // The refusal itself, never a lost transport ("transport close") before or after it.
      assert.deepEqual(reasons, ['io server disconnect'], label);
      assert.equal(attempts, 0, label);
      assert.equal(socket.active, false, label);
      assert.deepEqual(client.names(), [], label);
    } finally {
      socket.close();
    }
  }));
  assert.equal(storedStatus(server, user).status, 'OFFLINE');
});

test('an auth payload that is not an object never admits the socket', async () => {
  const w = world(server);
  const user = w.user('metin');
  w.commit();
  for (const auth of [user.token, [user.token]]) {
    const socket = io(`${server.base}/stream`, { auth, transports: ['websocket'], reconnection: false, forceNew: true });
    const client = stream(socket);
    // The server ends the connection (or refuses the join); what it sent before comes first.
    const outcome = await new Promise((resolve) => {
      socket.once('connect', () => resolve('admitted'));
      socket.once('connect_error', (e) => resolve(`refused: ${e.message}`));
      socket.once('disconnect', (reason) => resolve(`closed: ${reason}`));
    });
    assert.notEqual(outcome, 'admitted');
    assert.deepEqual(client.names(), []);
    socket.close();
  }
  assert.equal(storedStatus(server, user).status, 'OFFLINE');
});

test('a server-banned user is refused; others connect to the same server', async () => {
  const w = world(server);
  const banned = w.user('yasakli');
  const fine = w.user('serbest');
  w.sql(`INSERT INTO "ServerBan" ("userId", reason) VALUES (${q(banned.id)}, 'kural')`);
  w.commit();
  const sibling = await startSibling(server); // loads the bans at its start
  try {
    const socket = io(`${sibling.base}/stream`, { auth: { token: banned.token }, transports: ['websocket'], forceNew: true });
    const client = stream(socket);
    assert.equal(await dropped(socket), 'io server disconnect');
    // Decided with the disconnect: a socket the server sent away does not reconnect.
    assert.equal(socket.active, false);
    assert.deepEqual(client.names(), []);
    socket.close();
    assert.equal(storedStatus(server, banned).status, 'OFFLINE');

    const ok = await connect(sibling, fine);
    assert.equal(ok.socket.connected, true);
    ok.close();
  } finally {
    await sibling.stop();
  }
});

test('any namespace other than /stream gets "Invalid namespace"', async () => {
  const w = world(server);
  const user = w.user('alan');
  w.commit();
  for (const nsp of ['/', '/other', '/stream2']) {
    const socket = io(`${server.base}${nsp}`, { auth: { token: user.token }, transports: ['websocket'], reconnection: false, forceNew: true });
    const err = await new Promise((resolve) => socket.once('connect_error', resolve));
    assert.equal(err.message, 'Invalid namespace', nsp);
    socket.close();
  }
});

test('a token of a user without a row is refused as a bad token is', async () => {
  const token = signAccessToken(server.env.JWT_ACCESS_SECRET, randomUUID());
  const socket = io(`${server.base}/stream`, { auth: { token }, transports: ['websocket'], forceNew: true, timeout: CONNECT_TIMEOUT });
  const client = stream(socket);
  try {
    const reason = await dropped(socket);
    assert.deepEqual([reason, socket.active, client.names()], ['io server disconnect', false, []]);
  } finally {
    socket.close();
  }
});

test('several sockets of one user: counted, idle and activity end with the last one', async () => {
  const w = world(server);
  const user = w.user('cok');
  const friend = w.user('izleyen');
  w.friends(user, friend);
  w.commit();
  const watcher = await connect(server, friend);
  const updates = () => watcher.of('presence:update').filter((p) => p.userId === user.id);
  try {
    const first = await connect(server, user);
    const second = await connect(server, user);
    assert.equal(storedStatus(server, user).status, 'ONLINE');
    await first.ack('presence:idle', { away: true });
    await first.ack('activity:set', { kind: 'playing', projectId: 'p1', projectName: 'Oyun' });
    await settle(watcher);
    assert.equal(updates().at(-1).status, 'AWAY');
    watcher.clear();

    // Closing one of two sockets re-announces the unchanged status.
    first.close();
    await watcher.wait('presence:update');
    assert.deepEqual(updates(), [{ userId: user.id, status: 'AWAY', activity: updates()[0].activity }]);
    assert.equal(updates()[0].activity.kind, 'playing');
    watcher.clear();

    second.close();
    await watcher.wait('presence:update');
    assert.deepEqual(updates(), [{ userId: user.id, status: 'OFFLINE', activity: null }]);
    assert.equal(storedStatus(server, user).status, 'OFFLINE');
    watcher.clear();

    // Back again: the idle mark and the activity did not outlive the last socket.
    const again = await connect(server, user);
    await watcher.wait('presence:update');
    assert.deepEqual(updates(), [{ userId: user.id, status: 'ONLINE', activity: null }]);
    again.close();
  } finally {
    watcher.close();
  }
});

// Cluster mode: two servers on one database and one data folder, with nginx in front as the
// README configures it. What one server's users do reaches the other's (presence, channel
// messages, typing, calls, bans, settings, the directory's store); a user with a socket on each
// server stays online when one closes, and one opened on B gets at once what A sends its user; B
// reads stored notices off its listening connection; a lost listening connection is rebuilt; restore and
// migrations refuse while other servers are alive; a server killed outright is taken as gone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { io } from 'socket.io-client';
import { request, run, startServer, startSibling } from './lib/harness.mjs';
import { holdPorts, spawnNginx } from './lib/nginx.mjs';
import { connect, stream, until, sleep } from './lib/stream.mjs';
import { world, q } from './realtime-lib.mjs';
import { VOICE } from './calls-lib.mjs';
import { holdRows } from './lib/locks.mjs';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '../..');
const NGINX_CONF = join(ROOT, 'packaging/nginx/kovra-cluster.conf');
// The listening sessions of the servers of this file's database (the test cluster holds other
// files' databases, and their servers' sessions, too).
const LISTENERS = "pg_stat_activity WHERE datname = current_database() AND application_name = 'kovra_cluster_listener'";

let a;
let b;
const clients = [];
before(async () => {
  a = await startServer({ env: { KOVRA_CLUSTER: '1' } });
  b = await startSibling(a, { shared: true });
});
after(async () => {
  for (const c of clients) c.close();
  await b?.stop();
  await a?.stop();
});

async function open(server, user, options) {
  const c = await connect(server, user, options);
  clients.push(c);
  return c;
}

const call = (server, user, method, path, body) =>
  request(server, method, path, { body, headers: { authorization: `Bearer ${user.token}` } });
const post = (server, user, project, text) =>
  call(server, user, 'POST', `/organizations/${project.org}/projects/${project.id}/channels/${project.channel}/messages`, { content: text });
const heard = (client, event, match) => until(`${event} ${JSON.stringify(match)}`, () =>
  client.of(event).find((p) => Object.entries(match).every(([k, v]) => p?.[k] === v)));
const stored = (user) => a.sql(`SELECT status FROM "User" WHERE id = ${q(user.id)}`).trim();
// The server (a or b) that holds sockets of the user, by the presence rows.
const holder = (user) => {
  const port = a.sql(`SELECT s.port FROM kovra_cluster.presence p JOIN kovra_cluster.server s ON s.id = p.server_id
                      WHERE p.user_id = ${q(user.id)} AND p.sockets > 0`).trim();
  return port === String(a.port) ? 'a' : port === String(b.port) ? 'b' : port;
};

// Users of one organization sharing one project; the first owns it.
function team(names, everyone = [...VOICE, 'message.react', 'thread.reply']) {
  const w = world(a);
  const u = w.users(names);
  const org = w.org(Object.values(u));
  const project = w.project(org, Object.values(u), { everyone });
  w.commit();
  return { w, u, org, project };
}

test('a user online only on B is online to A and gets what A emits; and the other way round', async () => {
  const { u, project } = team(['ayse', 'bora']);
  const ayse = await open(a, u.ayse);
  const bora = await open(b, u.bora);
  assert.equal(holder(u.bora), 'b');
  await heard(ayse, 'presence:update', { userId: u.bora.id, status: 'ONLINE' });
  assert.equal(stored(u.bora), 'ONLINE');

  // Presence from A to B.
  assert.deepEqual(await ayse.ack('presence:prefer', { status: 'BUSY' }), { ok: true, preference: 'BUSY' });
  await heard(bora, 'presence:update', { userId: u.ayse.id, status: 'BUSY' });

  // Channel messages both ways, with the poster's own server delivering as before.
  const fromA = await post(a, u.ayse, project, 'A sunucusundan');
  assert.equal(fromA.status, 201, fromA.text);
  for (const c of [ayse, bora]) await until('message:created of A', () => c.of('message:created').some((e) => e.message.content === 'A sunucusundan'));
  const fromB = await post(b, u.bora, project, 'B sunucusundan');
  assert.equal(fromB.status, 201, fromB.text);
  for (const c of [ayse, bora]) await until('message:created of B', () => c.of('message:created').some((e) => e.message.content === 'B sunucusundan'));

  // B works out the channel's viewers among its own users: a member of the project on B who may
  // not view the channel gets nothing. Its socket answers in order, so an answer that comes after
  // the message reached Bora on B would have come after the message too.
  const wc = world(a);
  const cem = wc.user('cem');
  wc.member(project, cem, { deny: ['channel.view'] });
  wc.commit();
  const hidden = await open(b, cem);
  assert.equal((await post(a, u.ayse, project, 'görmeyene değil')).status, 201);
  await until('the message on B', () => bora.of('message:created').some((e) => e.message.content === 'görmeyene değil'));
  assert.deepEqual(await hidden.ack('subscribe', { organizationId: project.org }), { ok: true });
  assert.deepEqual(hidden.of('message:created'), []);

  // Notices too long for NOTIFY travel through payload rows; with the short ones they keep their order.
  const texts = ['ğ'.repeat(4000), 'kısa bir', 'ü'.repeat(3999), 'kısa iki'];
  for (const text of texts) assert.equal((await post(a, u.ayse, project, text)).status, 201);
  const arrived = () => bora.of('message:created').map((e) => e.message.content).filter((c) => texts.includes(c));
  await until('the four on B', () => arrived().length === texts.length);
  assert.deepEqual(arrived(), texts);
  assert.ok(Number(a.sql('SELECT count(*) FROM kovra_cluster.payload')) >= 2);

  // Typing and activities from B reach A.
  assert.deepEqual(await bora.ack('typing', { organizationId: project.org, channelId: project.channel }), { ok: true });
  await heard(ayse, 'typing', { userId: u.bora.id, channelId: project.channel });
  assert.deepEqual(await bora.ack('activity:set', { kind: 'working', projectId: project.id, projectName: 'Proje' }), { ok: true });
  await until('the activity on A', () => ayse.of('presence:activity').find((p) => p.userId === u.bora.id && p.activity?.kind === 'working'));
  // A's registry holds B's activity: A's snapshot carries it.
  assert.deepEqual(await ayse.ack('subscribe', { organizationId: project.org }), { ok: true });
  await until('the activity in A\'s snapshot', () => ayse.of('presence:activity').filter((p) => p.userId === u.bora.id).length >= 2);

  // Organization rooms: an event to the room reaches subscribers on both servers.
  assert.deepEqual(await bora.ack('subscribe', { organizationId: project.org }), { ok: true });
  ayse.clear();
  bora.clear();
  const renamed = await call(a, u.ayse, 'PATCH', `/organizations/${project.org}/admin`, { name: 'Yeni Ad' });
  assert.equal(renamed.status, 200, renamed.text);
  for (const c of [ayse, bora]) assert.equal((await c.wait('organization:updated'))[0].organization.name, 'Yeni Ad');
});

test('a user with a socket on each server who closes one stays online; closing the last goes offline', async () => {
  const { u } = team(['izleyen', 'iki']);
  const watcher = await open(a, u.izleyen);
  const onA = await open(a, u.iki);
  const onB = await open(b, u.iki);
  // One publication per opened socket, each from its own server.
  await until('both sockets published', () =>
    watcher.of('presence:update').filter((p) => p.userId === u.iki.id && p.status === 'ONLINE').length >= 2);
  watcher.clear();

  onA.close();
  // The close is published like any other, with the installation's status.
  await heard(watcher, 'presence:update', { userId: u.iki.id });
  assert.deepEqual(watcher.of('presence:update').filter((p) => p.userId === u.iki.id).map((p) => p.status), ['ONLINE']);
  assert.equal(stored(u.iki), 'ONLINE');
  assert.equal(holder(u.iki), 'b');

  watcher.clear();
  onB.close();
  await heard(watcher, 'presence:update', { userId: u.iki.id, status: 'OFFLINE' });
  assert.equal(stored(u.iki), 'OFFLINE');
});

test('a user who connected on A is told of one connecting on B before B has heard of the first from A', async () => {
  const { u } = team(['erken', 'gec']);
  // A's notices are held up: the database session of A's publisher is stopped, so that B hears
  // nothing of A's new socket but its row.
  const publisher = Number(a.sql(`SELECT pid FROM pg_stat_activity WHERE application_name = 'kovra_cluster_publisher ${a.port}'`).trim());
  assert.ok(publisher > 0);
  process.kill(publisher, 'SIGSTOP');
  try {
    const early = await open(a, u.erken);
    await until('the socket of A in the database', () => holder(u.erken) === 'a');
    await open(b, u.gec);
    await heard(early, 'presence:update', { userId: u.gec.id, status: 'ONLINE' });
  } finally {
    process.kill(publisher, 'SIGCONT');
  }
});

test('a socket opened on B by a user with one on A gets what A sends him in that moment, once', async () => {
  const { u } = team(['tek', 'yollayan', 'ikinci']);
  const onA = await open(a, u.tek);
  await until('the socket of A in the database', () => holder(u.tek) === 'a');
  const sockets = (port) => a.sql(`SELECT count(*) FROM kovra_cluster.presence p JOIN kovra_cluster.server s ON s.id = p.server_id
                                   WHERE p.user_id = ${q(u.tek.id)} AND p.sockets > 0 AND s.port = ${port}`).trim();
  const ask = async (from) => {
    const r = await call(a, from, 'POST', '/friends/requests', { userId: u.tek.id });
    assert.equal(r.status, 201, r.text);
    return r.json.requestId;
  };
  // B's notices are held up (its publisher's database session is stopped): A has not heard of the
  // socket on B, only B's row says so, when it sends.
  const publisher = Number(a.sql(`SELECT pid FROM pg_stat_activity WHERE application_name = 'kovra_cluster_publisher ${b.port}'`).trim());
  assert.ok(publisher > 0);
  let onB;
  let first;
  process.kill(publisher, 'SIGSTOP');
  try {
    onB = await open(b, u.tek);
    await until('the socket of B in the database', () => sockets(b.port) === '1');
    first = await ask(u.yollayan);
    await heard(onB, 'friend:request', { requestId: first });
  } finally {
    process.kill(publisher, 'SIGCONT');
  }
  const second = await ask(u.ikinci);
  for (const c of [onA, onB]) {
    await heard(c, 'friend:request', { requestId: second });
    assert.deepEqual(c.of('friend:request').map((e) => e.requestId), [first, second], 'each once');
  }
});

test('B reads a stored notice off its listening connection and delivers it once the read can go on', async () => {
  const { u, project } = team(['okuyan', 'yazan']);
  const onB = await open(b, u.okuyan);
  await until('the socket of B in the database', () => holder(u.okuyan) === 'b');
  // A stored notice that B cannot read yet: the payload table is locked once the notice is in it
  // (the listening sessions stopped meanwhile, so that none has heard of it). The read that waits
  // is not the listening connection's. The notice is known by its own row, the one that names the
  // message: a count of rows would also move with other servers' notices and with the removal of
  // old rows.
  const listeners = a.sql(`SELECT pid FROM ${LISTENERS}`).trim().split('\n').map(Number);
  assert.equal(listeners.length, 2);
  const text = 'ş'.repeat(4000);
  let lock;
  for (const pid of listeners) process.kill(pid, 'SIGSTOP');
  try {
    const posted = await post(a, u.yazan, project, text);
    assert.equal(posted.status, 201, posted.text);
    await until('the payload row', () => a.sql(`SELECT count(*) FROM kovra_cluster.payload
                                                WHERE strpos(body, ${q(posted.json.id)}) > 0`).trim() === '1');
    lock = await holdRows(a, 'LOCK TABLE kovra_cluster.payload IN ACCESS EXCLUSIVE MODE');
    assert.deepEqual(a.sql(`SELECT pid FROM ${LISTENERS}`).trim().split('\n').map(Number), listeners, 'the stopped listeners');
  } finally {
    for (const pid of listeners) process.kill(pid, 'SIGCONT');
  }
  try {
    // The lock is held until the read is seen waiting for it: the server's reads have no lock
    // time-out. What the sessions of the database do is named when it is not seen.
    const waiting = () => a.sql(`SELECT '[' || s.application_name || ']' FROM pg_locks l JOIN pg_stat_activity s USING (pid)
                                 WHERE NOT l.granted AND l.relation = 'kovra_cluster.payload'::regclass
                                   AND s.query LIKE 'SELECT id::text, body FROM kovra_cluster.payload%'`).trim();
    await until('the read waiting for the lock', () => waiting() !== '', 60000).catch((e) => {
      const sessions = a.sql(`SELECT pid, application_name, state, wait_event_type, wait_event, left(query, 60)
                              FROM pg_stat_activity WHERE datname = current_database()`);
      const said = b.output().split('\n').filter((l) => l.includes('kovra_server::cluster')).join('\n');
      throw new Error(`${e.message}\nsessions:\n${sessions}\nB's cluster lines:\n${said}`);
    });
    assert.notEqual(waiting(), '[kovra_cluster_listener]');
  } finally {
    await lock.release();
  }
  await until('the stored message on B', () => onB.of('message:created').some((e) => e.message.content === text));
  assert.equal(onB.of('message:created').filter((e) => e.message.content === text).length, 1);
});

test('calls: a direct call rung from A is answered on B; a voice channel call started on A is joined, moderated and ended from B', async () => {
  const { u, project, org } = team(['bora', 'ayse']); // bora owns the project
  const ayse = await open(a, u.ayse);
  const bora = await open(b, u.bora);

  // Direct: rung across, answered across, ended across. A rings a callee it knows to be online: it
  // knows of Bora's socket on B once it announces Bora online.
  await heard(ayse, 'presence:update', { userId: u.bora.id, status: 'ONLINE' });
  const started = await ayse.ack('call:start', { organizationId: org, targetUserId: u.bora.id });
  assert.equal(started.ok, true, JSON.stringify(started));
  const [incoming] = await bora.wait('call:incoming');
  assert.equal(incoming.call.id, started.call.id);
  const accepted = await bora.ack('call:accept', { callId: started.call.id });
  assert.equal(accepted.ok, true, JSON.stringify(accepted));
  assert.deepEqual(accepted.call.participants.map((p) => p.userId), [u.ayse.id, u.bora.id]);
  await until('the answered call on A', () => ayse.of('call:state').find((s) => s.call.participants.length === 2));
  assert.deepEqual(await bora.ack('call:signal', { callId: started.call.id, to: u.ayse.id, data: { sdp: 'x' } }), { ok: true });
  await heard(ayse, 'call:signal', { callId: started.call.id, from: u.bora.id });
  assert.deepEqual(await ayse.ack('call:leave', { callId: started.call.id }), { ok: true });
  await heard(bora, 'call:ended', { callId: started.call.id, reason: 'ended' });
  await until('the call log of the answered call', () =>
    a.sql(`SELECT kind FROM "DirectMessage" m JOIN "DirectConversation" c ON c.id = m."conversationId"
           WHERE c."organizationId" = ${q(org)} AND m.kind LIKE 'CALL_%'`).trim() === 'CALL_ENDED');

  // Voice channel: started on A, joined from B, seen, moderated from B, ended from B.
  const room = await ayse.ack('call:start', { organizationId: org, kind: 'channel', channelId: project.channel });
  assert.equal(room.ok, true, JSON.stringify(room));
  const joined = await bora.ack('call:start', { organizationId: org, kind: 'channel', channelId: project.channel });
  assert.equal(joined.call.id, room.call.id, 'one call per channel in the installation');
  assert.deepEqual(joined.call.participants.map((p) => p.userId), [u.ayse.id, u.bora.id]);
  await until('both in the call on A', () => ayse.of('call:state').find((s) => s.call.id === room.call.id && s.call.participants.length === 2));
  assert.deepEqual(await bora.ack('call:moderate', { callId: room.call.id, userId: u.ayse.id, muted: true }), { ok: true });
  await heard(ayse, 'call:force-mute', { callId: room.call.id, by: u.bora.id });
  const sync = await ayse.ack('call:sync', { callId: room.call.id });
  assert.equal(sync.ok, true);
  await until('the muted state on A', () => ayse.of('call:state').find((s) => s.call.participants.find((p) => p.userId === u.ayse.id)?.muted === true));
  assert.deepEqual(await bora.ack('call:leave', { callId: room.call.id }), { ok: true });
  await heard(ayse, 'call:left', { callId: room.call.id, userId: u.bora.id });
  assert.deepEqual(await ayse.ack('call:leave', { callId: room.call.id }), { ok: true });
  await heard(bora, 'voice:presence', { callId: room.call.id });
  await until('no running call left', () => a.sql(`SELECT count(*) FROM kovra_cluster.call WHERE live_key IS NOT NULL`).trim() === '0');
});

test('a server ban on A disconnects the user on B and keeps them out there until lifted on A; settings reach both; a project ban on A reaches B', async () => {
  const { w, u, project } = team(['yonetici', 'hedef']);
  w.sql(`INSERT INTO "ServerPermission" ("userId", permission) VALUES (${q(u.yonetici.id)}, 'server.ban'), (${q(u.yonetici.id)}, 'server.settings')`);
  w.commit();
  const target = await open(b, u.hedef);
  const order = [];
  target.socket.on('server:banned', () => order.push('event'));
  target.socket.on('disconnect', (reason) => order.push(reason));
  const banned = await call(a, u.yonetici, 'PUT', `/server/users/${u.hedef.id}/ban`, { reason: 'kural' });
  assert.equal(banned.status, 200, banned.text);
  await until('the disconnect on B', () => order.length >= 2);
  assert.deepEqual(order, ['event', 'io server disconnect']);
  assert.deepEqual(target.of('server:banned'), [{ reason: 'kural' }]);
  const me = await call(b, u.hedef, 'GET', '/auth/me');
  assert.equal(me.status, 401);
  assert.equal(me.json.code, 'SERVER_BANNED');
  const refused = stream(io(`${b.base}/stream`, { auth: { token: u.hedef.token }, transports: ['websocket'], forceNew: true, reconnection: false }));
  assert.equal(await new Promise((resolve) => refused.socket.once('disconnect', resolve)), 'io server disconnect');
  refused.close();

  const lifted = await call(a, u.yonetici, 'DELETE', `/server/users/${u.hedef.id}/ban`);
  assert.equal(lifted.status, 200, lifted.text);
  await until('the lift on B', async () => (await call(b, u.hedef, 'GET', '/auth/me')).status === 200);
  // A knows of the new socket on B once B's notices have come, the one that says B holds the user
  // before the one that announces them: the change below goes to everyone A knows online.
  const watcher = await open(a, u.yonetici);
  const back = await open(b, u.hedef);
  await heard(watcher, 'presence:update', { userId: u.hedef.id, status: 'ONLINE' });

  // Server settings on A: everyone online, on B too, gets their permissions again.
  const patched = await call(a, u.yonetici, 'PATCH', '/server/settings', { projectCreation: 'everyone' });
  assert.equal(patched.status, 200, patched.text);
  await back.wait('server:permissions');

  // The shared settings file: a change is in force on both servers.
  const ini = join(a.dataDir, 'kovra-server.ini');
  const name = `Küme ${project.id.slice(0, 6)}`;
  writeFileSync(ini, readFileSync(ini, 'utf8').replace(/^name = .*$/m, `name = ${name}`));
  for (const server of [a, b]) await until(`the name on ${server.port}`, async () => (await request(server, 'GET', '/instance')).json?.name === name);

  // A project ban on A: the member on B is taken out of the project there.
  const projectBan = await call(a, u.yonetici, 'PUT', `/projects/${project.id}/admin/bans/${u.hedef.id}`, { reason: 'kanal kuralı' });
  assert.equal(projectBan.status, 200, projectBan.text);
  await heard(back, 'project:removed', { projectId: project.id, banned: true });
});

test('the directory store of the shared folder: an announcement taken on A is listed on B', async () => {
  const ini = join(a.dataDir, 'kovra-server.ini');
  const original = readFileSync(ini, 'utf8');
  writeFileSync(ini, `${original.replace(/^\[directory\][^[]*/m, '')}\n[directory]\nlist = false\nhost = true\nallow_private_addresses = true\n`);
  try {
    for (const server of [a, b]) await until(`the host on ${server.port}`, async () => (await request(server, 'GET', '/directory/servers')).status === 200);
    // The announced server is A itself: its identity answers the check.
    const id = (await request(a, 'GET', '/instance')).json.id;
    const announced = await request(a, 'POST', '/directory/announce', { body: { id, key: 'anahtar-0123456789', name: 'Kümeli', url: a.base } });
    assert.equal(announced.status, 200, announced.text);
    await until('the verified entry listed on B', async () => (await request(b, 'GET', '/directory/servers')).json.servers.some((s) => s.id === id));
    const removed = await request(b, 'POST', '/directory/remove', { body: { id, key: 'anahtar-0123456789' } });
    assert.equal(removed.status, 200);
    await until('the removal on A', async () => !(await request(a, 'GET', '/directory/servers')).json.servers.some((s) => s.id === id));
    assert.deepEqual(JSON.parse(readFileSync(join(a.dataDir, 'directory.json'), 'utf8')).map((e) => e.id), []);
  } finally {
    writeFileSync(ini, original);
  }
});

// nginx as packaging/nginx/kovra-cluster.conf configures it, with the two servers as its upstream,
// listening on a socket held here from before it starts (lib/nginx.mjs).
async function startNginx() {
  const dir = mkdtempSync(join(tmpdir(), 'kovra-nginx-'));
  const held = await holdPorts(1);
  const port = held[0].address().port;
  const site = readFileSync(NGINX_CONF, 'utf8')
    .replace(/(upstream kovra \{\s*ip_hash;)[^}]*\}/, `$1\n    server 127.0.0.1:${a.port};\n    server 127.0.0.1:${b.port};\n}`)
    .replace(/listen 80;/, `listen 127.0.0.1:${port};`);
  writeFileSync(join(dir, 'kovra-cluster.conf'), site);
  writeFileSync(join(dir, 'nginx.conf'), `daemon off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log stderr warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  include ${dir}/kovra-cluster.conf;
}
`);
  let output = '';
  const nginx = spawnNginx(['-p', dir, '-c', join(dir, 'nginx.conf')], held);
  nginx.child.stdout.on('data', (d) => (output += d));
  nginx.child.stderr.on('data', (d) => (output += d));
  const base = `http://127.0.0.1:${port}`;
  const stop = async () => {
    await nginx.stop();
    rmSync(dir, { recursive: true, force: true });
  };
  // The socket was listening before nginx started: its first answer shows that it has started.
  const health = await fetch(`${base}/health`).catch((e) => e);
  if (!health.ok) {
    await stop();
    throw new Error(`nginx did not start (${health.status ?? health.message}): ${output}`);
  }
  return { base, port, stop };
}

test('nginx in front: polling sessions stick to their server, WebSockets are upgraded, addresses spread over both', async () => {
  const nginx = await startNginx();
  const front = { base: nginx.base, url: (p) => nginx.base + p };
  try {
    const { u, project } = team(['uzak', 'poll', 'ws', ...Array.from({ length: 12 }, (_, i) => `adres${i}`)]);
    const far = await open(a, u.uzak);
    // Long-polling only: every request of the session must reach the same server.
    const polling = await open(front, u.poll, { transports: ['polling'] });
    // Polling first, then the upgrade to a WebSocket through the proxy.
    const upgraded = await open(front, u.ws, { transports: ['polling', 'websocket'], upgrade: true });
    await until('the upgrade', () => upgraded.socket.io.engine.transport.name === 'websocket');
    const sent = await post(a, u.uzak, project, 'vekil üzerinden');
    assert.equal(sent.status, 201, sent.text);
    for (const c of [polling, upgraded, far]) await until('the message through nginx', () => c.of('message:created').some((e) => e.message.content === 'vekil üzerinden'));
    assert.deepEqual(await polling.ack('presence:prefer', { status: 'AWAY' }), { ok: true, preference: 'AWAY' });

    // Clients of different /24 networks are spread by their address; each stays where it landed.
    const seen = new Set();
    for (let i = 0; i < 12 && seen.size < 2; i++) {
      const c = await open(front, u[`adres${i}`], { transports: ['websocket'], localAddress: `127.0.${i + 1}.1` });
      seen.add(holder(u[`adres${i}`]));
      c.close();
    }
    assert.deepEqual([...seen].sort(), ['a', 'b']);
  } finally {
    await nginx.stop();
  }
});

test('restore and migrations refuse while another server of the installation is alive; nothing to apply starts as before', async () => {
  const env = { ...a.env, PORT: String(a.port) };
  const archive = join(a.dataDir, 'cluster-backup.tar.gz');
  const backup = await run(['backup', archive], env);
  assert.equal(backup.code, 0, backup.stderr);
  const serverB = a.sql(`SELECT id FROM kovra_cluster.server WHERE port = ${b.port}`).trim();
  assert.ok(serverB);
  const restore = await run(['restore', archive, '--no-service'], env);
  assert.equal(restore.code, 1);
  assert.match(restore.stderr, new RegExp(`${serverB} \\(.*:${b.port}, pid \\d+\\)`));
  assert.doesNotMatch(restore.stderr, new RegExp(`:${a.port},`));

  const last = a.sql(`SELECT "name" FROM "_kovra_migrations" ORDER BY "name" DESC LIMIT 1`).trim();
  a.sql(`DELETE FROM "_kovra_migrations" WHERE "name" = ${q(last)}`);
  try {
    const refused = await run(['migrate'], env);
    assert.equal(refused.code, 1);
    assert.match(refused.stderr, new RegExp(`Uygulanacak 1 göç var \\(ilki ${last}\\)`));
    assert.match(refused.stderr, new RegExp(serverB));
  } finally {
    a.sql(`INSERT INTO "_kovra_migrations" ("name") VALUES (${q(last)})`);
  }
  const nothing = await run(['migrate'], env);
  assert.equal(nothing.code, 0, nothing.stderr);
  rmSync(archive, { force: true });
});

test('a lost listening connection is opened again and the state rebuilt from the server\'s own sockets', async () => {
  const { u, project } = team(['dinleyen', 'sagir']);
  const listener = await open(a, u.dinleyen);
  await open(b, u.sagir);
  // The rows of B's sockets go missing while its listening connection is cut.
  a.sql(`DELETE FROM kovra_cluster.presence WHERE user_id = ${q(u.sagir.id)}`);
  a.sql(`SELECT pg_terminate_backend(pid) FROM ${LISTENERS}`);
  await b.logged('dinleme bağlantısı yeniden açıldı');
  await a.logged('dinleme bağlantısı yeniden açıldı');
  await until('B\'s rows written again', () => holder(u.sagir) === 'b');
  // A learns of B's sockets again from B's notice that it wrote its rows, which may come a moment
  // after the rows themselves: messages posted meanwhile may miss B, as events sent during a
  // reconnection may. Messages go out until one reaches B; every one reaches A's own listener.
  const back = clients.at(-1);
  const reached = () => back.of('message:created').some((e) => e.message.content.startsWith('yeniden bağlandıktan sonra'));
  const texts = [];
  await until('a message on B', async () => {
    if (reached()) return true;
    const text = `yeniden bağlandıktan sonra ${texts.length + 1}`;
    const sent = await post(a, u.dinleyen, project, text);
    assert.equal(sent.status, 201, sent.text);
    texts.push(text);
    return false;
  }, 20000, 250);
  await until('the messages on A', () => texts.every((t) => listener.of('message:created').some((e) => e.message.content === t)));
});

test('a server killed outright is gone within 20 s with the ordinary events; started again it joins under a new id', async () => {
  const { u, project, org } = team(['kalan', 'giden']);
  const stays = await open(a, u.kalan);
  await open(b, u.giden);
  await heard(stays, 'presence:update', { userId: u.giden.id, status: 'ONLINE' });
  const room = await stays.ack('call:start', { organizationId: org, kind: 'channel', channelId: project.channel });
  const joined = await clients.at(-1).ack('call:start', { organizationId: org, kind: 'channel', channelId: project.channel });
  assert.equal(joined.call.id, room.call.id);
  // A has heard of the join before B goes: B's answer may come before its notice has gone out.
  await until('both in the call on A', () => stays.of('call:state').find((s) => s.call.id === room.call.id && s.call.participants.length === 2));
  const oldId = a.sql(`SELECT id FROM kovra_cluster.server WHERE port = ${b.port}`).trim();

  const killed = Date.now();
  b.child.kill('SIGKILL');
  await heard(stays, 'presence:update', { userId: u.giden.id, status: 'OFFLINE' });
  const gone = Date.now() - killed;
  assert.ok(gone < 20000, `taken as gone after ${gone} ms`);
  assert.equal(stored(u.giden), 'OFFLINE');
  // Its call participant leaves after the ordinary grace.
  await heard(stays, 'call:left', { callId: room.call.id, userId: u.giden.id });
  assert.equal(a.sql(`SELECT count(*) FROM kovra_cluster.server WHERE id = ${q(oldId)}`).trim(), '0');

  b = await startSibling(a, { shared: true });
  const newId = a.sql(`SELECT id FROM kovra_cluster.server WHERE port = ${b.port}`).trim();
  assert.ok(newId && newId !== oldId);
  await open(b, u.giden);
  await heard(stays, 'presence:update', { userId: u.giden.id, status: 'ONLINE' });
});

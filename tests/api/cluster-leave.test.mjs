// A server stopped by a signal or the local stop request: in cluster mode it leaves at once (the
// others take its users' sockets as closed without waiting for its silence), its clients lose
// the transport (and so connect again by themselves), and its log says that it stopped and why.
// Alone, a signal ends it with the same line.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BASE_ENV, SERVER_BIN, request, startServer, startSibling, startedPort } from './lib/harness.mjs';
import { connect, until } from './lib/stream.mjs';
import { world, q } from './realtime-lib.mjs';

const servers = [];
const clients = [];
after(async () => {
  for (const c of clients) c.close();
  for (const s of servers.reverse()) await s.stop();
});

const exited = (child) => new Promise((r) => child.once('exit', (code, signal) => r({ code, signal, at: Date.now() })));

test('SIGTERM to a server of a cluster: the others see its users OFFLINE within 2 s of its end, its clients lose only the transport', async () => {
  const a = await startServer({ env: { KOVRA_CLUSTER: '1' } });
  servers.push(a);
  // B as the README starts another server of the installation: the managed start on the shared
  // data folder, whose server.json names the installation (and A's port), with its own PORT and
  // HOST from the environment.
  writeFileSync(join(a.dataDir, 'server.json'), JSON.stringify({
    databaseUrl: a.env.DATABASE_URL, port: a.port, accessSecret: a.env.JWT_ACCESS_SECRET,
    refreshSecret: a.env.JWT_REFRESH_SECRET, cluster: true,
  }));
  // Its port is one the system chooses; its start line in server.log names it.
  const child = spawn(SERVER_BIN, ['--kovra-server'], {
    env: { ...BASE_ENV, KOVRA_SERVER_DATA_DIR: a.dataDir, PORT: '0', HOST: '127.0.0.1' }, stdio: 'ignore',
  });
  const log = () => (existsSync(join(a.dataDir, 'server.log')) ? readFileSync(join(a.dataDir, 'server.log'), 'utf8') : '');
  servers.push({ stop: async () => { if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL'); } });
  const bPort = await until('B names its port', () => {
    if (child.exitCode !== null) assert.fail(`B ended with ${child.exitCode}: ${log()}`);
    return startedPort(log());
  }, 60000);
  assert.notEqual(bPort, a.port);
  const base = `http://127.0.0.1:${bPort}`;
  const b = { port: bPort, base, url: (p) => base + p, child, output: log };
  assert.equal((await request(b, 'GET', '/health')).status, 200);
  // Every server of the installation reports the same version, however it was started.
  assert.equal((await request(b, 'GET', '/health')).json.version, (await request(a, 'GET', '/health')).json.version);
  assert.match(log(), /Kovra API başlatılıyor: 127\.0\.0\.1:0\n/);
  const w = world(a);
  const u = w.users(['kalan', 'giden']);
  const org = w.org(Object.values(u));
  w.project(org, Object.values(u));
  w.commit();

  const watcher = await connect(a, u.kalan);
  clients.push(watcher);
  const leaving = await connect(b, u.giden);
  clients.push(leaving);
  await until('giden online on A', () => watcher.of('presence:update').some((p) => p.userId === u.giden.id && p.status === 'ONLINE'));
  const bId = a.sql(`SELECT id FROM kovra_cluster.server WHERE port = ${b.port}`).trim();
  assert.ok(bId);

  let offlineAt;
  watcher.socket.on('presence:update', (p) => {
    if (p.userId === u.giden.id && p.status === 'OFFLINE') offlineAt ??= Date.now();
  });
  let reason;
  leaving.socket.on('disconnect', (r) => (reason = r));

  const end = exited(b.child);
  const signalled = Date.now();
  b.child.kill('SIGTERM');
  const { code, signal, at } = await end;
  assert.deepEqual([code, signal], [0, null], b.output());
  await until('OFFLINE on A', () => offlineAt !== undefined);
  // Measured from the process's end (its leave is part of its exit), not from a fixed time.
  assert.ok(offlineAt - at < 2000, `OFFLINE ${offlineAt - at} ms after the end (the exit took ${at - signalled} ms)`);
  assert.equal(a.sql(`SELECT status FROM "User" WHERE id = ${q(u.giden.id)}`).trim(), 'OFFLINE');
  assert.equal(a.sql(`SELECT count(*) FROM kovra_cluster.server WHERE id = ${q(bId)}`).trim(), '0');
  assert.equal(a.sql(`SELECT count(*) FROM kovra_cluster.presence WHERE server_id = ${q(bId)}`).trim(), '0');

  // The transport closed under the client: not a socket.io disconnect, after which a client
  // would not connect again by itself.
  await until('the client saw the end', () => reason !== undefined);
  assert.match(reason, /^transport (close|error)$/);
  assert.match(b.output(), new RegExp(`küme: sunucu ${bId} kurulumdan ayrılıyor`));
  assert.match(b.output(), new RegExp(`Kovra API durduruldu: SIGTERM sinyali \\(127\\.0\\.0\\.1:${b.port}\\)\\n$`));
  await a.logged(`küme: ${bId} (`);
  assert.match(a.output(), new RegExp(`küme: ${bId} \\([^)]*\\) ayrıldı; 1 kullanıcının bağlantıları kapandı`));
  assert.doesNotMatch(a.output(), /sn sessiz kaldı/);
});

test('SIGINT to a server alone ends it with code 0 and a line naming the signal', async () => {
  const s = await startServer();
  servers.push(s);
  const end = exited(s.child);
  s.child.kill('SIGINT');
  const { code, signal } = await end;
  assert.deepEqual([code, signal], [0, null], s.output());
  assert.match(s.output(), new RegExp(`Kovra API durduruldu: SIGINT sinyali \\(127\\.0\\.0\\.1:${s.port}\\)\\n$`));
});

test('the local stop request (the console\'s and scripts/run\'s stop) to a server of a cluster leaves as well', async () => {
  const a = await startServer({ env: { KOVRA_CLUSTER: '1' } });
  servers.push(a);
  const c = await startSibling(a, { shared: true });
  servers.push(c);
  const w = world(a);
  const u = w.users(['bekleyen', 'durdurulan']);
  w.project(w.org(Object.values(u)), Object.values(u));
  w.commit();
  const watcher = await connect(a, u.bekleyen);
  clients.push(watcher);
  clients.push(await connect(c, u.durdurulan));
  await until('online on A', () => watcher.of('presence:update').some((p) => p.userId === u.durdurulan.id && p.status === 'ONLINE'));
  let offlineAt;
  watcher.socket.on('presence:update', (p) => {
    if (p.userId === u.durdurulan.id && p.status === 'OFFLINE') offlineAt ??= Date.now();
  });
  const end = exited(c.child);
  const token = createHmac('sha256', a.env.JWT_ACCESS_SECRET).update('kovra-stop1').digest('hex');
  assert.equal((await request(c, 'POST', '/updates/stop', { body: { token } })).status, 201);
  const { code, at } = await end;
  assert.equal(code, 0);
  await until('OFFLINE on A', () => offlineAt !== undefined);
  assert.ok(offlineAt - at < 2000, `OFFLINE ${offlineAt - at} ms after the end`);
  await c.logged(new RegExp(`Kovra API durduruldu: yerel durdurma isteği \\(127\\.0\\.0\\.1:${c.port}\\)\n$`));
});

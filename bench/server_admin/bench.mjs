// Driven by run.sh, which provides a private PostgreSQL cluster logging as JSON lines.
//
// 1. Seeds 1,000 users (each in three of 20 projects, with sessions, some with server
//    permissions, some banned) and starts kovra-server.
// 2. Connects every user to "/stream" over WebSocket, spread over four child processes.
// 3. GET /server/users (the 500 oldest users): the statements of one request are recorded from the
//    server's statement log; then, in alternating rounds, ROUNDS sequential requests against the
//    same statements run alone through pgbench (one client, as many transactions).
// 4. PATCH /server/settings {"projectCreation"}: each round sends the PATCH and waits for its
//    answer and for the last of the 1,000 "server:permissions" events; against the PATCH's
//    statements through pgbench in the same way.
import { spawn } from 'node:child_process';
import { benchDatabase, keepAliveClient, startBenchServer } from '../lib/http.mjs';
import { alternatingRoundsAsync, captureStatements, contextSwitches, cpuMs, percentile, pgbenchScript, psql, runPgbench, sleep, token, uid } from '../lib/sql.mjs';

const { BENCH_PG_URL } = process.env;
const USERS = 1000;
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);
const LIST_REQUESTS = Number(process.env.BENCH_LIST_REQUESTS ?? 100);
const PATCH_REQUESTS = Number(process.env.BENCH_PATCH_REQUESTS ?? 30);
const LISTENERS = 4;

const { dbName, dbUrl, env, port } = await benchDatabase('bench_sa');

const ORG = uid(900001);
console.log(`seeding ${USERS} users...`);
psql(dbUrl, `
  INSERT INTO "User" (id, email, username, "displayName", "passwordHash", "updatedAt", "createdAt", "lastClientSeenAt")
    SELECT format('00000000-0000-4000-8000-%s', lpad(i::text, 12, '0')), 'u' || i || '@bench.test', 'u' || i,
           'Kullanıcı ' || i, 'x', now(), timestamp '2026-01-01' + i * interval '1 minute', now() FROM generate_series(1, ${USERS}) i;
  INSERT INTO "Organization" (id, name, slug, "updatedAt") VALUES ('${ORG}', 'Bench', 'bench', now());
  INSERT INTO "OrganizationMember" ("organizationId", "userId", role)
    SELECT '${ORG}', id, (CASE WHEN id = '${uid(1)}' THEN 'OWNER' ELSE 'MEMBER' END)::"OrganizationRole" FROM "User";
  INSERT INTO "Project" (id, name, "ownerId", "updatedAt", "organizationId", slug)
    SELECT format('10000000-0000-4000-8000-%s', lpad(p::text, 12, '0')), 'Proje ' || p, '${uid(1)}', now(), '${ORG}', 'p' || p
    FROM generate_series(1, 20) p;
  INSERT INTO "ProjectMember" ("projectId", "userId", role)
    SELECT format('10000000-0000-4000-8000-%s', lpad((1 + (i + k * 7) % 20)::text, 12, '0')),
           format('00000000-0000-4000-8000-%s', lpad(i::text, 12, '0')), 'MEMBER'
    FROM generate_series(2, ${USERS}) i, generate_series(0, 2) k ON CONFLICT DO NOTHING;
  INSERT INTO "Session" (id, "tokenHash", "userId", "expiresAt")
    SELECT 's' || i || '-' || k, 'h' || i || '-' || k, format('00000000-0000-4000-8000-%s', lpad(i::text, 12, '0')),
           now() + (k - 1) * interval '1 day'
    FROM generate_series(1, ${USERS}) i, generate_series(0, 2) k;
  INSERT INTO "ServerPermission" ("userId", permission)
    SELECT format('00000000-0000-4000-8000-%s', lpad(i::text, 12, '0')), (ARRAY['server.ban', 'project.create', 'server.view_all'])[1 + i % 3]
    FROM generate_series(2, ${USERS}, 4) i;
  INSERT INTO "ServerBan" ("userId", "bannedById", reason)
    SELECT format('00000000-0000-4000-8000-%s', lpad(i::text, 12, '0')), '${uid(1)}', 'kural ' || i FROM generate_series(3, ${USERS}, 50) i;
  DELETE FROM "ServerBan" WHERE "userId" = '${uid(USERS)}';
  ANALYZE;`);

const { server, base } = await startBenchServer(env, port);

const tokens = Array.from({ length: USERS }, (_, i) => token(env.JWT_ACCESS_SECRET, uid(i + 1), `u${i + 1}`));
const owner = `Bearer ${tokens[0]}`;
const client = keepAliveClient(port, 1);
async function send(method, path, body) {
  const status = await client(method, path, owner, body);
  if (status !== 200) throw new Error(`${method} ${path}: ${status}`);
}

// One PATCH until its answer and the last event have arrived, in ms.
let flip = 0;
async function patchRound() {
  await Promise.all(listeners.map((c) => {
    const armed = reply(c, 'armed');
    c.send({ arm: per });
    return armed;
  }));
  const done = Promise.all(listeners.map((c) => reply(c, 'done')));
  const t0 = process.hrtime.bigint();
  await send('PATCH', '/server/settings', JSON.stringify({ projectCreation: flip++ % 2 ? 'everyone' : 'permission' }));
  answers.push(Number(process.hrtime.bigint() - t0) / 1e6);
  await done;
  return Number(process.hrtime.bigint() - t0) / 1e6;
}
// The PATCH's own answer times of the current measurement, beside the times to the last event.
let answers = [];
async function listRound() {
  const t0 = process.hrtime.bigint();
  await send('GET', '/server/users');
  return Number(process.hrtime.bigint() - t0) / 1e6;
}
async function measure(round, n) {
  const times = [];
  answers = [];
  const c0 = cpuMs(server.pid);
  const s0 = contextSwitches(server.pid);
  for (let i = 0; i < n; i++) times.push(await round());
  const cpu = (cpuMs(server.pid) - c0) / n;
  const switches = (contextSwitches(server.pid) - s0) / n;
  times.sort((a, b) => a - b);
  answers.sort((a, b) => a - b);
  return { p50: percentile(times, 50), p99: percentile(times, 99), cpu, switches, answer: answers.length ? percentile(answers, 50) : undefined };
}

// pgbench and the server in alternating rounds: the median round by p50 ratio, and all ratios.
async function scenario(s) {
  for (let i = 0; i < 5; i++) await s.round();
  const statements = await captureStatements(dbName, () => s.round());
  const script = pgbenchScript(statements, s.name);
  const median = await alternatingRoundsAsync(ROUNDS, () => runPgbench(script, { name: s.name, url: dbUrl, clients: 1, requests: s.n }),
    () => measure(s.round, s.n));
  return { ...s, statements: statements.length, median, ratios: median.ratios };
}

const results = [];
results.push(await scenario({ name: 'users', label: 'GET /server/users (500 of 1,000 users)', round: listRound, n: LIST_REQUESTS }));

// Banned users' sockets are refused: their bans are lifted through the route before they connect.
for (const row of psql(dbUrl, `SELECT "userId" FROM "ServerBan"`).trim().split('\n').filter(Boolean)) {
  await send('DELETE', `/server/users/${row}/ban`);
}

const per = USERS / LISTENERS;
const listeners = Array.from({ length: LISTENERS }, (_, k) => {
  const child = spawn(process.execPath, [new URL('../lib/listeners.mjs', import.meta.url).pathname], {
    env: { ...process.env, BENCH_BASE: base, BENCH_EVENT: 'server:permissions', BENCH_TOKENS: JSON.stringify(tokens.slice(k * per, (k + 1) * per)) },
    stdio: ['ignore', 'inherit', 'inherit', 'ipc'],
  });
  process.on('exit', () => child.kill('SIGKILL'));
  return child;
});
const reply = (child, key) => new Promise((resolve) => {
  const on = (m) => {
    if (key in m) {
      child.off('message', on);
      resolve(m);
    }
  };
  child.on('message', on);
});
const connected = (await Promise.all(listeners.map((c) => reply(c, 'connected')))).reduce((a, m) => a + m.connected, 0);
console.log(`sockets connected: ${connected} of ${USERS}`);

results.push(await scenario({
  name: 'patch', label: `PATCH projectCreation, ${connected} sockets to the last event`, round: patchRound, n: PATCH_REQUESTS,
}));

const f = (v) => v.toFixed(2).padStart(7);
console.log('\none client, sequential requests; latencies in ms (median round of the p50 ratio)\n');
console.log('scenario                                                server p50  p99 | bare SQL p50  p99 | ratio | statements');
for (const r of results) {
  const { server: s, bare: b } = r.median;
  console.log(`${r.label.padEnd(55)} ${f(s.p50)} ${f(s.p99)} | ${f(b.p50)} ${f(b.p99)} | ${(s.p50 / b.p50).toFixed(2).padStart(5)} | ${r.statements}`);
  console.log(`${''.padEnd(55)} ratios of the rounds: ${r.ratios.map((x) => x.toFixed(2)).join(' ')}`);
  const answer = s.answer === undefined ? '' : `; the answer alone p50 ${s.answer.toFixed(2)} ms`;
  console.log(`${''.padEnd(55)} server CPU ${s.cpu.toFixed(2)} ms and ${s.switches.toFixed(1)} sleeps (voluntary context switches) per request${answer}`);
}

listeners.forEach((c) => c.kill('SIGKILL'));
server.kill('SIGKILL');
await sleep(200);
psql(BENCH_PG_URL, `DROP DATABASE ${dbName} WITH (FORCE)`);
process.exit(0);

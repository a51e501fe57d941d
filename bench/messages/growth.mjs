// Driven by growth.sh. How the cost of one POST grows with the members online: a project of
// BENCH_MEMBERS members (default: one more than the largest step) who all hold their channel rights through the everyone
// role, a role of their own, a user group and the group's role, with a channel override on the
// group; then BENCH_ONLINE members (default 50,1050) connected over WebSocket step by step,
// and at each step BENCH_POSTS sequential POSTs (default 30) by a member who is not connected.
//
// The servers, each with clients of its own for the same members, measured in alternating rounds
// (BENCH_ROUNDS, default 3) at each step: this build; with BENCH_BASELINE_BIN another build (e.g.
// main's) on the same database; and, unless BENCH_REFERENCE=0, the reference: the npm socket.io
// server answering each POST by emitting one event of the size of ours to every connected socket
// (reference-growth.mjs), which is what one frame per viewer costs a single-threaded writer.
// Prints per server and step, as the median of the rounds: the latency of the POST's answer (p50,
// p90) back to back and paused, the latency until the last client has the event (paused), and the
// server's CPU time per POST; the ratio of the largest step to the smallest; and the events
// delivered of those expected. A missing event fails the run (every client reads all it is sent).
// The servers run on BENCH_SERVER_CPUS (default 4,5), the clients' processes on BENCH_CLIENT_CPUS
// (default 6,7) and the database on BENCH_PG_CPUS (the cluster of growth.sh).
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { benchDatabase, keepAliveClient, startBenchServer, stopBench } from '../lib/http.mjs';
import { freePort, percentile, psql, sleep, threadCpuMs, token, uid } from '../lib/sql.mjs';
import { listenerPool } from './listeners.mjs';
import { loadAverage } from '../lib/api.mjs';
import { CLIENT_CPUS, SERVER_CPUS } from '../lib/pinned.mjs';

const { BENCH_WORK } = process.env;
const STEPS = (process.env.BENCH_ONLINE ?? '50,1050').split(',').map(Number);
const MEMBERS = Number(process.env.BENCH_MEMBERS ?? Math.max(...STEPS) + 1);
const POSTS = Number(process.env.BENCH_POSTS ?? 30);
const PAUSE = Number(process.env.BENCH_PAUSE_MS ?? 50);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);
const TIME_LIMIT = Number(process.env.BENCH_TIME_LIMIT ?? 300) * 1000;
if (Math.max(...STEPS) >= MEMBERS) throw new Error('BENCH_ONLINE must stay below BENCH_MEMBERS (the poster is not online)');

const ORG = uid(900001);
const PROJECT = uid(900002);
const CATEGORY = uid(900003);
const CHANNEL = uid(900004);
const [EVERYONE, OWN_ROLE, GROUP_ROLE, GROUP] = [uid(900005), uid(900006), uid(900007), uid(900008)];
const user = (i) => `format('00000000-0000-4000-8000-%s', lpad(${i}::text, 12, '0'))`;
console.log(`seeding ${MEMBERS} members...`);
const db = await benchDatabase('bench_growth');
psql(db.dbUrl, `
  INSERT INTO "User" (id, email, username, "displayName", "passwordHash", "updatedAt")
    SELECT ${user('i')}, 'u' || i || '@bench.test', 'u' || i, 'Kullanıcı ' || i, 'x', now() FROM generate_series(1, ${MEMBERS}) i;
  INSERT INTO "Organization" (id, name, slug, "updatedAt") VALUES ('${ORG}', 'Bench', 'bench', now());
  INSERT INTO "Project" (id, name, "ownerId", "updatedAt", "organizationId", slug)
    VALUES ('${PROJECT}', 'Bench', '${uid(MEMBERS)}', now(), '${ORG}', 'bench');
  INSERT INTO "OrganizationMember" ("organizationId", "userId", role) SELECT '${ORG}', id, 'MEMBER' FROM "User";
  INSERT INTO "ProjectMember" ("projectId", "userId", role) SELECT '${PROJECT}', id, 'MEMBER' FROM "User";
  INSERT INTO "Role" (id, "organizationId", "projectId", handle, name, everyone, permissions, "createdById", "updatedAt") VALUES
    ('${EVERYONE}', '${ORG}', '${PROJECT}', 'everyone', 'Herkes', true,
     ARRAY['channel.view','message.send','message.react','thread.reply'], '${uid(MEMBERS)}', now()),
    ('${OWN_ROLE}', '${ORG}', '${PROJECT}', 'ekip', 'Ekip', false, ARRAY['message.attach'], '${uid(MEMBERS)}', now()),
    ('${GROUP_ROLE}', '${ORG}', '${PROJECT}', 'grup-rolu', 'Grup rolü', false, ARRAY['message.forward'], '${uid(MEMBERS)}', now());
  INSERT INTO "RoleMember" ("roleId", "userId") SELECT '${OWN_ROLE}', id FROM "User";
  INSERT INTO "UserGroup" (id, "organizationId", "projectId", handle, name, "createdById", "updatedAt")
    VALUES ('${GROUP}', '${ORG}', '${PROJECT}', 'herkes-grubu', 'Herkes grubu', '${uid(MEMBERS)}', now());
  INSERT INTO "UserGroupMember" ("groupId", "userId") SELECT '${GROUP}', id FROM "User";
  INSERT INTO "RoleGroup" ("roleId", "groupId") VALUES ('${GROUP_ROLE}', '${GROUP}');
  INSERT INTO "ChannelCategory" (id, name, position, "projectId") VALUES ('${CATEGORY}', 'GENEL', 0, '${PROJECT}');
  INSERT INTO "ProjectChannel" (id, name, type, position, "categoryId") VALUES ('${CHANNEL}', 'genel', 'TEXT', 0, '${CATEGORY}');
  INSERT INTO "ChannelPermission" (id, "channelId", "targetType", "targetId", allow, deny, "updatedAt")
    VALUES ('${uid(900009)}', '${CHANNEL}', 'GROUP', '${GROUP}', ARRAY['channel.view'], ARRAY[]::text[], now());
  ANALYZE;`);
const servers = [{ label: 'this build', ...(await startBenchServer(db.env, db.port, { cpus: SERVER_CPUS })) }];
if (process.env.BENCH_BASELINE_BIN) {
  servers.push({ label: 'baseline', ...(await startBenchServer(db.env, await freePort(), { bin: process.env.BENCH_BASELINE_BIN, cpus: SERVER_CPUS })) });
}
if (process.env.BENCH_REFERENCE !== '0') servers.push({ label: 'reference', reference: true, ...(await startReference()) });

// The reference server (reference-growth.mjs) in a process of its own: { base, port, pid }.
async function startReference() {
  const child = spawn('taskset', ['-c', SERVER_CPUS, process.execPath, new URL('./reference-growth.mjs', import.meta.url).pathname],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  process.on('exit', () => child.kill('SIGKILL'));
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', () => reject(new Error('the reference server did not start')));
  });
  return { base: `http://127.0.0.1:${port}`, port, pid: child.pid };
}

const tokens = Array.from({ length: MEMBERS }, (_, i) => token(db.env.JWT_ACCESS_SECRET, uid(i + 1), `u${i + 1}`));
const tokensFile = join(BENCH_WORK, 'tokens');
writeFileSync(tokensFile, tokens.join('\n') + '\n');
const poster = `Bearer ${tokens[MEMBERS - 1]}`;
const path = `/organizations/${ORG}/projects/${PROJECT}/channels/${CHANNEL}/messages`;
const EVENT = 'message:created';
// The packet length of our event, which the reference's event copies (known after our first POSTs).
let eventBytes = 0;
let seq = 0;
for (const s of servers) {
  s.send = keepAliveClient(s.port, 1);
  s.pool = listenerPool(s.base, tokensFile, 4, CLIENT_CPUS);
  s.expected = 0;
  s.rows = [];
}
async function post(s) {
  const body = s.reference ? JSON.stringify({ event: EVENT, bytes: eventBytes }) : JSON.stringify({ content: `büyüme ${seq++}` });
  const status = await s.send('POST', path, poster, body);
  if (status !== 201) throw new Error(`${s.label}: POST answered ${status}`);
}

// Waits until the server's sockets have received nothing for a second (the presence announcements
// of the connects have all arrived) and its CPU has gone quiet.
async function settle(s) {
  const deadline = Date.now() + TIME_LIMIT;
  let last = -1;
  for (;;) {
    const c0 = threadCpuMs(s.pid);
    const { frames } = await s.pool.counts();
    await sleep(1000);
    if (frames === last && threadCpuMs(s.pid) - c0 < 50) return;
    if (Date.now() > deadline) throw new Error(`${s.label} did not settle within the time limit`);
    last = frames;
  }
}

// Resolves once the server's clients have received `count` events in all.
async function delivered(s, count) {
  const deadline = Date.now() + TIME_LIMIT;
  while (((await s.pool.counts()).events[EVENT] ?? 0) < count) {
    if (Date.now() > deadline) throw new Error(`${s.label}: the events of a POST did not arrive within the time limit`);
    await sleep(1);
  }
}

// POSTS sequential POSTs; the answer's latency percentiles and the server's CPU per POST.
// Back to back: each POST starts as soon as the last one was answered, while the clients may still
// be reading the last fan-out. Paused: each POST once every client has read the fan-out of the one
// before and the server has had PAUSE ms of quiet, so that the figure is the POST's own; it also
// times the POST until the last client has its event, and its CPU includes writing the frames.
async function measure(s, paused) {
  const latencies = [];
  const arrivals = [];
  const c0 = threadCpuMs(s.pid);
  for (let i = 0; i < POSTS; i++) {
    const t = process.hrtime.bigint();
    await post(s);
    latencies.push(Number(process.hrtime.bigint() - t) / 1e6);
    s.expected += online;
    if (!paused) continue;
    await delivered(s, s.expected);
    arrivals.push(Number(process.hrtime.bigint() - t) / 1e6);
    await sleep(PAUSE);
  }
  const cpu = (threadCpuMs(s.pid) - c0) / POSTS;
  latencies.sort((a, b) => a - b);
  arrivals.sort((a, b) => a - b);
  return { p50: percentile(latencies, 50), p90: percentile(latencies, 90), cpu, arrival: paused ? percentile(arrivals, 50) : null };
}

// The median of the rounds, figure by figure.
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const medianOf = (runs) => Object.fromEntries(Object.keys(runs[0]).map((k) => [k, runs[0][k] === null ? null : median(runs.map((r) => r[k]))]));

let online = 0;
for (const step of STEPS) {
  for (const s of servers) {
    const t0 = Date.now();
    const failed = await s.pool.add(online, step - online);
    if (failed) throw new Error(`${s.label}: ${failed} sockets could not connect`);
    s.connectSeconds = (Date.now() - t0) / 1000;
  }
  online = step;
  for (const s of servers) {
    await settle(s);
    console.log(`online ${online}, ${s.label}: connected in ${s.connectSeconds.toFixed(1)} s`);
  }
  const runs = new Map(servers.map((s) => [s, { burst: [], paused: [] }]));
  for (let round = 0; round < ROUNDS; round++) {
    for (const s of servers) {
      if (s.reference && !eventBytes) throw new Error('our event size is not known yet');
      await post(s);
      await post(s);
      s.expected += online * 2;
      await delivered(s, s.expected);
      if (!s.reference && !eventBytes) eventBytes = (await s.pool.counts()).bytes[EVENT];
      const burst = await measure(s, false);
      await delivered(s, s.expected);
      await sleep(PAUSE);
      const paused = PAUSE > 0 ? await measure(s, true) : null;
      runs.get(s).burst.push(burst);
      if (paused) runs.get(s).paused.push(paused);
      console.log(`online ${online}, ${s.label}, round ${round + 1}: POST p50 ${burst.p50.toFixed(2)} ms` +
        (paused ? `, paused ${paused.p50.toFixed(2)} ms, last client ${paused.arrival.toFixed(2)} ms` : ''));
    }
  }
  for (const s of servers) {
    const r = runs.get(s);
    s.rows.push({ online, connectSeconds: s.connectSeconds, burst: medianOf(r.burst), paused: r.paused.length ? medianOf(r.paused) : null,
      runs: r });
  }
}

console.log(`\n${MEMBERS} members, ${POSTS} sequential POSTs per step, series and round, ${ROUNDS} alternating rounds (medians); latencies in ms`);
console.log(`servers on processors ${SERVER_CPUS}, clients on ${CLIENT_CPUS}; load average ${loadAverage()}`);
console.log(`paused: each POST once the clients have read the last fan-out, then ${PAUSE} ms; "last client": until the last client has the event`);
console.log(`the reference's event: ${eventBytes} bytes of packet text, like ours\n`);
const f = (v, w) => (v === null || v === undefined ? '-' : v.toFixed(2)).padStart(w);
let lost = 0;
for (const s of servers) {
  await settle(s);
  const received = (await s.pool.counts()).events[EVENT] ?? 0;
  console.log(`${s.label}:`);
  console.log('online | connect s | POST p50 |     p90 | CPU/POST | paused p50 |     p90 | last client | CPU/POST');
  for (const r of s.rows) {
    const p = r.paused ?? {};
    console.log(`${String(r.online).padStart(6)} | ${r.connectSeconds.toFixed(1).padStart(9)} | ${f(r.burst.p50, 8)} | ${f(r.burst.p90, 7)} | ${f(r.burst.cpu, 8)} | ` +
      `${f(p.p50, 10)} | ${f(p.p90, 7)} | ${f(p.arrival, 11)} | ${f(p.cpu, 8)}`);
  }
  const [first, last] = [s.rows[0], s.rows.at(-1)];
  const ratio = (k) => (last[k.split('.')[0]]?.[k.split('.')[1]] / first[k.split('.')[0]]?.[k.split('.')[1]]).toFixed(2);
  console.log(`${last.online} online / ${first.online} online: POST p50 ${ratio('burst.p50')}` +
    (last.paused ? `; paused ${ratio('paused.p50')}; last client ${ratio('paused.arrival')}; CPU/POST paused ${ratio('paused.cpu')}` : ''));
  const perRound = (series, k) => first.runs[series].map((run, i) => (last.runs[series][i][k] / run[k]).toFixed(2)).join(' ');
  console.log(`  per round: POST p50 ${perRound('burst', 'p50')}` +
    (last.paused ? `; paused ${perRound('paused', 'p50')}; CPU/POST paused ${perRound('paused', 'cpu')}` : ''));
  console.log(`${EVENT} delivered/expected: ${received}/${s.expected}\n`);
  if (received < s.expected) {
    console.log(`FAILED: ${s.label}: ${s.expected - received} events lost`);
    lost += s.expected - received;
  }
}
for (const s of servers) s.pool.close();
await stopBench(db);
process.exit(lost ? 1 : 0);

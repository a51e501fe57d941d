// Driven by growth.sh. How the cost of one POST grows with the members online: a project of
// BENCH_MEMBERS members (default: one more than the largest step) who all hold their channel rights through the everyone
// role, a role of their own, a user group and the group's role, with a channel override on the
// group; then BENCH_ONLINE members (default 50,500,5000) connected over WebSocket step by step,
// and at each step BENCH_POSTS sequential POSTs (default 30) by a member who is not connected.
// Prints per step the median and p90 latency and the server's CPU time per POST, the ratio of
// the largest step to the smallest, and the "message:created" events delivered of those expected;
// a missing event fails the run (every client reads all it is sent).
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { benchDatabase, keepAliveClient, startBenchServer, stopBench } from '../lib/http.mjs';
import { cpuMs, percentile, psql, sleep, token, uid } from '../lib/sql.mjs';
import { listenerPool } from './listeners.mjs';

const { BENCH_WORK } = process.env;
const STEPS = (process.env.BENCH_ONLINE ?? '50,500,5000').split(',').map(Number);
const MEMBERS = Number(process.env.BENCH_MEMBERS ?? Math.max(...STEPS) + 1);
const POSTS = Number(process.env.BENCH_POSTS ?? 30);
const PAUSE = Number(process.env.BENCH_PAUSE_MS ?? 50);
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
const bench = await startBenchServer(db.env, db.port);

const tokens = Array.from({ length: MEMBERS }, (_, i) => token(db.env.JWT_ACCESS_SECRET, uid(i + 1), `u${i + 1}`));
const tokensFile = join(BENCH_WORK, 'tokens');
writeFileSync(tokensFile, tokens.join('\n') + '\n');
const poster = `Bearer ${tokens[MEMBERS - 1]}`;
const path = `/organizations/${ORG}/projects/${PROJECT}/channels/${CHANNEL}/messages`;
const send = keepAliveClient(db.port, 1);
let seq = 0;
async function post() {
  const status = await send('POST', path, poster, JSON.stringify({ content: `büyüme ${seq++}` }));
  if (status !== 201) throw new Error(`POST answered ${status}`);
}

const pool = listenerPool(bench.base, tokensFile, 4);
// Waits until the sockets have received nothing for a second (the presence announcements of the
// connects have all arrived) and the server's CPU has gone quiet.
async function settle() {
  const deadline = Date.now() + TIME_LIMIT;
  let last = -1;
  for (;;) {
    const c0 = cpuMs(bench.pid);
    const { frames } = await pool.counts();
    await sleep(1000);
    if (frames === last && cpuMs(bench.pid) - c0 < 50) return;
    if (Date.now() > deadline) throw new Error('the server did not settle within the time limit');
    last = frames;
  }
}

// Resolves once the clients have received `count` "message:created" in all.
async function delivered(count) {
  const deadline = Date.now() + TIME_LIMIT;
  while (((await pool.counts()).events['message:created'] ?? 0) < count) {
    if (Date.now() > deadline) throw new Error('the events of a POST did not arrive within the time limit');
    await sleep(2);
  }
}

// POSTS sequential POSTs, each after `before()`; latency percentiles and the server's CPU per POST
// (the CPU of `before` included, which is the idle server's).
async function measure(before) {
  const latencies = [];
  const c0 = cpuMs(bench.pid);
  for (let i = 0; i < POSTS; i++) {
    await before();
    const t = process.hrtime.bigint();
    await post();
    latencies.push(Number(process.hrtime.bigint() - t) / 1e6);
    expected += online;
  }
  const cpu = (cpuMs(bench.pid) - c0) / POSTS;
  latencies.sort((a, b) => a - b);
  return { p50: percentile(latencies, 50), p90: percentile(latencies, 90), cpu };
}

const rows = [];
let online = 0;
let expected = 0;
for (const step of STEPS) {
  const t0 = Date.now();
  const failed = await pool.add(online, step - online);
  if (failed) throw new Error(`${failed} sockets could not connect`);
  const connectSeconds = (Date.now() - t0) / 1000;
  online = step;
  await settle();
  console.log(`online ${online}: connected in ${connectSeconds.toFixed(1)} s; posting`);
  for (let i = 0; i < 3; i++) await post();
  expected += online * 3;
  // Back to back: each POST starts as soon as the last one was answered, while the clients may
  // still be reading the last fan-out.
  const burst = await measure(() => {});
  // Paused: each POST starts once every client has read the fan-out of the one before and the
  // server has had PAUSE ms of quiet, so the figure is the POST's own.
  const paused = PAUSE > 0 ? await measure(async () => {
    await delivered(expected);
    await sleep(PAUSE);
  }) : null;
  rows.push({ online, connectSeconds, burst, paused });
  console.log(`online ${online}: POST p50 ${burst.p50.toFixed(2)} ms` + (paused ? `, paused ${paused.p50.toFixed(2)} ms` : ''));
}
await settle();
const received = (await pool.counts()).events['message:created'] ?? 0;

console.log(`\n${MEMBERS} members, ${POSTS} sequential POSTs per step and series; latencies in ms`);
console.log(`paused: each POST once the clients have read the last fan-out, then ${PAUSE} ms\n`);
const cells = (m) => (m ? `${m.p50.toFixed(2).padStart(8)} | ${m.p90.toFixed(2).padStart(7)} | ${m.cpu.toFixed(2).padStart(7)}` : '       - |       - |       -');
console.log('online | connect s | POST p50 |     p90 | CPU/POST | paused p50 |  p90 | CPU/POST');
for (const r of rows) console.log(`${String(r.online).padStart(6)} | ${r.connectSeconds.toFixed(1).padStart(9)} | ${cells(r.burst)} | ${cells(r.paused)}`);
const [first, last] = [rows[0], rows.at(-1)];
console.log(`\nPOST p50 with ${last.online} online / with ${first.online} online: ${(last.burst.p50 / first.burst.p50).toFixed(2)}` +
  (last.paused ? `; paused ${(last.paused.p50 / first.paused.p50).toFixed(2)}` : ''));
console.log(`message:created delivered/expected: ${received}/${expected}`);
pool.close();
await stopBench(db);
if (received < expected) {
  console.log(`FAILED: ${expected - received} events lost`);
  process.exit(1);
}
process.exit(0);

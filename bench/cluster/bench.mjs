// Driven by run.sh (a private PostgreSQL on BENCH_PG_CPUS, this process and its socket children on
// BENCH_CLIENT_CPUS). One database with one server in the ordinary mode ("one server", on
// BENCH_A_CPUS) and one database with two servers in cluster mode (A on BENCH_A_CPUS, B on
// BENCH_B_CPUS), all running side by side; the rounds of each comparison alternate which side
// goes first, and each round gives a ratio (cluster over one server).
//
// 1. POST to a channel with 1,050 project members online: split 525/525 over A and B, every POST
//    to A, against all 1,050 on the one server. BENCH_POSTS per round from BENCH_CLIENTS loops;
//    p50 of the POST, and the time until the last member has the last message.
// 2. A message posted on A reaching 1,000 sockets on B against 1,000 sockets on A (two projects of
//    1,000 members each, on the cluster): BENCH_MESSAGES messages one after another per side and
//    round, from the POST until the 1,000th socket has it; the median.
// 3. Deliveries a second: the 1,050 members, BENCH_FLOOD_POSTS POSTs from BENCH_FLOOD_CLIENTS loops
//    spread over A and B, against the same to the one server; deliveries until the last arrived.
// 4. NOTIFY alone (pgbench, one connection as a server's publisher): notices of 7,900 bytes a
//    second, batched as the publisher batches them.
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { freePort, psql, seedUsersSql, seedOrganizationSql, token, uid } from '../lib/sql.mjs';
import { benchDatabase, closedLoop, keepAliveClient, startBenchServer } from '../lib/http.mjs';
import { now } from '../lib/load.mjs';
import { median } from '../lib/pinned.mjs';
import { socketGroup } from './sockets.mjs';

const env = process.env;
const A_CPUS = env.BENCH_A_CPUS ?? '2,3';
const B_CPUS = env.BENCH_B_CPUS ?? '4,5';
const ROUNDS = Number(env.BENCH_ROUNDS ?? 5);
const POSTS = Number(env.BENCH_POSTS ?? 300);
const CLIENTS = Number(env.BENCH_CLIENTS ?? 16);
const MESSAGES = Number(env.BENCH_MESSAGES ?? 15);
const FLOOD_POSTS = Number(env.BENCH_FLOOD_POSTS ?? 1200);
const FLOOD_CLIENTS = Number(env.BENCH_FLOOD_CLIENTS ?? 96);
const MEMBERS = 1050;
const FAR = 1000;
const LOST_AFTER_MS = 120000;

// ---- fixture ----------------------------------------------------------------------------------

const ORG = uid(900001);
// The channel of the 1,050 (users 1..1050), of the far 1,000 (2001..3000) and of the near 1,000
// (3001..4000); user 1, the poster, is a member of all three.
const PROJECTS = [
  { id: uid(900010), channel: uid(900011), first: 1, last: MEMBERS },
  { id: uid(900020), channel: uid(900021), first: 2001, last: 2000 + FAR },
  { id: uid(900030), channel: uid(900031), first: 3001, last: 3000 + FAR },
];
const KEYS = "ARRAY['channel.view','message.send','message.react','thread.reply']";
const ids = (first, last) => Array.from({ length: last - first + 1 }, (_, i) => uid(first + i));

function seed(url) {
  psql(url, `${seedUsersSql(4000)}${seedOrganizationSql(ORG, uid(1))}
    ${PROJECTS.map((p, k) => `
      INSERT INTO "Project" (id, name, "ownerId", "updatedAt", "organizationId", slug)
        VALUES ('${p.id}', 'Küme ${k}', '${uid(1)}', now(), '${ORG}', 'kume-${k}');
      INSERT INTO "ProjectMember" ("projectId", "userId", role, permissions)
        SELECT '${p.id}', format('00000000-0000-4000-8000-%s', lpad(i::text, 12, '0')), 'MEMBER', ${KEYS}
        FROM generate_series(${p.first}, ${p.last}) i;
      INSERT INTO "ProjectMember" ("projectId", "userId", role, permissions)
        VALUES ('${p.id}', '${uid(1)}', 'MEMBER', ${KEYS}) ON CONFLICT DO NOTHING;
      INSERT INTO "ChannelCategory" (id, name, position, "projectId") VALUES ('${uid(900100 + k)}', 'GENEL', 0, '${p.id}');
      INSERT INTO "ProjectChannel" (id, name, type, position, "categoryId")
        VALUES ('${p.channel}', 'genel', 'TEXT', 0, '${uid(900100 + k)}');`).join('\n')}
    ANALYZE;`);
}

const single = await benchDatabase('bench_cluster_one');
const shared = await benchDatabase('bench_cluster_two');
console.log('seeding 4,000 users and three projects in each database...');
seed(single.dbUrl);
seed(shared.dbUrl);

const one = await startBenchServer(single.env, single.port, { cpus: A_CPUS });
const clusterEnv = { ...shared.env, KOVRA_CLUSTER: '1' };
const a = await startBenchServer(clusterEnv, shared.port, { cpus: A_CPUS });
const b = await startBenchServer(clusterEnv, await freePort(), { cpus: B_CPUS });

const tokensOf = (secret, list) => list.map((id) => token(secret, id, `u${Number(id.slice(-12))}`));
const oneTokens = tokensOf(single.env.JWT_ACCESS_SECRET, ids(1, MEMBERS));
const clusterTokens = tokensOf(shared.env.JWT_ACCESS_SECRET, ids(1, MEMBERS));

async function connect(base, tokens) {
  const group = socketGroup(base, tokens, 2);
  const failed = await group.ready;
  if (failed) throw new Error(`${failed} sockets did not connect to ${base}`);
  return group;
}
const oneAll = await connect(one.base, oneTokens);
const onA = await connect(a.base, clusterTokens.slice(0, MEMBERS / 2));
const onB = await connect(b.base, clusterTokens.slice(MEMBERS / 2));
for (const g of [oneAll, onA, onB]) await g.settle();
console.log(`sockets: ${MEMBERS} on the one server; ${MEMBERS / 2} on A and ${MEMBERS / 2} on B`);

// ---- posting ----------------------------------------------------------------------------------

const sender = (server, secret) => ({
  send: keepAliveClient(server.port, Math.max(CLIENTS, FLOOD_CLIENTS)),
  auth: `Bearer ${token(secret, uid(1), 'u1')}`,
});
const senders = {
  one: sender(one, single.env.JWT_ACCESS_SECRET),
  a: sender(a, shared.env.JWT_ACCESS_SECRET),
  b: sender(b, shared.env.JWT_ACCESS_SECRET),
};
let sequence = 0;
async function post(s, project) {
  const path = `/organizations/${ORG}/projects/${project.id}/channels/${project.channel}/messages`;
  const status = await s.send('POST', path, s.auth, JSON.stringify({ content: `küme ölçümü ${++sequence}` }));
  if (status !== 201) throw new Error(`POST answered ${status}`);
}

const within = (promise, what, groups) => Promise.race([promise, new Promise((_, reject) =>
  setTimeout(async () => {
    const counts = await Promise.all(groups.map((g) => g.count()));
    reject(new Error(`${what}: not every delivery arrived within ${LOST_AFTER_MS / 1000} s: ${JSON.stringify(counts.map((c) => c.children))}`));
  }, LOST_AFTER_MS).unref())]);

// `posts` POSTs from `clients` loops, loop c to pick(c); every socket of `groups` gets each one.
async function postRound({ posts, clients, pick, groups, servers }) {
  const armed = await Promise.all(groups.map((g) => g.arm(posts)));
  const cpu0 = servers.reduce((t, s) => t + s.cpuMs(), 0);
  const t0 = now();
  const measured = await closedLoop(posts, clients, (c) => post(pick(c), PROJECTS[0]));
  const last = Math.max(...(await within(Promise.all(armed.map((x) => x.done)), 'a POST round', groups)));
  const seconds = (last - t0) / 1000;
  const cpu = servers.reduce((t, s) => t + s.cpuMs(), 0) - cpu0;
  return { ...measured, seconds, deliveries: (posts * MEMBERS) / seconds, cpuPerPost: cpu / posts };
}

const sides = {
  one: (o) => postRound({ ...o, pick: () => senders.one, groups: [oneAll], servers: [one] }),
  toA: (o) => postRound({ ...o, pick: () => senders.a, groups: [onA, onB], servers: [a, b] }),
  spread: (o) => postRound({ ...o, pick: (c) => (c % 2 ? senders.b : senders.a), groups: [onA, onB], servers: [a, b] }),
};

// Rounds of `ours` (the cluster) and `theirs` (the one server) in alternating order; prints each
// round and the median ratio of `figure`.
async function alternate(label, ours, theirs, figure, unit, goal, describe) {
  const ratios = [];
  for (let round = 1; round <= ROUNDS; round++) {
    const first = round % 2 ? ours : theirs;
    const second = round % 2 ? theirs : ours;
    const x = await first();
    const y = await second();
    const [o, t] = round % 2 ? [x, y] : [y, x];
    const ratio = figure(o) / figure(t);
    ratios.push(ratio);
    console.log(`  round ${round}: ${describe(o, t)}; ratio ${ratio.toFixed(2)}`);
  }
  console.log(`${label}: ratios ${ratios.map((r) => r.toFixed(2)).join(' ')}, median ${median(ratios).toFixed(2)} (goal ${goal})`);
  return median(ratios);
}

const ms = (v) => `${v.toFixed(2)} ms`;
const load = () => execFileSync('cat', ['/proc/loadavg'], { encoding: 'utf8' }).split(' ').slice(0, 3).join(' ');
console.log(`PostgreSQL on ${env.BENCH_PG_CPUS ?? '?'}, one server and A on ${A_CPUS}, B on ${B_CPUS}, load and sockets on ` +
  `${env.BENCH_CLIENT_CPUS ?? '?'}; ${ROUNDS} alternated rounds; load average ${load()}`);

// Warm-up of both sides (statement caches, buffers, the bus's connections).
await sides.one({ posts: 100, clients: CLIENTS });
await sides.toA({ posts: 100, clients: CLIENTS });

console.log(`\n1. POST to a channel with ${MEMBERS} members online, ${POSTS} POSTs from ${CLIENTS} loops a round`);
const postRatio = await alternate('1. POST p50, split over A and B (POSTs to A) / all on one server', () => sides.toA({ posts: POSTS, clients: CLIENTS }),
  () => sides.one({ posts: POSTS, clients: CLIENTS }), (r) => r.p50, 'ms', '≤ 1.3',
  (o, t) => `split p50 ${ms(o.p50)} p99 ${ms(o.p99)}, last delivery after ${o.seconds.toFixed(2)} s, ${o.cpuPerPost.toFixed(2)} ms server CPU a POST; ` +
    `one server p50 ${ms(t.p50)} p99 ${ms(t.p99)}, ${t.seconds.toFixed(2)} s, ${t.cpuPerPost.toFixed(2)} ms`);

console.log(`\n3. Deliveries a second: ${FLOOD_POSTS} POSTs from ${FLOOD_CLIENTS} loops a round to a channel with ${MEMBERS} members online`);
const floodRatio = await alternate('3. deliveries/s, two servers (A and B, two processors each) / one server', () => sides.spread({ posts: FLOOD_POSTS, clients: FLOOD_CLIENTS }),
  () => sides.one({ posts: FLOOD_POSTS, clients: FLOOD_CLIENTS }), (r) => r.deliveries, '/s', '≥ 1.7',
  (o, t) => `two servers ${Math.round(o.deliveries)}/s (${Math.round(o.rps)} POSTs/s, ${o.cpuPerPost.toFixed(2)} ms server CPU a POST); ` +
    `one server ${Math.round(t.deliveries)}/s (${Math.round(t.rps)} POSTs/s, ${t.cpuPerPost.toFixed(2)} ms)`);

// ---- reach across ----------------------------------------------------------------------------

const far = await connect(b.base, tokensOf(shared.env.JWT_ACCESS_SECRET, ids(PROJECTS[1].first, PROJECTS[1].last)));
const near = await connect(a.base, tokensOf(shared.env.JWT_ACCESS_SECRET, ids(PROJECTS[2].first, PROJECTS[2].last)));
for (const g of [onA, onB, far, near]) await g.settle();
console.log(`\nsockets: ${FAR} more on B (a project of their own) and ${FAR} more on A (another)`);

async function reach(group, project) {
  const times = [];
  for (let i = 0; i < MESSAGES; i++) {
    const armed = await group.arm(1);
    const t0 = now();
    await post(senders.a, project);
    times.push((await within(armed.done, 'a message', [group])) - t0);
  }
  return median(times);
}
await reach(far, PROJECTS[1]);
await reach(near, PROJECTS[2]);
console.log(`2. A message posted on A until the ${FAR}th socket has it, ${MESSAGES} messages a side and round (medians)`);
const reachRatio = await alternate(`2. reach ${FAR} sockets on B / ${FAR} on A`, () => reach(far, PROJECTS[1]), () => reach(near, PROJECTS[2]),
  (r) => r, 'ms', '≤ 2', (o, t) => `on B ${ms(o)}, on A ${ms(t)}`);

// ---- NOTIFY alone ------------------------------------------------------------------------------

// One connection, as a server's publisher sends: 16 notices of 7,900 bytes in one statement. The
// listening connections of A and B read them too (every listener reads the whole queue).
const script = join(env.BENCH_WORK, 'notify.sql');
writeFileSync(script, "SELECT count(pg_notify('kovra_bench', lpad(g::text || ':' || :client_id || random()::text, 7900, 'x'))) FROM generate_series(1, 16) g;\n");
const pgbench = execFileSync(env.PGBENCH ?? 'pgbench', ['-n', '-M', 'prepared', '-c', '1', '-T', '5', '-f', script, shared.dbUrl], { encoding: 'utf8' });
const tps = Number(/tps = ([\d.]+)/.exec(pgbench)[1]);
console.log(`\n4. NOTIFY from one connection: ${Math.round(tps * 16)} notices of 7,900 bytes a second (${((tps * 16 * 7900) / 1048576).toFixed(1)} MiB/s)`);

console.log(`\nratios (medians): 1. POST ${postRatio.toFixed(2)} (≤ 1.3), 2. reach ${reachRatio.toFixed(2)} (≤ 2), 3. deliveries/s ${floodRatio.toFixed(2)} (≥ 1.7); load average ${load()}`);
for (const g of [oneAll, onA, onB, far, near]) g.close();
process.exit(0);

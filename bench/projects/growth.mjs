// Driven by growth.sh (a private cluster that logs statements as JSON lines). How the channel tree
// and the unread totals grow with a project, on one "ChannelMessage" table of about 2,000,000 rows:
// projects of 10 channels x 10 messages, 1,000 x 10 and 1,000 x 1,000 (each in an organization of
// its own, so that the totals count that project alone), beside a filler project that makes up
// the rest of the rows. Each is measured without read marks and with every mark half-way through
// its channel; in each of those cases the statements of one tree and one totals request that count,
// read the marks or take a list are captured with their parameters and explained (ANALYZE,
// BUFFERS) under the custom and the generic plan. The run fails when a plan scans the whole
// message table or a request sends one such statement more than once. With BENCH_BASELINE_BIN (another server build) that server
// runs on the same database too and every measurement is taken on both, one after the other.
import { benchDatabase, keepAliveClient, startBenchServer, stopBench } from '../lib/http.mjs';
import { captureStatements, freePort, percentile, psql, token, uid } from '../lib/sql.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 30);
const TOTAL = Number(process.env.BENCH_TOTAL_ROWS ?? 2_000_000);
// Channels x messages of the projects measured, the first one the measure of the others.
const PROJECTS = (process.env.BENCH_PROJECTS ?? '10x10,1000x10,1000x1000').split(',').map((spec) => {
  const [channels, messages] = spec.split('x').map(Number);
  return { name: `${channels} x ${messages}`, channels, messages };
});
const FILLER_CHANNELS = 2000;
const filler = Math.max(0, TOTAL - PROJECTS.reduce((a, p) => a + p.channels * p.messages, 0));
const OWNER = uid(1);
const READER = uid(2);
PROJECTS.forEach((p, k) => Object.assign(p, { org: uid(100 + k), id: uid(200 + k), category: uid(300 + k) }));
const all = [...PROJECTS, { name: 'filler', org: uid(199), id: uid(299), category: uid(399), channels: FILLER_CHANNELS,
  messages: Math.ceil(filler / FILLER_CHANNELS), filler: true }];

console.log(`seeding ${all.reduce((a, p) => a + p.channels * p.messages, 0).toLocaleString('en')} messages...`);
const seedStarted = performance.now();
const db = await benchDatabase('bench_unread');
psql(db.dbUrl, `
  INSERT INTO "User" (id, email, username, "displayName", "passwordHash", "updatedAt") VALUES
    ('${OWNER}', 'owner@bench.test', 'owner', 'Sahip', 'x', now()), ('${READER}', 'reader@bench.test', 'reader', 'Okur', 'x', now());
  ${all.map((p) => `
  INSERT INTO "Organization" (id, name, slug, "updatedAt") VALUES ('${p.org}', 'Bench', 'o-${p.org}', now());
  INSERT INTO "OrganizationMember" ("organizationId", "userId", role) VALUES ('${p.org}', '${OWNER}', 'OWNER')
    ${p.filler ? '' : `, ('${p.org}', '${READER}', 'MEMBER')`};
  INSERT INTO "Project" (id, name, "ownerId", "updatedAt", "organizationId", slug) VALUES ('${p.id}', 'P', '${OWNER}', now(), '${p.org}', 'p');
  INSERT INTO "ProjectMember" ("projectId", "userId", role) VALUES ('${p.id}', '${OWNER}', 'OWNER');
  ${p.filler ? '' : `INSERT INTO "ProjectMember" ("projectId", "userId", role, permissions) VALUES ('${p.id}', '${READER}', 'MEMBER', ARRAY['channel.view']);`}
  INSERT INTO "ChannelCategory" (id, name, position, "projectId") VALUES ('${p.category}', 'GENEL', 0, '${p.id}');
  INSERT INTO "ProjectChannel" (id, name, type, position, "categoryId")
    SELECT gen_random_uuid()::text, 'kanal-' || i, 'TEXT', i, '${p.category}' FROM generate_series(1, ${p.channels}) i;`).join('')}`);
// The messages in one INSERT ... SELECT per project, written the way a live table fills up: second
// by second, every channel's message of that second in turn, so that one channel's messages lie
// spread over the table as they do in use. The ids rise in that order (the primary key grows at
// its end); the other indexes are dropped for the load and built again afterwards from their own
// definitions, and the foreign keys' triggers are off for the load (every row names a channel and
// an author that exist).
const indexes = psql(db.dbUrl, `SELECT indexname, indexdef FROM pg_indexes
  WHERE tablename = 'ChannelMessage' AND indexname <> 'ChannelMessage_pkey'`).trim().split('\n').map((l) => l.split('|'));
psql(db.dbUrl, 'SET session_replication_role = replica', `SET maintenance_work_mem = '256MB'`, `SET work_mem = '256MB'`,
  ...indexes.map(([name]) => `DROP INDEX "${name}"`),
  ...all.map((p, k) => `
  INSERT INTO "ChannelMessage" (id, content, "channelId", "authorId", "createdAt")
    SELECT format('m%s-%s-%s', ${k}, lpad(m::text, 7, '0'), lpad(c.position::text, 5, '0')), 'ileti', c.id, '${OWNER}',
           timestamp '2026-01-01' + m * interval '1 second'
    FROM generate_series(1, ${p.messages}) m CROSS JOIN "ProjectChannel" c WHERE c."categoryId" = '${p.category}'
    ORDER BY m, c.position`),
  ...indexes.map(([, def]) => def),
  'SET session_replication_role = DEFAULT', 'VACUUM ANALYZE');
console.log(`seeded in ${((performance.now() - seedStarted) / 1000).toFixed(1)} s`);
const authorization = `Bearer ${token(db.env.JWT_ACCESS_SECRET, READER, 'reader')}`;
// This build and, with BENCH_BASELINE_BIN, a baseline build on the same database; their database
// sessions are told apart by their application names.
const servers = [{ label: 'this build', ...(await startBenchServer(db.env, db.port, { app: 'first' })) }];
if (process.env.BENCH_BASELINE_BIN) {
  servers.push({ label: 'baseline', ...(await startBenchServer(db.env, await freePort(), { bin: process.env.BENCH_BASELINE_BIN, app: 'another' })) });
}
for (const s of servers) s.send = keepAliveClient(s.port, 1);

async function get(path, port = servers[0].port) {
  const status = await servers.find((s) => s.port === port).send('GET', path, authorization);
  if (status !== 200) throw new Error(`${path} answered ${status}`);
}
// The median latency of the path on each server, [this build, baseline?], and the processor time
// per request of each server with its database sessions (less swayed by the machine's load than
// latency). The servers take turns request by request, so that a change in the load weighs on
// both alike.
async function median(path) {
  for (const { port } of servers) for (let i = 0; i < 5; i++) await get(path, port);
  const times = servers.map(() => []);
  const cpu = servers.map(() => 0);
  for (let i = 0; i < ROUNDS; i++) {
    for (const [k, { port, cpuMs }] of servers.entries()) {
      const c0 = cpuMs();
      const t0 = performance.now();
      await get(path, port);
      times[k].push(performance.now() - t0);
      cpu[k] += cpuMs() - c0;
    }
  }
  return times.map((t, k) => ({ ms: percentile(t.sort((a, b) => a - b), 50), cpu: cpu[k] / ROUNDS }));
}
const treePath = (p) => `/organizations/${p.org}/projects/${p.id}/channels`;
const totalsPath = (p) => `/organizations/${p.org}/projects/unread`;
// Every read mark of the reader in the project at that second of its channels' messages (none
// for null).
const mark = (p, second) => psql(db.dbUrl, second === null
  ? `DELETE FROM "ChannelRead" WHERE "userId" = '${READER}'`
  : `INSERT INTO "ChannelRead" ("channelId", "userId", "lastReadAt")
       SELECT ch.id, '${READER}', timestamp '2026-01-01' + ${second} * interval '1 second'
       FROM "ProjectChannel" ch WHERE ch."categoryId" = '${p.category}'
     ON CONFLICT ("channelId", "userId") DO UPDATE SET "lastReadAt" = EXCLUDED."lastReadAt"`);

// The statements of one request on the first server that count messages ("ChannelMessage"), read
// the read marks ("ChannelRead") or take a list (an array parameter), each explained with EXPLAIN
// (ANALYZE, BUFFERS) as a fresh prepared statement plans it (custom) and as a cached one may
// (generic), with the server's session settings (no JIT); a statement sent more
// than once by one request (one per channel, say) is explained once and counted as a fault, as is
// a plan that scans the whole message table.
const literal = (v) => (v === null ? 'NULL' : `'${String(v).replace(/'/g, "''")}'`);
const plans = [];
const faults = [];
let explained = 0;
async function explainCounts(caseName, what, path) {
  const sent = new Map();
  for (const s of await captureStatements(db.dbName, () => get(path))) {
    if (!/"ChannelMessage"|"ChannelRead"/.test(s.sql) && !Object.values(s.params).some((v) => String(v).startsWith('{'))) continue;
    if (sent.has(s.sql)) sent.get(s.sql).times++;
    else sent.set(s.sql, { ...s, times: 1 });
  }
  for (const s of sent.values()) {
    explained++;
    if (s.times > 1) faults.push(`${caseName}, ${what}: one statement sent ${s.times} times by one request`);
    const n = Object.keys(s.params).length;
    const args = Array.from({ length: n }, (_, i) => literal(s.params[i + 1]));
    const shownArgs = args.map((a) => (a.length > 80 ? `${a.slice(0, 60)}... (${a.length} characters)'` : a));
    for (const mode of ['force_custom_plan', 'force_generic_plan']) {
      const execute = `EXECUTE s${n ? `(${args.join(', ')})` : ''}`;
      const plan = psql(db.dbUrl, 'SET jit = off', `SET plan_cache_mode = ${mode}`, `PREPARE s AS ${s.sql}`, execute,
        `EXPLAIN (ANALYZE, BUFFERS, COSTS OFF) ${execute}`);
      const lines = plan.split('\n');
      const at = lines.findIndex((l) => /^(Sort|Nested Loop|Aggregate|Hash|Index|Seq|Result|Merge|Gather|Limit|Append|Subquery|Function)/.test(l));
      const shown = lines.slice(Math.max(0, at)).filter(Boolean).join('\n');
      if (/Seq Scan on "ChannelMessage"/.test(shown)) faults.push(`${caseName}, ${what}, ${mode}: a sequential scan of "ChannelMessage"`);
      plans.push(`-- ${caseName}, ${what}, ${mode}; sent ${s.times} time(s) by the request; parameters ${shownArgs.join(', ')}\n` +
        `-- ${s.sql.replace(/\s+/g, ' ')}\n${shown}\n`);
    }
  }
}

const rows = [];
for (const p of PROJECTS) {
  const measured = {};
  for (const [key, second, label] of [['plain', null, 'no marks'], ['behind', Math.floor(p.messages / 2), 'marks half-way']]) {
    mark(p, second);
    measured[key] = { tree: await median(treePath(p)), totals: await median(totalsPath(p)) };
    await explainCounts(`${p.name}, ${label}`, 'tree', treePath(p));
    await explainCounts(`${p.name}, ${label}`, 'totals', totalsPath(p));
  }
  const { plain, behind } = measured;
  rows.push({ p, plain, behind });
  console.log(`${p.name}: tree ${plain.tree[0].ms.toFixed(2)} / ${behind.tree[0].ms.toFixed(2)} ms, totals ${plain.totals[0].ms.toFixed(2)} / ${behind.totals[0].ms.toFixed(2)} ms`);
}

const ratio = (a, b) => (a / b).toFixed(2);
const [small, middle = small] = rows;
const ms = (v) => v.toFixed(2).padStart(7);
console.log(`\nmedian latency of ${ROUNDS} requests, and in brackets the processor time per request of the server with` +
  ` its database sessions, ms; table of ${TOTAL.toLocaleString('en')} messages; read marks: none / half-way`);
const cell = (m) => `${ms(m.ms)} (${ms(m.cpu)})`;
servers.forEach(({ label }, k) => {
  console.log(`\n${label}\nproject       | tree: no marks    / marks half-way    | unread totals: no marks / marks half-way`);
  for (const r of rows) {
    console.log(`${r.p.name.padEnd(13)} | ${cell(r.plain.tree[k])} / ${cell(r.behind.tree[k])} | ${cell(r.plain.totals[k])} / ${cell(r.behind.totals[k])}`);
  }
  const line = (what, f) => `${what} ${ratio(f(middle.plain)[k].ms, f(small.plain)[k].ms)} / ${ratio(f(middle.behind)[k].ms, f(small.behind)[k].ms)}` +
    ` (processor time ${ratio(f(middle.plain)[k].cpu, f(small.plain)[k].cpu)} / ${ratio(f(middle.behind)[k].cpu, f(small.behind)[k].cpu)})`;
  console.log(`${middle.p.name} against ${small.p.name}: ${line('tree', (x) => x.tree)}; ${line('totals', (x) => x.totals)}`);
});
console.log(`\nplans of the statements that count, read the marks or take a list (${servers[0].label}):\n`);
console.log(plans.join('\n'));
await stopBench(db);
if (!explained) throw new Error('no counting statement was captured');
if (faults.length) {
  console.log(`FAILED:\n${faults.join('\n')}`);
  process.exit(1);
}
process.exit(0);

// Driven by growth.sh (a private cluster that logs statements as JSON lines). How the channel tree
// and the unread totals grow with a project, on one "ChannelMessage" table of about 2,000,000 rows:
// projects of 10 channels x 10 messages, 1,000 x 10 and 1,000 x 1,000 (each in an organization of
// its own, so that the totals count that project alone), beside a filler project that makes up
// the rest of the rows. Each is measured without read marks and with every mark half-way through
// its channel. Then the statements of one tree and one totals request of the largest project are
// explained under the custom and the generic plan, and the run fails when a plan scans the whole
// message table. With BENCH_BASELINE_BIN (another server build) that server runs on the same
// database too and every measurement is taken on both, one after the other.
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
    SELECT gen_random_uuid()::text, 'kanal-' || i, 'TEXT', i, '${p.category}' FROM generate_series(1, ${p.channels}) i;
  INSERT INTO "ChannelMessage" (id, content, "channelId", "authorId", "createdAt")
    SELECT gen_random_uuid()::text, 'ileti', c.id, '${OWNER}', timestamp '2026-01-01' + m * interval '1 second'
    FROM "ProjectChannel" c CROSS JOIN generate_series(1, ${p.messages}) m WHERE c."categoryId" = '${p.category}';`).join('')}`,
'VACUUM ANALYZE');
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

const rows = [];
for (const p of PROJECTS) {
  mark(p, null);
  const plain = { tree: await median(treePath(p)), totals: await median(totalsPath(p)) };
  mark(p, Math.floor(p.messages / 2));
  const behind = { tree: await median(treePath(p)), totals: await median(totalsPath(p)) };
  rows.push({ p, plain, behind });
  console.log(`${p.name}: tree ${plain.tree[0].ms.toFixed(2)} / ${behind.tree[0].ms.toFixed(2)} ms, totals ${plain.totals[0].ms.toFixed(2)} / ${behind.totals[0].ms.toFixed(2)} ms`);
}

// The plans of the statements that count messages, for the largest project with its marks
// half-way, as a fresh prepared statement plans them (custom) and as a cached one may (generic);
// a statement sent many times (once per channel, say) is explained once, with a count.
const largest = PROJECTS.at(-1);
const literal = (v) => (v === null ? 'NULL' : `'${String(v).replace(/'/g, "''")}'`);
let scans = 0;
const plans = [];
let explained = 0;
for (const [k, { label, port }] of servers.entries()) {
  const sent = new Map();
  for (const s of [
    ...await captureStatements(db.dbName, () => get(treePath(largest), port)),
    ...await captureStatements(db.dbName, () => get(totalsPath(largest), port)),
  ]) {
    if (!/"ChannelMessage"/.test(s.sql)) continue;
    if (sent.has(s.sql)) sent.get(s.sql).times++;
    else sent.set(s.sql, { ...s, times: 1 });
  }
  if (k === 0) explained = sent.size;
  for (const s of sent.values()) {
    const n = Object.keys(s.params).length;
    const args = Array.from({ length: n }, (_, i) => literal(s.params[i + 1]));
    for (const mode of ['force_custom_plan', 'force_generic_plan']) {
      const plan = psql(db.dbUrl, `SET plan_cache_mode = ${mode}`, `PREPARE s AS ${s.sql}`,
        `EXPLAIN (COSTS OFF) EXECUTE s${n ? `(${args.join(', ')})` : ''}`);
      if (k === 0 && /Seq Scan on "ChannelMessage"/.test(plan)) scans++;
      const shown = plan.split('\n').map((l) => (l.length > 200 ? l.slice(0, 200) + '...' : l)).join('\n');
      plans.push(`-- ${label}, ${mode}, sent ${s.times} time(s) by the two requests: ${s.sql.replace(/\s+/g, ' ').slice(0, 160)}...\n${shown}`);
    }
  }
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
console.log(`\nplans of the counting statements (${largest.name}, marks half-way):\n`);
console.log(plans.join('\n'));
await stopBench(db);
if (!explained) throw new Error('no counting statement was captured');
if (scans) {
  console.log(`FAILED: ${scans} plans scan the whole "ChannelMessage" table`);
  process.exit(1);
}
process.exit(0);

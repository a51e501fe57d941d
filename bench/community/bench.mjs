// Driven by run.sh, which provides a private PostgreSQL cluster logging as JSON lines.
//
// 1. Directory: writes a directory.json of 1,000 verified entries, 200 of them with a 256 x 256
//    PNG icon of noise (about 260 KB of Base64 each), into the data folder of a directory host,
//    and starts kovra-server. Each announcement refreshes one of the entries with its own key (its
//    identity check is recent, so none is started) and rewrites the whole file. In alternating
//    rounds: ANNOUNCES sequential announcements, and as many bare writes of the file's bytes to
//    directory.json.tmp with a rename over a copy of directory.json in the same folder; beside the
//    latencies, the processor time per request of the server and of this process.
// 2. GET /projects for a member of 200 projects: the statements of one request are recorded from
//    the server's statement log; then, in alternating rounds, LIST_REQUESTS sequential requests
//    against the same statements run alone through pgbench (one client, as many transactions).
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { benchDatabase, keepAliveClient, startBenchServer } from '../lib/http.mjs';
import {
  alternatingRoundsAsync, captureStatements, percentile, pgbenchScript, psql, runPgbench, seedOrganizationSql, seedUsersSql, sleep,
  token, uid,
} from '../lib/sql.mjs';

const { BENCH_PG_URL } = process.env;
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);
const ANNOUNCES = Number(process.env.BENCH_ANNOUNCES ?? 40);
const LIST_REQUESTS = Number(process.env.BENCH_LIST_REQUESTS ?? 200);
const ENTRIES = 1000;
const WITH_ICONS = 200;
const PROJECTS = 200;
const KEY = 'bench-directory-key-0123456789';

// A 256 x 256 RGB PNG of noise, which does not compress.
function noisePng() {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length);
    head.write(type, 4, 'latin1');
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])));
    return Buffer.concat([head, data, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(256, 0);
  ihdr.writeUInt32BE(256, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.concat(Array.from({ length: 256 }, () => Buffer.concat([Buffer.from([0]), randomBytes(256 * 3)])));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

// With `cpu` (a reading in ms), also the processor time per request.
async function measure(round, n, cpu) {
  const times = [];
  const cpu0 = cpu?.();
  for (let i = 0; i < n; i++) times.push(await round());
  times.sort((a, b) => a - b);
  return { p50: percentile(times, 50), p99: percentile(times, 99), cpu: cpu ? (cpu() - cpu0) / n : undefined };
}
const ownCpuMs = () => {
  const { user, system } = process.cpuUsage();
  return (user + system) / 1000;
};
const timed = async (work) => {
  const t0 = process.hrtime.bigint();
  await work();
  return Number(process.hrtime.bigint() - t0) / 1e6;
};

const { dbName, dbUrl, env, port } = await benchDatabase('bench_community');
const data = env.KOVRA_SERVER_DATA_DIR;

// --- the directory's store ---------------------------------------------------------------------
const now = Math.floor(Date.now() / 1000);
const keyHash = createHash('sha256').update(KEY).digest('hex');
const entries = Array.from({ length: ENTRIES }, (_, i) => ({
  id: `bench-server-${String(i).padStart(4, '0')}`, keyHash, name: `Sunucu ${i}`, description: 'Bir deneme sunucusu', url: `http://127.0.0.1:9/${i}`,
  access: 'public', codeHash: null, version: '1.0.9', members: i, online: i % 7,
  icon: i < WITH_ICONS ? noisePng().toString('base64') : null, iconType: i < WITH_ICONS ? 'image/png' : null,
  firstSeen: now - 1000, lastSeen: now - 10, verified: true, verifiedAt: now, verifiedUrl: `http://127.0.0.1:9/${i}`,
}));
writeFileSync(join(data, 'directory.json'), JSON.stringify(entries, null, 2));
writeFileSync(join(data, 'kovra-server.ini'),
  `[server]\n[directory]\nhost = true\nlist = false\n[identity]\nid = ${randomBytes(12).toString('hex')}\nkey = ${randomBytes(24).toString('hex')}\n`);

// --- the projects ------------------------------------------------------------------------------
const ORG = uid(900001);
psql(dbUrl, `${seedUsersSql(10)} ${seedOrganizationSql(ORG, uid(1))}
  INSERT INTO "Project" (id, name, "ownerId", "updatedAt", "organizationId", slug)
    SELECT format('10000000-0000-4000-8000-%s', lpad(p::text, 12, '0')), 'Proje ' || p, '${uid(1)}',
           now() - p * interval '1 minute', '${ORG}', 'p' || p
    FROM generate_series(1, ${PROJECTS}) p;
  INSERT INTO "ProjectMember" ("projectId", "userId", role)
    SELECT format('10000000-0000-4000-8000-%s', lpad(p::text, 12, '0')), u.id, (CASE WHEN u.id = '${uid(1)}' THEN 'OWNER' ELSE 'MEMBER' END)::"ProjectRole"
    FROM generate_series(1, ${PROJECTS}) p, "User" u;
  ANALYZE;`);

const { server, cpuMs: serverCpuMs } = await startBenchServer(env, port);
const client = keepAliveClient(port, 1);
const member = `Bearer ${token(env.JWT_ACCESS_SECRET, uid(2), 'u2')}`;

const results = [];

// Announcements against bare writes of the same bytes.
let turn = 0;
const announce = async () => {
  const e = entries[turn++ % WITH_ICONS];
  const body = JSON.stringify({ id: e.id, key: KEY, name: `Sunucu ${turn}`, url: e.url, members: turn, online: 1, icon: e.icon,
    iconType: e.iconType });
  const status = await client('POST', '/directory/announce', '', body);
  if (status !== 200) throw new Error(`announce: ${status}`);
};
for (let i = 0; i < 3; i++) await announce();
const bytes = readFileSync(join(data, 'directory.json'));
const referenceFile = join(data, 'reference.json');
writeFileSync(referenceFile, bytes);
const bareWrite = () => {
  writeFileSync(referenceFile + '.tmp', bytes);
  renameSync(referenceFile + '.tmp', referenceFile);
};
{
  const all = [];
  for (let k = 0; k < ROUNDS; k++) {
    const b = await measure(() => timed(bareWrite), ANNOUNCES, ownCpuMs);
    const s = await measure(() => timed(announce), ANNOUNCES, serverCpuMs);
    all.push({ bare: b, server: s, ratio: s.p50 / b.p50 });
  }
  const median = [...all].sort((a, b) => a.ratio - b.ratio)[Math.floor(all.length / 2)];
  results.push({ label: `announce, ${ENTRIES} entries (${(bytes.length / 1e6).toFixed(1)} MB file)`, median, ratios: all.map((r) => r.ratio),
    against: 'bare write + rename', target: 1.5 });
}

// GET /projects against its statements.
const listRound = () => timed(async () => {
  const status = await client('GET', '/projects', member);
  if (status !== 200) throw new Error(`GET /projects: ${status}`);
});
for (let i = 0; i < 5; i++) await listRound();
const statements = await captureStatements(dbName, listRound);
const script = pgbenchScript(statements, 'projects');
const median = await alternatingRoundsAsync(ROUNDS, () => runPgbench(script, { name: 'projects', url: dbUrl, clients: 1, requests: LIST_REQUESTS }),
  () => measure(listRound, LIST_REQUESTS));
results.push({ label: `GET /projects (${PROJECTS} projects), ${statements.length} statements`, median, ratios: median.ratios, against: 'pgbench',
  target: 1.3 });

const f = (v) => v.toFixed(2).padStart(7);
console.log('\none client, sequential requests; latencies in ms (median round of the p50 ratio)\n');
console.log('scenario                                           server p50  p99 | bare p50   p99 | ratio (target)');
for (const r of results) {
  const { server: s, bare: b } = r.median;
  console.log(`${r.label.padEnd(50)} ${f(s.p50)} ${f(s.p99)} | ${f(b.p50)} ${f(b.p99)} | ${(s.p50 / b.p50).toFixed(2)} (${r.target}, ${r.against})`);
  console.log(`${''.padEnd(50)} ratios of the rounds: ${r.ratios.map((x) => x.toFixed(2)).join(' ')}`);
  if (s.cpu !== undefined) {
    console.log(`${''.padEnd(50)} processor ms per request: server ${s.cpu.toFixed(1)}, bare ${b.cpu.toFixed(1)} (${(s.cpu / b.cpu).toFixed(2)})`);
  }
}

server.kill('SIGKILL');
await sleep(200);
psql(BENCH_PG_URL, `DROP DATABASE ${dbName} WITH (FORCE)`);
process.exit(0);

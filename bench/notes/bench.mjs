// Driven by run.sh, which provides a private PostgreSQL cluster logging as JSON lines and the
// notes_text_bench program.
//
// 1. Seeds a project with 120 members, 500 team notes and 16 documents of about 4 MB, each shared
//    with 100 of the members.
// 2. Scenarios, each from BENCH_CLIENTS concurrent clients:
//    - GET the project's notes with limit=500 (all 500);
//    - PATCH a document's content: each client edits its own document, alternating between two
//      contents of about 4 MB that mention 50 holders each (the other 50 than the last time), so
//      every edit writes 50 mention notices.
//    For each: the statements of one request from the server's log (their count is the database
//    round trips), p50 / p99 of the requests, and in alternating rounds the same statements with
//    the same parameters through pgbench.
// 3. The size test and the two plain-text conversions of one edit against one parse of the same
//    body by our JSON reader (notes_text_bench, same machine, same run).
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { alternatingRoundsAsync, captureStatements, cpuMs, pgbenchScript, psql, runPgbench, seedProjectSql, seedUsersSql, sleep, token, uid, xactCount } from '../lib/sql.mjs';
import { benchDatabase, closedLoop, keepAliveClient, startBenchServer } from '../lib/http.mjs';

const { BENCH_PG_URL, BENCH_WORK, NOTES_TEXT_BENCH } = process.env;
const CLIENTS = Number(process.env.BENCH_CLIENTS ?? 16);
const LIST_REQUESTS = Number(process.env.BENCH_REQUESTS ?? 2000);
const PATCH_REQUESTS = Number(process.env.BENCH_PATCH_REQUESTS ?? 160);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);
const MEMBERS = 120;
const NOTES = 500;
const HOLDERS = 100; // users 21..120 hold every document
const MENTIONS = 50;
const DOCUMENT_BYTES = 4 * 1024 * 1024;

// --- database and server -----------------------------------------------------------------------

const { dbName, dbUrl, env, port } = await benchDatabase('bench_notes');

const ORG = uid(900001);
const PROJECT = uid(900002);
const documentId = (c) => uid(800000 + c);
console.log(`seeding ${MEMBERS} members, ${NOTES} notes and ${CLIENTS} documents...`);
psql(dbUrl, `${seedUsersSql(MEMBERS)}
  INSERT INTO "Organization" (id, name, slug, "updatedAt") VALUES ('${ORG}', 'Bench', 'bench', now());
  ${seedProjectSql(PROJECT, ORG, uid(1))}
  INSERT INTO "OrganizationMember" ("organizationId", "userId", role)
    SELECT '${ORG}', id, 'MEMBER' FROM "User";
  INSERT INTO "ProjectMember" ("projectId", "userId", role) SELECT '${PROJECT}', id, 'MEMBER' FROM "User";
  INSERT INTO "ProjectNote" (id, "projectId", "authorId", title, body, visibility, pinned, "createdAt", "updatedAt")
    SELECT 'n' || i, '${PROJECT}', format('00000000-0000-4000-8000-%s', lpad((1 + i % ${MEMBERS})::text, 12, '0')),
           'Not başlığı ' || i, repeat('Toplantı notları, yapılacaklar ve kararlar. ', 8) || i, 'TEAM', i % 50 = 0,
           timestamp '2026-01-01' + i * interval '1 minute', timestamp '2026-01-01' + i * interval '1 minute'
    FROM generate_series(1, ${NOTES}) i;
  INSERT INTO "ProjectDocument" (id, "projectId", "ownerId", title, kind, content, "updatedAt")
    SELECT format('00000000-0000-4000-8000-%s', lpad((800000 + c)::text, 12, '0')), '${PROJECT}',
           format('00000000-0000-4000-8000-%s', lpad((1 + c)::text, 12, '0')), 'Belge ' || c, 'PAGE', '{}', now()
    FROM generate_series(0, ${CLIENTS - 1}) c;
  INSERT INTO "DocumentPermission" ("documentId", "userId", access, "updatedAt")
    SELECT d.id, u.id, 'READ', now() FROM "ProjectDocument" d,
      (SELECT format('00000000-0000-4000-8000-%s', lpad(i::text, 12, '0')) id FROM generate_series(21, 20 + ${HOLDERS}) i) u;
  ANALYZE;`);

// Two contents of about 4 MB: blocks of text with tags; content k mentions holders 21 + 50k to
// 70 + 50k, spread over the blocks.
function content(k) {
  const blocks = [];
  let bytes = 0;
  for (let i = 0; bytes < DOCUMENT_BYTES; i++) {
    const mention = i % 400 === 0 && i / 400 < MENTIONS ? ` @u${21 + k * MENTIONS + i / 400} ` : "";
    const text = `<p>Bölüm ${i}: tasarım notları, ölçüler ve kararlar${mention}. <b>Önemli</b> ayrıntılar burada.</p>`;
    blocks.push({ id: `b${i}`, type: 'paragraph', text, meta: { order: i, done: i % 3 === 0 } });
    bytes += text.length + 60;
  }
  return { version: 1, body: '', blocks };
}
const bodies = [0, 1].map((k) => JSON.stringify({ content: content(k) }));

const { server, logs } = await startBenchServer(env, port);

const tokens = Array.from({ length: MEMBERS }, (_, i) => token(env.JWT_ACCESS_SECRET, uid(i + 1), `u${i + 1}`));
const send = keepAliveClient(port, CLIENTS);
const listPath = `/organizations/${ORG}/projects/${PROJECT}/notes?limit=500`;
const documentPath = (c) => `/organizations/${ORG}/projects/${PROJECT}/documents/${documentId(c)}`;

const only = process.env.BENCH_SCENARIOS?.split(',');
// Each document starts with content 1, so that every edit switches it and names 50 new holders.
for (let c = 0; c < (!only || only.includes('patch') ? CLIENTS : 0); c++) {
  const status = await send('PATCH', documentPath(c), `Bearer ${tokens[c]}`, bodies[1]);
  if (status !== 200) throw new Error(`first edit: ${status}\n${logs.join('').slice(-2000)}`);
}
const turns = Array(CLIENTS).fill(1);

const scenarios = {
  list: {
    label: `GET ${NOTES} notes`,
    requests: LIST_REQUESTS,
    send: (client) => send('GET', listPath, `Bearer ${tokens[(client * 7) % MEMBERS]}`),
  },
  patch: {
    label: `PATCH a ${(bodies[0].length / 1e6).toFixed(1)} MB document, ${MENTIONS} mentions`,
    requests: PATCH_REQUESTS,
    send: (client) => {
      const c = client % CLIENTS;
      turns[c] ^= 1;
      return send('PATCH', documentPath(c), `Bearer ${tokens[c]}`, bodies[turns[c]]);
    },
  },
};

async function once(s, client) {
  const status = await s.send(client);
  if (status !== 200) throw new Error(`status ${status}\n${logs.join('').slice(-2000)}`);
}

const serverCpu = () => cpuMs(server.pid);
const xacts = () => xactCount(dbUrl, dbName);

// --- run ---------------------------------------------------------------------------------------

const results = [];
// A mention notice gets a fresh id on every pgbench transaction.
const freshActivityId = (sql, n) => n === '1' && /INSERT INTO "Activity"/.test(sql);
for (const [name, s] of Object.entries(scenarios).filter(([n]) => !only || only.includes(n))) {
  console.log(`${s.label}...`);
  for (let i = 0; i < Math.min(200, s.requests / 8); i++) await once(s, i % CLIENTS);
  const statements = await captureStatements(dbName, () => once(s, 3));
  const x0 = xacts();
  const c0 = serverCpu();
  const measured = await closedLoop(s.requests, CLIENTS, (client) => once(s, client));
  const cpu = (serverCpu() - c0) / s.requests;
  await sleep(2000); // backends flush their counters after a second of rest
  const perRequest = (xacts() - x0) / s.requests;
  const script = pgbenchScript(statements, name, freshActivityId);
  const median = await alternatingRoundsAsync(ROUNDS,
    () => runPgbench(script, { name, url: dbUrl, clients: CLIENTS, requests: s.requests }),
    () => closedLoop(s.requests, CLIENTS, (client) => once(s, client)));
  results.push({ label: s.label, first: measured, server: median.server, bare: median.bare, statements: statements.length,
    perRequest, cpu, ratios: median.ratios });
}

// The text work of one edit beside one parse of its body.
const bodyFile = join(BENCH_WORK, 'body.json');
const storedFile = join(BENCH_WORK, 'stored.json');
writeFileSync(bodyFile, bodies[0]);
writeFileSync(storedFile, execFileSync('psql', [dbUrl, '-qAt', '-c', `SELECT content::text FROM "ProjectDocument" WHERE id = '${documentId(0)}'`],
  { encoding: 'utf8', maxBuffer: 64 << 20 }));
const text = JSON.parse(execFileSync(NOTES_TEXT_BENCH, [bodyFile, storedFile, '15'], { encoding: 'utf8' }));

const f = (v) => v.toFixed(2).padStart(8);
console.log(`\n${CLIENTS} concurrent clients; latencies in ms\n`);
console.log('scenario                                  server p50     p99 | bare SQL p50     p99 | p50 ratio | round trips | xacts/req');
for (const r of results) {
  console.log(`${r.label.padEnd(40)} ${f(r.server.p50)} ${f(r.server.p99)} | ${f(r.bare.p50)} ${f(r.bare.p99)} | ${(r.server.p50 / r.bare.p50).toFixed(2).padStart(9)} | ${String(r.statements).padStart(11)} | ${r.perRequest.toFixed(2)}`);
  console.log(`${''.padEnd(40)} first run p50 ${r.first.p50.toFixed(2)} p99 ${r.first.p99.toFixed(2)}, ${r.first.rps.toFixed(0)} requests/s, server CPU ${r.cpu.toFixed(2)} ms per request; p50 ratios of the rounds: ${r.ratios.map((x) => x.toFixed(2)).join(' ')}`);
}
console.log(`\nedit of a ${(text.body_bytes / 1e6).toFixed(1)} MB body: parse ${text.parse_ms.toFixed(2)} ms; size test ${text.size_test_ms.toFixed(2)} ms, plain text of the new content ${text.plain_text_new_ms.toFixed(2)} ms and of the old ${text.plain_text_old_ms.toFixed(2)} ms: ${text.ratio.toFixed(2)} parses`);

server.kill('SIGKILL');
await sleep(200);
psql(BENCH_PG_URL, `DROP DATABASE ${dbName} WITH (FORCE)`);
process.exit(0);

// Driven by run.sh, which provides a private PostgreSQL cluster logging as JSON lines.
//
// 1. Seeds a project with 30 members, a board of 2,000 tasks and 50 sprints, and a board of 500
//    tasks to move; starts kovra-server and connects BENCH_SOCKETS members (default 10) to "/stream".
// 2. For each scenario: records the statements of one request from the server log, measures the
//    server with wrk and the recorded statements alone with pgbench, in alternating rounds, with
//    the same number of clients: 16 for the board view; 1 for the move, whose 500 updates of the
//    same rows would otherwise wait on each other's row locks on both sides.
import { execFileSync, spawn } from 'node:child_process';
import http from 'node:http';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { alternatingRounds, captureStatements, cpuMs, pgbenchScript, psql, runPgbench, seedOrganizationSql, seedProjectSql, seedUsersSql, sleep, token, uid } from '../lib/sql.mjs';
import { benchDatabase, startBenchServer } from '../lib/http.mjs';

const { BENCH_PG_URL, BENCH_WORK } = process.env;
const CLIENTS = Number(process.env.BENCH_CLIENTS ?? 16);
const REQUESTS = Number(process.env.BENCH_REQUESTS ?? 2000);
const WRK_SECONDS = Number(process.env.BENCH_WRK_SECONDS ?? 4);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);
const MEMBERS = 30;
const VIEW_TASKS = 2000;
const SPRINTS = 50;
const SOCKETS = Number(process.env.BENCH_SOCKETS ?? 10);
const MOVE_TASKS = 500;

const { dbName, dbUrl, env, port } = await benchDatabase('bench_tasks');

const ORG = uid(900001);
const PROJECT = uid(900002);
const VIEW_BOARD = uid(900003);
const MOVE_BOARD = uid(900004);
console.log(`seeding ${VIEW_TASKS} tasks and ${SPRINTS} sprints on one board, ${MOVE_TASKS} tasks on another...`);
psql(dbUrl, `${seedUsersSql(MEMBERS)}${seedOrganizationSql(ORG, uid(1))}${seedProjectSql(PROJECT, ORG, uid(1))}
  INSERT INTO "ProjectMember" ("projectId", "userId", role)
    SELECT '${PROJECT}', id, (CASE WHEN id = '${uid(1)}' THEN 'OWNER' ELSE 'MEMBER' END)::"ProjectRole" FROM "User";
  INSERT INTO "Board" (id, "organizationId", "projectId", name, position, "createdById", "updatedAt") VALUES
    ('${VIEW_BOARD}', '${ORG}', '${PROJECT}', 'Genel', 0, '${uid(1)}', now()),
    ('${MOVE_BOARD}', '${ORG}', '${PROJECT}', 'Taşıma', 1, '${uid(1)}', now());
  INSERT INTO "Sprint" (id, "organizationId", "projectId", "boardId", name, goal, status, "startsAt", "endsAt",
                        "createdById", "createdAt", "updatedAt")
    SELECT 's' || i, '${ORG}', '${PROJECT}', '${VIEW_BOARD}', 'Sprint ' || i, 'Hedef ' || i,
           (ARRAY['PLANNED','DONE','ACTIVE'])[1 + (CASE WHEN i = 1 THEN 2 ELSE i % 2 END)],
           timestamp '2025-01-01' + i * interval '14 days', timestamp '2025-01-15' + i * interval '14 days',
           '${uid(1)}', timestamp '2025-01-01' + i * interval '1 hour', now()
    FROM generate_series(1, ${SPRINTS}) i;
  INSERT INTO "Task" (id, "organizationId", "projectId", "boardId", "sprintId", number, title, description, status,
                      priority, kind, labels, points, position, "assigneeId", "createdById", "dueAt", "createdAt",
                      "updatedAt")
    SELECT 't' || i, '${ORG}', '${PROJECT}', CASE WHEN i <= ${VIEW_TASKS} THEN '${VIEW_BOARD}' ELSE '${MOVE_BOARD}' END,
           CASE WHEN i <= ${VIEW_TASKS} AND i % 3 <> 0 THEN 's' || (1 + i % ${SPRINTS}) END, i,
           'Görev ' || i || ' için kısa bir başlık', CASE WHEN i % 2 = 0 THEN 'Açıklama metni ' || i END,
           (ARRAY['TODO','IN_PROGRESS','REVIEW','DONE','BACKLOG'])[1 + i % 5], (ARRAY['LOW','MEDIUM','HIGH','URGENT'])[1 + i % 4],
           (ARRAY['TASK','BUG','FEATURE','IMPROVEMENT','DOCS'])[1 + i % 5], CASE WHEN i % 4 = 0 THEN 'ön yüz,api' ELSE '' END,
           CASE WHEN i % 3 = 0 THEN i % 13 END, -i, format('00000000-0000-4000-8000-%s', lpad((1 + i % ${MEMBERS})::text, 12, '0')),
           '${uid(1)}', CASE WHEN i % 5 = 0 THEN timestamp '2026-01-01' + i * interval '1 hour' END,
           timestamp '2025-01-01' + i * interval '1 minute', now()
    FROM generate_series(1, ${VIEW_TASKS + MOVE_TASKS}) i;
  ANALYZE;`);

const { server, base } = await startBenchServer(env, port);

const tokens = Array.from({ length: MEMBERS }, (_, i) => token(env.JWT_ACCESS_SECRET, uid(i + 1), `u${i + 1}`));
const listeners = spawn(process.execPath, [new URL('../lib/listeners.mjs', import.meta.url).pathname], {
  env: { ...process.env, BENCH_BASE: base, BENCH_TOKENS: JSON.stringify(tokens.slice(MEMBERS - SOCKETS)) },
  stdio: ['ignore', 'pipe', 'inherit', 'ipc'],
});
process.on('exit', () => listeners.kill('SIGKILL'));
const { connected } = await new Promise((resolve) => listeners.once('message', resolve));
console.log(`sockets connected: ${connected} of ${SOCKETS}`);

const boards = `/organizations/${ORG}/projects/${PROJECT}/boards`;
const moveIds = Array.from({ length: MOVE_TASKS }, (_, i) => `t${VIEW_TASKS + MOVE_TASKS - i}`);
const moveBody = JSON.stringify({ status: 'IN_PROGRESS', order: moveIds });
const scenarios = {
  view: {
    label: `GET a board of ${VIEW_TASKS} tasks, ${SPRINTS} sprints`,
    method: 'GET', path: `${boards}/${VIEW_BOARD}`, clients: CLIENTS,
  },
  move: {
    label: `PATCH a move of ${MOVE_TASKS} ids`,
    method: 'PATCH', path: `${boards}/${MOVE_BOARD}/tasks/${moveIds[0]}/move`, body: moveBody, clients: 1,
  },
};

// One request on a connection of its own (the server may have closed an idle kept-alive one).
function once(s) {
  return new Promise((resolve, reject) => {
    const headers = { authorization: `Bearer ${tokens[0]}` };
    if (s.body) {
      headers['content-type'] = 'application/json';
      headers['content-length'] = Buffer.byteLength(s.body);
    }
    const req = http.request({ host: '127.0.0.1', port, method: s.method, path: s.path, headers, agent: false }, (res) => {
      res.on('data', () => {});
      res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`${s.method} ${s.path}: ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end(s.body);
  });
}

// wrk with the scenario's clients for WRK_SECONDS; a status outside 2xx fails the run.
function wrkLoad(s, name) {
  const lua = join(BENCH_WORK, `${name}.lua`);
  const bodyFile = join(BENCH_WORK, `${name}.body`);
  writeFileSync(bodyFile, s.body ?? '');
  writeFileSync(lua, `
local f = io.open("${bodyFile}", "rb"); local body = f:read("*a"); f:close()
if body == "" then body = nil end
local headers = { ["Authorization"] = "Bearer ${tokens[0]}" }
if body then headers["Content-Type"] = "application/json" end
function request() return wrk.format("${s.method}", "${s.path}", headers, body) end
function done(summary, latency, requests)
  io.write(string.format("WRK %d %d %.3f %.3f\\n", summary.requests, summary.duration,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
`);
  const threads = Math.min(4, s.clients);
  const c0 = cpuMs(server.pid);
  const out = execFileSync('wrk', [`-t${threads}`, `-c${s.clients}`, `-d${WRK_SECONDS}s`, '-s', lua, base], { encoding: 'utf8' });
  const m = /WRK (\d+) (\d+) ([\d.]+) ([\d.]+)/.exec(out);
  if (!m) throw new Error(`wrk: ${out}`);
  if (/Non-2xx/.test(out)) throw new Error(`wrk saw unexpected statuses:\n${out}`);
  return { p50: Number(m[3]), p99: Number(m[4]), rps: Number(m[1]) / (Number(m[2]) / 1e6), cpu: (cpuMs(server.pid) - c0) / Number(m[1]) };
}

const results = [];
for (const [name, s] of Object.entries(scenarios)) {
  for (let i = 0; i < 20; i++) await once(s);
  const statements = await captureStatements(dbName, () => once(s));
  const script = pgbenchScript(statements, name);
  const requests = s.clients === 1 ? Math.min(REQUESTS, 400) : REQUESTS;
  const median = alternatingRounds(ROUNDS, () => runPgbench(script, { name, url: dbUrl, clients: s.clients, requests }),
    () => wrkLoad(s, name));
  results.push({ label: s.label, clients: s.clients, statements: statements.length, ...median });
}

const f = (v) => v.toFixed(2).padStart(7);
console.log('\nlatencies in ms; the median round of', ROUNDS, 'by p50 ratio\n');
console.log('scenario                                   clients | server p50    p99 | bare SQL p50    p99 | p50 ratio | statements');
for (const r of results) {
  console.log(`${r.label.padEnd(42)} ${String(r.clients).padStart(7)} | ${f(r.server.p50)} ${f(r.server.p99)} | ${f(r.bare.p50)} ${f(r.bare.p99)} | ${(r.server.p50 / r.bare.p50).toFixed(2).padStart(9)} | ${String(r.statements).padStart(10)}`);
  console.log(`${''.padEnd(50)} ${r.server.rps.toFixed(0)} requests/s, server CPU ${r.server.cpu.toFixed(2)} ms a request; p50 ratios of the rounds: ${r.ratios.map((x) => x.toFixed(2)).join(' ')}`);
}

listeners.kill('SIGKILL');
server.kill('SIGKILL');
await sleep(200);
psql(BENCH_PG_URL, `DROP DATABASE ${dbName} WITH (FORCE)`);
process.exit(0);

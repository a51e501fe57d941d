// Driven by run.sh, which provides a private PostgreSQL cluster logging as JSON lines.
//
// 1. Seeds a project with 200 members, a channel to post into and a channel of 100,000 messages.
// 2. Starts kovra-server and connects 100 of the members to "/stream" over WebSocket.
// 3. For each scenario: records the statements of one request from the server log (their count
//    is the database round trips of a request), warms up, then runs BENCH_REQUESTS requests from
//    BENCH_CLIENTS concurrent clients and takes p50 / p99.
// 4. Runs the recorded statements, in order and with the same parameters, through pgbench with
//    the same number of clients and transactions, and takes p50 / p99 of its transactions.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  alternatingRounds, captureStatements, cpuMs, pgbenchScript, psql, runPgbench, sleep, token, uid, xactCount,
} from '../lib/sql.mjs';
import { benchDatabase, closedLoop, connectListeners, keepAliveClient, startBenchServer } from '../lib/http.mjs';

const { BENCH_PG_URL, BENCH_WORK } = process.env;
const REQUESTS = Number(process.env.BENCH_REQUESTS ?? 4000);
const CLIENTS = Number(process.env.BENCH_CLIENTS ?? 16);
const MEMBERS = 200;
const CONNECTED = Number(process.env.BENCH_CONNECTED ?? 100);
const LIST_MESSAGES = 100_000;

// --- database and server -----------------------------------------------------------------------

const { dbName, dbUrl, env, port } = await benchDatabase('bench_msg');

const ORG = uid(900001);
const PROJECT = uid(900002);
const CATEGORY = uid(900003);
const POST_CHANNEL = uid(900004);
const LIST_CHANNEL = uid(900005);
const KEYS = "ARRAY['channel.view','message.send','message.attach','message.react','message.forward','thread.reply']";
const TOP_LEVEL = LIST_MESSAGES * 0.95;
console.log(`seeding ${MEMBERS} members and ${LIST_MESSAGES} messages...`);
psql(dbUrl, `
  INSERT INTO "User" (id, email, username, "displayName", "passwordHash", "updatedAt")
    SELECT format('00000000-0000-4000-8000-%s', lpad(i::text, 12, '0')), 'u' || i || '@bench.test', 'u' || i,
           'Kullanıcı ' || i, 'x', now() FROM generate_series(1, ${MEMBERS}) i;
  INSERT INTO "Organization" (id, name, slug, "updatedAt") VALUES ('${ORG}', 'Bench', 'bench', now());
  INSERT INTO "Project" (id, name, "ownerId", "updatedAt", "organizationId", slug)
    VALUES ('${PROJECT}', 'Bench', '${uid(1)}', now(), '${ORG}', 'bench');
  INSERT INTO "OrganizationMember" ("organizationId", "userId", role)
    SELECT '${ORG}', id, (CASE WHEN id = '${uid(1)}' THEN 'OWNER' ELSE 'MEMBER' END)::"OrganizationRole" FROM "User";
  INSERT INTO "ProjectMember" ("projectId", "userId", role, permissions)
    SELECT '${PROJECT}', id, 'MEMBER', ${KEYS} FROM "User";
  INSERT INTO "ChannelCategory" (id, name, position, "projectId") VALUES ('${CATEGORY}', 'GENEL', 0, '${PROJECT}');
  INSERT INTO "ProjectChannel" (id, name, type, position, "categoryId") VALUES
    ('${POST_CHANNEL}', 'genel', 'TEXT', 0, '${CATEGORY}'), ('${LIST_CHANNEL}', 'arsiv', 'TEXT', 1, '${CATEGORY}');
  INSERT INTO "ChannelMessage" (id, content, "channelId", "authorId", "createdAt")
    SELECT 'm' || i, 'arşiv mesajı ' || i || ' biraz daha uzun bir metin ile', '${LIST_CHANNEL}',
           format('00000000-0000-4000-8000-%s', lpad((1 + i % ${MEMBERS})::text, 12, '0')),
           timestamp '2025-01-01' + i * interval '1 second'
    FROM generate_series(1, ${TOP_LEVEL}) i;
  INSERT INTO "ChannelMessage" (id, content, "channelId", "authorId", "parentId", "createdAt")
    SELECT 'r' || i, 'yanıt ' || i, '${LIST_CHANNEL}',
           format('00000000-0000-4000-8000-%s', lpad((1 + i % ${MEMBERS})::text, 12, '0')),
           'm' || (i * 19), timestamp '2025-01-01' + (i * 19) * interval '1 second' + interval '5 seconds'
    FROM generate_series(1, ${LIST_MESSAGES - TOP_LEVEL}) i;
  INSERT INTO "MessageReaction" (id, "messageId", "userId", emoji, "createdAt")
    SELECT 'x' || i || '-' || k, 'm' || i, format('00000000-0000-4000-8000-%s', lpad((k + i % 50)::text, 12, '0')),
           (ARRAY['👍','❤️','🎉'])[1 + (i + k) % 3], timestamp '2025-01-01' + i * interval '1 second' + k * interval '1 ms'
    FROM generate_series(5, ${TOP_LEVEL}, 5) i, generate_series(1, 2) k;
  ANALYZE;`);

const { server, base } = await startBenchServer(env, port);

const tokens = Array.from({ length: MEMBERS }, (_, i) => token(env.JWT_ACCESS_SECRET, uid(i + 1), `u${i + 1}`));
const postPath = `/organizations/${ORG}/projects/${PROJECT}/channels/${POST_CHANNEL}/messages`;
const listPath = `/organizations/${ORG}/projects/${PROJECT}/channels/${LIST_CHANNEL}/messages?limit=50`;

// --- sockets -----------------------------------------------------------------------------------

// The connected members live in a child process of their own.
const listeners = await connectListeners(base, tokens.slice(MEMBERS - CONNECTED));
const { connected } = listeners;
console.log(`sockets connected: ${connected} of ${CONNECTED}`);

// --- requests ----------------------------------------------------------------------------------

// node:http with one kept-alive connection per client: less client work than fetch.
const send = keepAliveClient(port, CLIENTS);

let seq = 0;
const scenarios = {
  post: {
    label: `POST a message (${MEMBERS} members, ${connected} connected)`,
    wrk: { method: 'POST', path: postPath, body: true },
    send: (client) => send('POST', postPath, `Bearer ${tokens[client % MEMBERS]}`, JSON.stringify({ content: `bench mesajı ${seq++}` })),
    status: 201,
  },
  list: {
    label: `GET newest 50 of ${LIST_MESSAGES.toLocaleString('en')} messages`,
    wrk: { method: 'GET', path: listPath },
    send: (client) => send('GET', listPath, `Bearer ${tokens[client % MEMBERS]}`),
    status: 200,
  },
};

async function once(s, client) {
  const status = await s.send(client);
  if (status !== s.status) throw new Error(`status ${status}`);
}

const load = (s, total) => closedLoop(total, CLIENTS, (client) => once(s, client));

// The same load from wrk (written in C, like pgbench), so that the client's own time does not
// count against the server: CLIENTS connections on 4 threads for BENCH_WRK_SECONDS (default 5),
// each thread with a member's token of its own; a status outside 2xx fails the run.
const WRK_SECONDS = Number(process.env.BENCH_WRK_SECONDS ?? 4);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);
function wrkLoad(s, name) {
  const lua = join(BENCH_WORK, `${name}.lua`);
  writeFileSync(lua, `
local tokens = {${tokens.slice(0, 4).map((t) => `"${t}"`).join(',')}}
local n = 0
function setup(thread) n = n + 1; thread:set("token", tokens[n]) end
local seq = 0
function request()
  local body = nil
  if ${s.wrk.body ? 'true' : 'false'} then seq = seq + 1; body = '{"content":"wrk mesajı ' .. seq .. '"}' end
  local headers = { ["Authorization"] = "Bearer " .. token }
  if body then headers["Content-Type"] = "application/json" end
  return wrk.format("${s.wrk.method}", "${s.wrk.path}", headers, body)
end
function done(summary, latency, requests)
  io.write(string.format("WRK %d %d %.3f %.3f\\n", summary.requests, summary.duration,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
`);
  const c0 = serverCpu();
  const out = execFileSync('wrk', ['-t4', `-c${CLIENTS}`, `-d${WRK_SECONDS}s`, '-s', lua, base], { encoding: 'utf8' });
  const cpu = serverCpu() - c0;
  const m = /WRK (\d+) (\d+) ([\d.]+) ([\d.]+)/.exec(out);
  if (!m) throw new Error(`wrk: ${out}`);
  if (/Non-2xx/.test(out)) throw new Error(`wrk saw unexpected statuses:\n${out}`);
  const requests = Number(m[1]);
  return { p50: Number(m[3]), p99: Number(m[4]), rps: requests / (Number(m[2]) / 1e6), cpu: cpu / requests };
}

const serverCpu = () => cpuMs(server.pid);
const xacts = () => xactCount(dbUrl, dbName);

// --- run ---------------------------------------------------------------------------------------

const results = [];
// A message insert gets a fresh id on every pgbench transaction.
const freshMessageId = (sql, n) => n === '1' && /INSERT INTO "ChannelMessage"/.test(sql);
for (const [name, s] of Object.entries(scenarios)) {
  for (let i = 0; i < 200; i++) await once(s, i);
  const statements = await captureStatements(dbName, () => once(s, 7));
  const x0 = xacts();
  const c0 = serverCpu();
  const measured = await load(s, REQUESTS);
  const cpu = (serverCpu() - c0) / REQUESTS;
  await sleep(2000); // backends flush their counters after a second of rest
  const perRequest = (xacts() - x0) / REQUESTS;
  const script = pgbenchScript(statements, name, freshMessageId);
  const median = alternatingRounds(ROUNDS, () => runPgbench(script, { name, url: dbUrl, clients: CLIENTS, requests: REQUESTS }),
    () => wrkLoad(s, name));
  results.push({ name, label: s.label, server: measured, wrk: median.server, bare: median.bare, ratios: median.ratios,
    statements: statements.length, perRequest, cpu });
}
await sleep(500);

const f = (v) => v.toFixed(2).padStart(7);
console.log(`\n${CLIENTS} concurrent clients, ${REQUESTS} requests per scenario; latencies in ms\n`);
console.log('scenario                                         server p50  p99 | bare SQL p50  p99 | p50 ratio | round trips | xacts/req');
for (const r of results) {
  console.log(`${r.label.padEnd(48)} ${f(r.server.p50)} ${f(r.server.p99)} | ${f(r.bare.p50)} ${f(r.bare.p99)} | ${(r.server.p50 / r.bare.p50).toFixed(2).padStart(9)} | ${String(r.statements).padStart(11)} | ${r.perRequest.toFixed(2)}`);
  console.log(`${''.padEnd(48)} ${r.server.rps.toFixed(0)} requests/s, server CPU ${r.cpu.toFixed(2)} ms per request (node client)`);
  console.log(`${'  the same load from wrk, median round'.padEnd(48)} ${f(r.wrk.p50)} ${f(r.wrk.p99)} | ${f(r.bare.p50)} ${f(r.bare.p99)} | ${(r.wrk.p50 / r.bare.p50).toFixed(2).padStart(9)} |`);
  console.log(`${''.padEnd(48)} ${r.wrk.rps.toFixed(0)} requests/s, server CPU ${r.wrk.cpu.toFixed(2)} ms per request; p50 ratios of the rounds: ${r.ratios.map((x) => x.toFixed(2)).join(' ')}`);
}
const { received } = await listeners.reply('count');
console.log(`\nmessage:created events received by the sockets: ${received}`);
if (process.env.BENCH_SHOW_SQL) for (const r of results) console.log(readFileSync(join(BENCH_WORK, `${r.name}.sql`), 'utf8'));

listeners.kill();
server.kill('SIGKILL');
await sleep(200);
psql(BENCH_PG_URL, `DROP DATABASE ${dbName} WITH (FORCE)`);
process.exit(0);

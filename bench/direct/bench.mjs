// Driven by run.sh, which provides a private PostgreSQL cluster logging as JSON lines.
//
// 1. Seeds an organization in which one user has BENCH_PEERS home conversations (default 1,000)
//    with as many friends, each of BENCH_MESSAGES messages (default 300), the last 100 of each
//    unread for him.
// 2. Starts kovra-server.
// 3. For each scenario (the conversation list, sending a message): records the statements of one
//    request, runs BENCH_REQUESTS requests from BENCH_CLIENTS concurrent clients, then
//    alternating rounds of the same statements through pgbench and of the same load from wrk
//    (bench/lib/api.mjs).
import { freePort, psql, seedOrganizationSql, seedUsersSql, sleep, token, uid } from '../lib/sql.mjs';
import { benchDatabase, keepAliveClient, startBenchServer } from '../lib/http.mjs';
import { loadAverage, printResults, runScenarios } from '../lib/api.mjs';
import { CLIENT_CPUS, SERVER_CPUS } from '../lib/pinned.mjs';

const REQUESTS = Number(process.env.BENCH_REQUESTS ?? 2000);
const CLIENTS = Number(process.env.BENCH_CLIENTS ?? 16);
const PEERS = Number(process.env.BENCH_PEERS ?? 1000);
const MESSAGES = Number(process.env.BENCH_MESSAGES ?? 300);
const UNREAD = 100;

const db = await benchDatabase('bench_direct');
const ORG = uid(900001);
const ME = uid(1);
const STRANGER = uid(PEERS + 2);
// Conversation i (1..PEERS) is the one of ME and uid(i + 1); ME's id sorts first, so he is A.
const conversation = (i) => `c0000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
console.log(`seeding ${PEERS} conversations of ${MESSAGES} messages...`);
psql(db.dbUrl, `${seedUsersSql(PEERS + 2)}${seedOrganizationSql(ORG, ME)}
  INSERT INTO "Friendship" (id, "requesterId", "addresseeId", status, "acceptedAt")
    SELECT 'f' || i, '${ME}', format('00000000-0000-4000-8000-%s', lpad((i + 1)::text, 12, '0')), 'ACCEPTED', now()
    FROM generate_series(1, ${PEERS}) i;
  INSERT INTO "UserBlock" ("blockerId", "blockedId") VALUES ('${ME}', '${STRANGER}');
  INSERT INTO "DirectConversation" (id, "organizationId", "userAId", "userBId", "createdAt", "updatedAt", "userALastReadAt")
    SELECT format('c0000000-0000-4000-8000-%s', lpad(i::text, 12, '0')), '${ORG}', '${ME}',
           format('00000000-0000-4000-8000-%s', lpad((i + 1)::text, 12, '0')), timestamp '2025-01-01',
           timestamp '2025-01-02' + i * interval '1 minute',
           timestamp '2025-01-01' + ${MESSAGES - UNREAD} * interval '1 second'
    FROM generate_series(1, ${PEERS}) i;
  INSERT INTO "DirectMessage" (id, "conversationId", "authorId", content, "createdAt")
    SELECT 'm' || c || '-' || k, format('c0000000-0000-4000-8000-%s', lpad(c::text, 12, '0')),
           CASE WHEN k % 2 = 0 THEN '${ME}' ELSE format('00000000-0000-4000-8000-%s', lpad((c + 1)::text, 12, '0')) END,
           'doğrudan mesaj ' || k || ' biraz daha uzun bir metin ile', timestamp '2025-01-01' + k * interval '1 second'
    FROM generate_series(1, ${PEERS}) c, generate_series(1, ${MESSAGES}) k;
  ANALYZE;`);

const { server, base } = await startBenchServer(db.env, db.port, { cpus: SERVER_CPUS });
console.log(`server on processors ${SERVER_CPUS}, wrk on ${CLIENT_CPUS}, pgbench on ${SERVER_CPUS}, PostgreSQL on ` +
  `${process.env.BENCH_PG_CPUS ?? '0-3'}; load average ${loadAverage()}`);
const me = token(db.env.JWT_ACCESS_SECRET, ME, 'u1');
const peer = token(db.env.JWT_ACCESS_SECRET, uid(2), 'u2');
const listPath = `/organizations/${ORG}/direct`;
const sendPath = `/organizations/${ORG}/direct/${conversation(1)}/messages`;
let seq = 0;
const scenariosOn = (port) => {
  const send = keepAliveClient(port, CLIENTS);
  return {
    list: {
      label: `GET ${PEERS} conversations of ${MESSAGES} messages`,
      wrk: { method: 'GET', path: listPath, tokens: [me, me, me, me] },
      send: () => send('GET', listPath, `Bearer ${me}`),
      status: 200,
    },
    send: {
      label: 'POST a message to a friend (home conversation)',
      wrk: { method: 'POST', path: sendPath, tokens: [me, peer, me, peer] },
      send: (client) => send('POST', sendPath, `Bearer ${client % 2 ? peer : me}`, JSON.stringify({ content: `bench mesajı ${seq++}` })),
      status: 201,
    },
  };
};
// BENCH_SCENARIOS (list,send) names the scenarios to run.
const only = new Set((process.env.BENCH_SCENARIOS ?? 'list,send').split(','));
const pick = (all) => Object.fromEntries(Object.entries(all).filter(([name]) => only.has(name)));
const scenarios = pick(scenariosOn(db.port));
// BENCH_BASELINE_BIN: another build on the same database and processors, measured in the same
// rounds; both must give the same conversation list.
let baseline;
if (process.env.BENCH_BASELINE_BIN) {
  const port = await freePort();
  const other = await startBenchServer(db.env, port, { bin: process.env.BENCH_BASELINE_BIN, cpus: SERVER_CPUS });
  baseline = { scenarios: pick(scenariosOn(port)), base: other.base, serverPid: other.pid };
  const lists = await Promise.all([base, other.base].map((at) =>
    fetch(at + listPath, { headers: { authorization: `Bearer ${me}` } }).then((r) => r.text())));
  console.log(`conversation list: ${lists[0] === lists[1] ? 'the same' : 'DIFFERENT'} answer from both builds ` +
    `(${Buffer.byteLength(lists[0])} bytes)`);
}

// A message insert gets a fresh id on every pgbench transaction.
const fresh = (sql, n) => n === '1' && /INSERT INTO "DirectMessage"/.test(sql);
const results = await runScenarios(scenarios, { db, base, serverPid: server.pid, requests: REQUESTS, clients: CLIENTS, fresh, pinned: true,
  baseline });
printResults(results, { clients: CLIENTS, requests: REQUESTS });
console.log('\ntarget: server p50 at most 1.2 times the bare SQL p50');

server.kill('SIGKILL');
await sleep(200);
psql(process.env.BENCH_PG_URL, `DROP DATABASE ${db.dbName} WITH (FORCE)`);
process.exit(0);

// Driven by run.sh, which provides a private PostgreSQL cluster logging as JSON lines.
//
// 1. Seeds an organization in which one user is a member of 200 groups of 1,000 messages each,
//    the first group's newest 200 messages with replies and reactions.
// 2. Starts kovra-server.
// 3. For each scenario (the group list, the message page): records the statements of one
//    request, runs BENCH_REQUESTS requests from BENCH_CLIENTS concurrent clients, then
//    alternating rounds of the same statements through pgbench and of the same load from wrk
//    (bench/lib/api.mjs).
import { psql, seedOrganizationSql, seedUsersSql, sleep, token, uid } from '../lib/sql.mjs';
import { benchDatabase, keepAliveClient, startBenchServer } from '../lib/http.mjs';
import { printResults, runScenarios } from '../lib/api.mjs';

const REQUESTS = Number(process.env.BENCH_REQUESTS ?? 2000);
const CLIENTS = Number(process.env.BENCH_CLIENTS ?? 16);
const GROUPS = 200;
const MESSAGES = 1000;
const UNREAD = 100;
const THREADED = 200;

const db = await benchDatabase('bench_groups');
const ORG = uid(900001);
const ME = uid(1);
const group = (i) => `g0000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
const groupSql = (expr) => `format('g0000000-0000-4000-8000-%s', lpad((${expr})::text, 12, '0'))`;
console.log(`seeding ${GROUPS} groups of ${MESSAGES} messages...`);
psql(db.dbUrl, `${seedUsersSql(3)}${seedOrganizationSql(ORG, ME)}
  INSERT INTO "ChatGroup" (id, "organizationId", name, "createdById", home, "createdAt", "updatedAt")
    SELECT ${groupSql('i')}, '${ORG}', 'Grup ' || i, '${ME}', true, timestamp '2025-01-01',
           timestamp '2025-01-02' + i * interval '1 minute'
    FROM generate_series(1, ${GROUPS}) i;
  INSERT INTO "ChatGroupMember" (id, "groupId", "userId", "lastReadAt", "createdAt")
    SELECT 'gm' || i || '-' || u, ${groupSql('i')}, format('00000000-0000-4000-8000-%s', lpad(u::text, 12, '0')),
           timestamp '2025-01-01' + ${MESSAGES - UNREAD} * interval '1 second', timestamp '2025-01-01'
    FROM generate_series(1, ${GROUPS}) i, generate_series(1, 3) u;
  INSERT INTO "ChatGroupMessage" (id, "groupId", "authorId", content, "createdAt")
    SELECT 'm' || g || '-' || k, ${groupSql('g')}, format('00000000-0000-4000-8000-%s', lpad((k % 3 + 1)::text, 12, '0')),
           'grup mesajı ' || k || ' biraz daha uzun bir metin ile', timestamp '2025-01-01' + k * interval '1 second'
    FROM generate_series(1, ${GROUPS}) g, generate_series(1, ${MESSAGES}) k;
  INSERT INTO "ChatGroupMessage" (id, "groupId", "authorId", content, "parentId", "createdAt")
    SELECT 'r1-' || k || '-' || r, '${group(1)}', format('00000000-0000-4000-8000-%s', lpad(r::text, 12, '0')),
           'yanıt ' || r, 'm1-' || k, timestamp '2025-01-01' + k * interval '1 second' + r * interval '1 millisecond'
    FROM generate_series(${MESSAGES - THREADED + 1}, ${MESSAGES}) k, generate_series(1, 3) r;
  INSERT INTO "ChatReaction" (id, "groupMessageId", "userId", emoji, "createdAt")
    SELECT 'x' || k || '-' || u, 'm1-' || k, format('00000000-0000-4000-8000-%s', lpad(u::text, 12, '0')),
           CASE WHEN u = 2 THEN '👍' ELSE '🎉' END, timestamp '2025-01-02' + u * interval '1 second'
    FROM generate_series(${MESSAGES - THREADED + 1}, ${MESSAGES}) k, generate_series(2, 3) u;
  ANALYZE;`);

const { server, base } = await startBenchServer(db.env, db.port);
const me = token(db.env.JWT_ACCESS_SECRET, ME, 'u1');
const listPath = `/organizations/${ORG}/groups?all=1`;
const pagePath = `/organizations/${ORG}/groups/${group(1)}/messages`;
const send = keepAliveClient(db.port, CLIENTS);

const scenarios = {
  list: {
    label: `GET ${GROUPS} groups of ${MESSAGES} messages`,
    wrk: { method: 'GET', path: listPath, tokens: [me, me, me, me] },
    send: () => send('GET', listPath, `Bearer ${me}`),
    status: 200,
  },
  page: {
    label: 'GET a page of 200 messages (replies, reactions)',
    wrk: { method: 'GET', path: pagePath, tokens: [me, me, me, me] },
    send: () => send('GET', pagePath, `Bearer ${me}`),
    status: 200,
  },
};

const results = await runScenarios(scenarios, { db, base, serverPid: server.pid, requests: REQUESTS, clients: CLIENTS });
printResults(results, { clients: CLIENTS, requests: REQUESTS });
console.log('\ntarget: server p50 at most 1.3 times the bare SQL p50');

server.kill('SIGKILL');
await sleep(200);
psql(process.env.BENCH_PG_URL, `DROP DATABASE ${db.dbName} WITH (FORCE)`);
process.exit(0);

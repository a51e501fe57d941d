// Driven by run.sh, which provides a private PostgreSQL cluster logging as JSON lines.
//
// 1. Seeds a project with 200 members, a channel to post into and a channel of 100,000 messages.
// 2. Starts kovra-server and connects 100 of the members to "/stream" over WebSocket.
// 3. For each scenario: records the statements of one request from the server log (their count
//    is the database round trips of a request), warms up, then runs BENCH_REQUESTS requests from
//    BENCH_CLIENTS concurrent clients and takes p50 / p99.
// 4. Runs the recorded statements, in order and with the same parameters, through pgbench with
//    the same number of clients and transactions, and takes p50 / p99 of its transactions.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { psql, seedOrganizationSql, seedProjectSql, seedUsersSql, sleep, token, uid } from '../lib/sql.mjs';
import { benchDatabase, keepAliveClient, startBenchServer, stopBench } from '../lib/http.mjs';
import { loadAverage, printResults, runScenarios } from '../lib/api.mjs';
import { CLIENT_CPUS, SERVER_CPUS } from '../lib/pinned.mjs';
import { listenerPool } from './listeners.mjs';

const { BENCH_WORK } = process.env;
const REQUESTS = Number(process.env.BENCH_REQUESTS ?? 4000);
const CLIENTS = Number(process.env.BENCH_CLIENTS ?? 16);
const MEMBERS = 200;
const CONNECTED = Number(process.env.BENCH_CONNECTED ?? 100);
const LIST_MESSAGES = 100_000;

// --- database and server -----------------------------------------------------------------------

const db = await benchDatabase('bench_msg');
const { dbName, dbUrl, env, port } = db;

const ORG = uid(900001);
const PROJECT = uid(900002);
const CATEGORY = uid(900003);
const POST_CHANNEL = uid(900004);
const LIST_CHANNEL = uid(900005);
const KEYS = "ARRAY['channel.view','message.send','message.attach','message.react','message.forward','thread.reply']";
const TOP_LEVEL = LIST_MESSAGES * 0.95;
console.log(`seeding ${MEMBERS} members and ${LIST_MESSAGES} messages...`);
psql(dbUrl, `${seedUsersSql(MEMBERS)}${seedOrganizationSql(ORG, uid(1))}${seedProjectSql(PROJECT, ORG, uid(1))}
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

const { server, base } = await startBenchServer(env, port, { cpus: SERVER_CPUS });
console.log(`server on processors ${SERVER_CPUS}, wrk on ${CLIENT_CPUS}, pgbench on ${SERVER_CPUS}, PostgreSQL on ` +
  `${process.env.BENCH_PG_CPUS ?? '0-3'}; load average ${loadAverage()}`);

const tokens = Array.from({ length: MEMBERS }, (_, i) => token(env.JWT_ACCESS_SECRET, uid(i + 1), `u${i + 1}`));
const postPath = `/organizations/${ORG}/projects/${PROJECT}/channels/${POST_CHANNEL}/messages`;
const listPath = `/organizations/${ORG}/projects/${PROJECT}/channels/${LIST_CHANNEL}/messages?limit=50`;

// --- sockets -----------------------------------------------------------------------------------

// The connected members: "/stream" clients in child processes of their own (listeners.mjs), so
// that their event handling does not slow the clients that measure, with their tokens in a file.
const tokensFile = join(BENCH_WORK, 'tokens');
writeFileSync(tokensFile, tokens.join('\n') + '\n');
const listeners = listenerPool(base, tokensFile, 2, CLIENT_CPUS);
const failed = await listeners.add(MEMBERS - CONNECTED, CONNECTED);
const connected = CONNECTED - failed;
console.log(`sockets connected: ${connected} of ${CONNECTED}`);

// --- requests ----------------------------------------------------------------------------------

// node:http with one kept-alive connection per client: less client work than fetch.
const send = keepAliveClient(port, CLIENTS);

let seq = 0;
const scenarios = {
  post: {
    label: `POST a message (${MEMBERS} members, ${connected} connected)`,
    wrk: { method: 'POST', path: postPath, tokens: tokens.slice(0, 4) },
    send: (client) => send('POST', postPath, `Bearer ${tokens[client % MEMBERS]}`, JSON.stringify({ content: `bench mesajı ${seq++}` })),
    status: 201,
  },
  list: {
    label: `GET newest 50 of ${LIST_MESSAGES.toLocaleString('en')} messages`,
    wrk: { method: 'GET', path: listPath, tokens: tokens.slice(0, 4) },
    send: (client) => send('GET', listPath, `Bearer ${tokens[client % MEMBERS]}`),
    status: 200,
  },
};

// --- run ---------------------------------------------------------------------------------------

// A message insert gets a fresh id on every pgbench transaction.
const fresh = (sql, n) => n === '1' && /INSERT INTO "ChannelMessage"/.test(sql);
const results = await runScenarios(scenarios, {
  db: { dbName, dbUrl }, base, serverPid: server.pid, requests: REQUESTS, clients: CLIENTS, fresh, pinned: true,
});
await sleep(500);
printResults(results, { clients: CLIENTS, requests: REQUESTS });
// Every message posted through the server is announced to every connected member (wrk may count
// one fewer than it sent at the end of a round, so more than expected is no fault).
await sleep(1000);
const received = (await listeners.counts()).events['message:created'] ?? 0;
const expected = connected * results.find((r) => r.name === 'post').served;
console.log(`\nmessage:created delivered/expected: ${received}/${expected}`);
listeners.close();
await stopBench(db);
if (received < expected) {
  console.log(`FAILED: ${expected - received} events lost`);
  process.exit(1);
}
process.exit(0);

// Driven by tree.sh (a private cluster logging as JSON lines, on BENCH_PG_CPUS). The channel tree of
// a project of BENCH_CHANNELS channels (default 300) in 10 categories, BENCH_MESSAGES messages each
// (default 100), for a member whose rights come from the everyone role and a role of their own,
// with an override hiding every tenth channel from the everyone role and the member's read marks
// half-way through every second channel: the route at BENCH_CLIENTS clients (default 16) against
// the same statements through pgbench (bench/lib/api.mjs, pinned: the server and pgbench on
// BENCH_SERVER_CPUS, wrk on BENCH_CLIENT_CPUS), BENCH_ROUNDS alternated rounds.
import { loadAverage, printResults, runScenarios } from '../lib/api.mjs';
import { benchDatabase, keepAliveClient, startBenchServer, stopBench } from '../lib/http.mjs';
import { CLIENT_CPUS, SERVER_CPUS } from '../lib/pinned.mjs';
import { psql, seedOrganizationSql, seedProjectSql, seedUsersSql, token, uid } from '../lib/sql.mjs';

const CHANNELS = Number(process.env.BENCH_CHANNELS ?? 300);
const MESSAGES = Number(process.env.BENCH_MESSAGES ?? 100);
const CLIENTS = Number(process.env.BENCH_CLIENTS ?? 16);
const REQUESTS = Number(process.env.BENCH_REQUESTS ?? 2000);
const MEMBERS = 20;
const CATEGORIES = 10;
const [ORG, PROJECT, EVERYONE, OWN_ROLE] = [uid(900001), uid(900002), uid(900005), uid(900006)];

console.log(`seeding ${CHANNELS} channels of ${MESSAGES} messages...`);
const db = await benchDatabase('bench_tree');
psql(db.dbUrl, `${seedUsersSql(MEMBERS)}${seedOrganizationSql(ORG, uid(1))}${seedProjectSql(PROJECT, ORG, uid(1))}
  INSERT INTO "ProjectMember" ("projectId", "userId", role) SELECT '${PROJECT}', id, 'MEMBER' FROM "User";
  INSERT INTO "Role" (id, "organizationId", "projectId", handle, name, everyone, permissions, "createdById", "updatedAt") VALUES
    ('${EVERYONE}', '${ORG}', '${PROJECT}', 'everyone', 'Herkes', true, ARRAY['channel.view','message.send'], '${uid(1)}', now()),
    ('${OWN_ROLE}', '${ORG}', '${PROJECT}', 'ekip', 'Ekip', false, ARRAY['message.react'], '${uid(1)}', now());
  INSERT INTO "RoleMember" ("roleId", "userId") SELECT '${OWN_ROLE}', id FROM "User";
  INSERT INTO "ChannelCategory" (id, name, position, "projectId")
    SELECT format('00000000-0000-4000-8001-%s', lpad(k::text, 12, '0')), 'KATEGORİ ' || k, k, '${PROJECT}'
    FROM generate_series(1, ${CATEGORIES}) k;
  INSERT INTO "ProjectChannel" (id, name, topic, type, position, "categoryId")
    SELECT format('00000000-0000-4000-8002-%s', lpad(c::text, 12, '0')), 'kanal-' || c,
           CASE WHEN c % 3 = 0 THEN 'konu ' || c END, 'TEXT', c,
           format('00000000-0000-4000-8001-%s', lpad((1 + c % ${CATEGORIES})::text, 12, '0'))
    FROM generate_series(1, ${CHANNELS}) c;
  INSERT INTO "ChannelPermission" (id, "channelId", "targetType", "targetId", allow, deny, "updatedAt")
    SELECT gen_random_uuid()::text, format('00000000-0000-4000-8002-%s', lpad(c::text, 12, '0')), 'ROLE', '${EVERYONE}',
           ARRAY[]::text[], ARRAY['channel.view'], now()
    FROM generate_series(10, ${CHANNELS}, 10) c;
  INSERT INTO "ChannelMessage" (id, content, "channelId", "authorId", "createdAt")
    SELECT 'm' || c || '-' || m, 'ileti ' || m, format('00000000-0000-4000-8002-%s', lpad(c::text, 12, '0')),
           format('00000000-0000-4000-8000-%s', lpad((1 + m % ${MEMBERS})::text, 12, '0')),
           timestamp '2026-01-01' + m * interval '1 second' + c * interval '1 ms'
    FROM generate_series(1, ${CHANNELS}) c, generate_series(1, ${MESSAGES}) m;
  INSERT INTO "ChannelRead" ("channelId", "userId", "lastReadAt")
    SELECT format('00000000-0000-4000-8002-%s', lpad(c::text, 12, '0')), u.id, timestamp '2026-01-01' + ${MESSAGES / 2} * interval '1 second'
    FROM generate_series(2, ${CHANNELS}, 2) c, "User" u;`, 'VACUUM ANALYZE');

const { server, base } = await startBenchServer(db.env, db.port, { cpus: SERVER_CPUS });
console.log(`server on processors ${SERVER_CPUS}, wrk on ${CLIENT_CPUS}, pgbench on ${SERVER_CPUS}, PostgreSQL on ` +
  `${process.env.BENCH_PG_CPUS ?? '0-3'}; load average ${loadAverage()}`);
const tokens = [2, 3, 4, 5].map((i) => token(db.env.JWT_ACCESS_SECRET, uid(i), `u${i}`));
const send = keepAliveClient(db.port, CLIENTS);
const path = `/organizations/${ORG}/projects/${PROJECT}/channels`;
const scenarios = {
  tree: {
    label: `GET the tree of ${CHANNELS} channels`,
    wrk: { method: 'GET', path, tokens },
    send: (client) => send('GET', path, `Bearer ${tokens[client % tokens.length]}`),
    status: 200,
  },
};
const results = await runScenarios(scenarios, { db, base, serverPid: server.pid, requests: REQUESTS, clients: CLIENTS, pinned: true });
printResults(results, { clients: CLIENTS, requests: REQUESTS });
console.log('target: server p50 at most 1.2 times the bare SQL p50');
await stopBench(db);
process.exit(0);

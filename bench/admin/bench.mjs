// Driven by run.sh, which provides a private PostgreSQL cluster logging as JSON lines.
//
// 1. Seeds a project with 300 members, 40 roles (the everyone and founder roles among them) held
//    directly and through 20 user groups, and 150 channels in 10 categories, each channel with
//    overrides for a role, a group and two users.
// 2. Starts kovra-server.
// 3. For each scenario (the permission matrix, the access view, both asked by the owner): records
//    the statements of one request, runs BENCH_REQUESTS requests from BENCH_CLIENTS concurrent
//    clients, then alternating rounds of the same statements through pgbench and of the same load
//    from wrk (bench/lib/api.mjs). With BENCH_BASELINE_BIN (another build, e.g. main's), that
//    server serves the same database too: its answers are compared with ours, and it gets the
//    same loads after ours in every round.
import { freePort, psql, seedOrganizationSql, seedProjectSql, seedUsersSql, token, uid } from '../lib/sql.mjs';
import { benchDatabase, keepAliveClient, startBenchServer, stopBench } from '../lib/http.mjs';
import { printResults, runScenarios } from '../lib/api.mjs';

const REQUESTS = Number(process.env.BENCH_REQUESTS ?? 200);
const CLIENTS = Number(process.env.BENCH_CLIENTS ?? 8);
const MEMBERS = 300;
const ROLES = 40;
const GROUPS = 20;
const CATEGORIES = 10;
const CHANNELS = 150;

const db = await benchDatabase('bench_admin');
const ORG = uid(900001);
const PROJECT = uid(900002);
const OWNER = uid(1);
const user = (expr) => `format('00000000-0000-4000-8000-%s', lpad((${expr})::text, 12, '0'))`;
const KEYS = `ARRAY['admin.panel','member.invite','member.kick','channel.view','channel.manage','message.send',
  'message.attach','message.react','message.forward','thread.reply','voice.connect','voice.speak','task.create']`;
const keyPick = (expr) => `(SELECT array_agg(k ORDER BY k) FROM unnest(${KEYS}) WITH ORDINALITY AS t(k, n) WHERE (n + ${expr}) % 3 = 0)`;
console.log(`seeding ${MEMBERS} members, ${ROLES} roles, ${GROUPS} groups and ${CHANNELS} channels...`);
psql(db.dbUrl, `${seedUsersSql(MEMBERS)}${seedOrganizationSql(ORG, OWNER)}${seedProjectSql(PROJECT, ORG, OWNER)}
  INSERT INTO "ProjectMember" ("projectId", "userId", role, permissions, "deniedPermissions", "joinedAt")
    SELECT '${PROJECT}', ${user('i')}, (CASE WHEN i = 1 THEN 'OWNER' ELSE 'MEMBER' END)::"ProjectRole",
           CASE WHEN i % 7 = 0 THEN ARRAY['member.invite'] ELSE ARRAY[]::text[] END,
           CASE WHEN i % 11 = 0 THEN ARRAY['message.send'] ELSE ARRAY[]::text[] END,
           timestamp '2025-01-01' + i * interval '1 minute'
    FROM generate_series(1, ${MEMBERS}) i;
  INSERT INTO "Role" (id, "organizationId", "projectId", handle, name, color, everyone, founder, permissions,
                      "createdById", "createdAt", "updatedAt")
    SELECT 'role-' || r, '${ORG}', '${PROJECT}', 'rol' || lpad(r::text, 2, '0'), 'Rol ' || r,
           CASE WHEN r % 2 = 0 THEN '#123456' END, r = 1, r = 2,
           CASE WHEN r = 1 THEN ARRAY['channel.view','message.send','message.react','thread.reply']
                ELSE ${keyPick('r')} END,
           '${OWNER}', timestamp '2025-01-01', timestamp '2025-01-01'
    FROM generate_series(1, ${ROLES}) r;
  INSERT INTO "RoleMember" ("roleId", "userId", "addedAt")
    SELECT 'role-' || (3 + (i * 7 + k * 13) % ${ROLES - 2}), ${user('i')}, timestamp '2025-01-01' + i * interval '1 second'
    FROM generate_series(2, ${MEMBERS}) i, generate_series(1, 3) k
    ON CONFLICT DO NOTHING;
  INSERT INTO "RoleMember" ("roleId", "userId") VALUES ('role-2', '${OWNER}');
  INSERT INTO "UserGroup" (id, "organizationId", "projectId", handle, name, color, "createdById", "createdAt", "updatedAt")
    SELECT 'group-' || g, '${ORG}', '${PROJECT}', 'grup' || lpad(g::text, 2, '0'), 'Grup ' || g, NULL, '${OWNER}',
           timestamp '2025-01-01', timestamp '2025-01-01'
    FROM generate_series(1, ${GROUPS}) g;
  INSERT INTO "UserGroupMember" ("groupId", "userId")
    SELECT 'group-' || (1 + (i + k * 7) % ${GROUPS}), ${user('i')}
    FROM generate_series(2, ${MEMBERS}) i, generate_series(1, 2) k
    ON CONFLICT DO NOTHING;
  INSERT INTO "RoleGroup" ("roleId", "groupId")
    SELECT 'role-' || (3 + (g * 5 + k) % ${ROLES - 2}), 'group-' || g FROM generate_series(1, ${GROUPS}) g, generate_series(1, 2) k
    ON CONFLICT DO NOTHING;
  INSERT INTO "ChannelCategory" (id, name, position, "projectId")
    SELECT 'cat-' || c, 'KATEGORİ ' || c, c, '${PROJECT}' FROM generate_series(1, ${CATEGORIES}) c;
  INSERT INTO "ProjectChannel" (id, name, type, position, "categoryId")
    SELECT 'ch-' || n, 'kanal-' || n, 'TEXT', n / ${CATEGORIES}, 'cat-' || (1 + n % ${CATEGORIES})
    FROM generate_series(1, ${CHANNELS}) n;
  INSERT INTO "ChannelPermission" (id, "channelId", "targetType", "targetId", allow, deny, "updatedAt")
    SELECT 'cp-r-' || n, 'ch-' || n, 'ROLE', CASE WHEN n % 5 = 0 THEN 'role-1' ELSE 'role-' || (3 + n % ${ROLES - 2}) END,
           ARRAY[]::text[], ARRAY['channel.view'], now() FROM generate_series(1, ${CHANNELS}) n
    UNION ALL
    SELECT 'cp-g-' || n, 'ch-' || n, 'GROUP', 'group-' || (1 + n % ${GROUPS}), ARRAY['channel.view'], ARRAY[]::text[], now()
    FROM generate_series(1, ${CHANNELS}) n
    UNION ALL
    SELECT 'cp-u-' || n || '-' || k, 'ch-' || n, 'USER', ${user(`2 + (n * 3 + k * 101) % ${MEMBERS - 1}`)},
           ARRAY['message.send'], ARRAY['channel.view'], now() FROM generate_series(1, ${CHANNELS}) n, generate_series(1, 2) k;
  ANALYZE;`);

const { server, base } = await startBenchServer(db.env, db.port);
const owner = token(db.env.JWT_ACCESS_SECRET, OWNER, 'u1');
const scenariosOn = (port) => {
  const send = keepAliveClient(port, CLIENTS);
  const scenario = (label, path) => ({
    label,
    wrk: { method: 'GET', path, tokens: [owner, owner, owner, owner] },
    send: () => send('GET', path, `Bearer ${owner}`),
    status: 200,
  });
  return {
    permissions: scenario(`GET …/admin/permissions (${MEMBERS} members)`, `/projects/${PROJECT}/admin/permissions`),
    access: scenario(`GET …/admin/access (${MEMBERS} x ${CHANNELS} channels)`, `/projects/${PROJECT}/admin/access`),
  };
};
const scenarios = scenariosOn(db.port);
let baseline;
if (process.env.BENCH_BASELINE_BIN) {
  const port = await freePort();
  const other = await startBenchServer(db.env, port, { bin: process.env.BENCH_BASELINE_BIN });
  baseline = { scenarios: scenariosOn(port), base: other.base, serverPid: other.pid };
  // Both builds must give the same bytes.
  for (const name of Object.keys(scenarios)) {
    const path = scenarios[name].wrk.path;
    const [a, b] = await Promise.all([base, other.base].map((at) =>
      fetch(at + path, { headers: { authorization: `Bearer ${owner}` } }).then((r) => r.text())));
    console.log(`${name}: ${a === b ? 'the same' : 'DIFFERENT'} answer from both builds (${Buffer.byteLength(a)} bytes)`);
  }
}

const results = await runScenarios(scenarios, { db, base, serverPid: server.pid, requests: REQUESTS, clients: CLIENTS, baseline });
printResults(results, { clients: CLIENTS, requests: REQUESTS });
console.log('\ntarget: server p50 at most 1.3 times the bare SQL p50');

await stopBench(db);
process.exit(0);

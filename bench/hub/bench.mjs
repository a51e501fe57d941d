// Driven by run.sh, which provides a private PostgreSQL cluster logging as JSON lines.
//
// 1. Seeds 6,000 users; 2,000 public (and 100 private) projects in 20 organizations with 25 members
//    each (50,000 memberships) and 2 posts each; and one hub project with 2,100 members, 60 posts,
//    200 achievements with 5,000 unlocks, 2,000 reviews and 3,000 installs.
// 2. Connects BENCH_CONNECTED users (default 1,000) to "/stream". With BENCH_BASELINE_BIN, checks
//    that another build gives the same hub answers, byte for byte.
// 3. Scenarios, each from BENCH_CLIENTS concurrent clients:
//    - GET /discover/projects (the 120 cards with the most members, the category counts, online);
//    - GET …/hub of the hub project, each client as another member.
//    For each (runScenarios of bench/lib/api.mjs): the statements of one request from the server's
//    log (their count is the database round trips), p50 / p99 of the requests from the node client,
//    and in alternating rounds the same statements with the same parameters through pgbench and the
//    same load from wrk.
import { freePort, psql, sleep, token, uid } from '../lib/sql.mjs';
import { benchDatabase, connectListeners, keepAliveClient, startBenchServer } from '../lib/http.mjs';
import { printResults, runScenarios } from '../lib/api.mjs';

const { BENCH_PG_URL } = process.env;
const CLIENTS = Number(process.env.BENCH_CLIENTS ?? 16);
const REQUESTS = Number(process.env.BENCH_REQUESTS ?? 1000);
const CONNECTED = Number(process.env.BENCH_CONNECTED ?? 1000);
const USERS = 6000;
const ORGS = 20;
const PROJECTS = 2000;
const PER_PROJECT = 25;
const HUB_MEMBERS = 2100;

const { dbName, dbUrl, env, port } = await benchDatabase('bench_hub');

const org = (k) => uid(100000 + k);
const HUB = uid(300000);
const user = (i) => `format('00000000-0000-4000-8000-%s', lpad((${i})::text, 12, '0'))`;
console.log(`seeding ${USERS} users, ${PROJECTS} public projects with ${PROJECTS * PER_PROJECT} memberships, and the hub...`);
psql(dbUrl, `
  INSERT INTO "User" (id, email, username, "displayName", "passwordHash", "updatedAt")
    SELECT ${user('i')}, 'u' || i || '@bench.test', 'u' || i, 'Kullanıcı ' || i, 'x', now() FROM generate_series(1, ${USERS}) i;
  INSERT INTO "Organization" (id, name, slug, "updatedAt")
    SELECT format('00000000-0000-4000-8000-%s', lpad((100000 + k)::text, 12, '0')), 'Org ' || k, 'org-' || k, now()
    FROM generate_series(0, ${ORGS - 1}) k;
  INSERT INTO "Project" (id, name, slug, description, tagline, category, "ownerId", "organizationId", visibility, "createdAt", "updatedAt")
    SELECT format('00000000-0000-4000-8000-%s', lpad((200000 + i)::text, 12, '0')), 'Proje ' || i, 'proje-' || i,
           'Açıklama ' || i, CASE WHEN i % 3 = 0 THEN 'Kısa tanım ' || i END,
           (ARRAY['DEV', 'GAME', 'MUSIC', 'OTHER', 'COMMUNITY', 'EDUCATION', NULL])[1 + i % 7], ${user('1 + i % ' + USERS)},
           format('00000000-0000-4000-8000-%s', lpad((100000 + i % ${ORGS})::text, 12, '0')),
           CASE WHEN i < ${PROJECTS} THEN 'PUBLIC' ELSE 'PRIVATE' END,
           timestamp '2026-01-01' + i * interval '1 minute', now()
    FROM generate_series(0, ${PROJECTS + 99}) i;
  INSERT INTO "ProjectMember" ("projectId", "userId", role)
    SELECT format('00000000-0000-4000-8000-%s', lpad((200000 + i)::text, 12, '0')), ${user(`1 + (i * ${PER_PROJECT} + k + i / 240) % ${USERS}`)},
           CASE WHEN k = 0 THEN 'OWNER' ELSE 'MEMBER' END::"ProjectRole"
    FROM generate_series(0, ${PROJECTS - 1}) i, generate_series(0, ${PER_PROJECT - 1}) k;
  INSERT INTO "ProjectPost" (id, "projectId", "authorId", content, "createdAt", "updatedAt")
    SELECT 'pp' || i || '-' || k, format('00000000-0000-4000-8000-%s', lpad((200000 + i)::text, 12, '0')), ${user(`1 + i % ${USERS}`)},
           'Haber ' || k, now(), now()
    FROM generate_series(0, ${PROJECTS - 1}) i, generate_series(1, 2) k;

  INSERT INTO "Project" (id, name, slug, "ownerId", "organizationId", "updatedAt")
    VALUES ('${HUB}', 'Vitrin', 'vitrin', '${uid(1)}', '${org(0)}', now());
  INSERT INTO "OrganizationMember" ("organizationId", "userId", role)
    SELECT '${org(0)}', ${user('i')}, 'MEMBER' FROM generate_series(1, ${HUB_MEMBERS}) i;
  INSERT INTO "ProjectMember" ("projectId", "userId", role)
    SELECT '${HUB}', ${user('i')}, CASE WHEN i = 1 THEN 'OWNER' ELSE 'MEMBER' END::"ProjectRole" FROM generate_series(1, ${HUB_MEMBERS}) i;
  INSERT INTO "ProjectPost" (id, "projectId", "authorId", content, kind, title, "createdAt", "updatedAt")
    SELECT 'hp' || i, '${HUB}', ${user('1 + i')}, repeat('Sürüm notları ve haberler. ', 20), CASE WHEN i % 4 = 0 THEN 'RELEASE' ELSE 'POST' END,
           'Başlık ' || i, timestamp '2026-02-01' + i * interval '1 hour', timestamp '2026-02-01' + i * interval '1 hour'
    FROM generate_series(1, 60) i;
  INSERT INTO "ProjectAchievement" (id, "projectId", title, description, "createdById", "createdAt")
    SELECT 'ha' || a, '${HUB}', 'Başarım ' || a, 'Bir şey yap ' || a, '${uid(1)}', timestamp '2026-01-01' + a * interval '1 minute'
    FROM generate_series(0, 199) a;
  INSERT INTO "AchievementUnlock" ("achievementId", "userId", "unlockedAt")
    SELECT 'ha' || a, ${user(`1 + (a * 25 + k) % ${HUB_MEMBERS}`)}, timestamp '2026-03-01' + (a * 25 + k) * interval '1 second'
    FROM generate_series(0, 199) a, generate_series(0, 24) k;
  INSERT INTO "ProjectReview" (id, "projectId", "userId", recommended, body, "createdAt", "updatedAt")
    SELECT 'hr' || i, '${HUB}', ${user('i')}, i % 5 <> 0, CASE WHEN i % 2 = 0 THEN 'Güzel bir proje, tavsiye ederim. ' || i END,
           timestamp '2026-03-01' + i * interval '1 minute', timestamp '2026-03-01' + i * interval '1 minute'
    FROM generate_series(1, 2000) i;
  INSERT INTO "ReleaseInstall" (id, "projectId", "userId", "deviceId", channel, version, status, "playSeconds", "lastLaunchedAt")
    SELECT 'hi' || i, '${HUB}', ${user(`1 + i % ${HUB_MEMBERS}`)}, 'd' || i, 'stable', '1.0',
           CASE WHEN i % 10 = 0 THEN 'REMOVED' ELSE 'INSTALLED' END, i % 500, timestamp '2026-03-01' + i * interval '1 minute'
    FROM generate_series(1, 3000) i;
  UPDATE "ProjectPost" SET content = E'"tırnak" \\\\ ters\n\tsekme \x01 ❤️ </script>' WHERE id = 'hp60';
  UPDATE "ProjectReview" SET body = E'satır\r\nsonu \x1f "alıntı"' WHERE id = 'hr2000';
  ANALYZE;`);

const { server, logs, base } = await startBenchServer(env, port);
server.on('exit', (code, signal) => console.log(`server ended (${code ?? signal}):\n${logs.join('').slice(-3000)}`));
const tokens = Array.from({ length: Math.max(CONNECTED, HUB_MEMBERS) }, (_, i) => token(env.JWT_ACCESS_SECRET, uid(i + 1), `u${i + 1}`));
const listeners = await connectListeners(base, tokens.slice(0, CONNECTED), 'hub:changed');
console.log(`sockets connected: ${listeners.connected} of ${CONNECTED}`);

const send = keepAliveClient(port, CLIENTS);
const hubPath = `/organizations/${org(0)}/projects/${HUB}/hub`;
const scenarios = {
  discover: {
    label: `GET /discover/projects (${PROJECTS} public, ${listeners.connected} online)`,
    send: (client) => send('GET', '/discover/projects', `Bearer ${tokens[(client * 13) % CONNECTED]}`),
    status: 200,
    wrk: { method: 'GET', path: '/discover/projects', tokens: tokens.slice(0, 4) },
  },
  hub: {
    label: 'GET hub (60 posts, 200 achievements, 5,000 unlocks, 2,000 reviews)',
    send: (client) => send('GET', hubPath, `Bearer ${tokens[(client * 7) % HUB_MEMBERS]}`),
    status: 200,
    wrk: { method: 'GET', path: hubPath, tokens: tokens.slice(10, 14) },
  },
};

// With BENCH_BASELINE_BIN (another server build) that server answers on the same database first,
// and the run stops unless each caller's hub answer is the same bytes from both.
if (process.env.BENCH_BASELINE_BIN) {
  const other = await startBenchServer(env, await freePort(), { bin: process.env.BENCH_BASELINE_BIN });
  const text = async (at, k) => {
    const r = await fetch(`${at}${hubPath}`, { headers: { authorization: `Bearer ${tokens[k]}` } });
    return `${r.status} ${await r.text()}`;
  };
  for (const k of [0, 1, 7, 2099]) {
    const [ours, theirs] = [await text(base, k), await text(other.base, k)];
    if (ours !== theirs) {
      console.log(`hub answer for user ${k + 1} differs from the baseline build's (${ours.length} and ${theirs.length} bytes)`);
      process.exit(1);
    }
  }
  other.server.kill('SIGKILL');
  console.log('hub answers: the same bytes as the baseline build');
}

// --- run ---------------------------------------------------------------------------------------

const only = process.env.BENCH_SCENARIOS?.split(',');
const chosen = Object.fromEntries(Object.entries(scenarios).filter(([n]) => !only || only.includes(n)));
const results = await runScenarios(chosen, {
  db: { dbName, dbUrl }, base, serverPid: server.pid, requests: REQUESTS, clients: CLIENTS,
});
printResults(results, { clients: CLIENTS, requests: REQUESTS });

listeners.kill();
server.kill('SIGKILL');
await sleep(200);
psql(BENCH_PG_URL, `DROP DATABASE ${dbName} WITH (FORCE)`);
process.exit(0);

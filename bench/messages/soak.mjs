// Driven by soak.sh (a private cluster with pg_stat_statements, on BENCH_PG_CPUS). A constant mix
// of traffic against one server for BENCH_SOAK_MINUTES (default 20) on a channel of
// BENCH_SOAK_MESSAGES (default 120,000): every second BENCH_SOAK_POSTS posts (26), as many
// reactions, BENCH_SOAK_LISTS pages of the newest 50 (20), BENCH_SOAK_ME "/auth/me" (20),
// BENCH_SOAK_UPLOADS uploads of 4 KiB (2) and, every BENCH_SOAK_REGISTER_EVERY seconds (2), a new
// account (a session); 300 members on "/stream" (child processes), all dropped and connected again
// every 30 s. Each minute prints the p50 / p90 of "/auth/me", the list and the post, the load
// average, the server's RSS and the rows written; at every BENCH_SOAK_PROFILE_EVERY minutes (4) the
// statements whose total time grew the most since the last profile (pg_stat_statements), the
// autovacuum and analyze runs of the tables and the GIN pending lists. The end: each route's
// minute-N p50 over its minute-4 p50 (target at most 1.2).
import { writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { loadAverage } from '../lib/api.mjs';
import { benchDatabase, startBenchServer, stopBench } from '../lib/http.mjs';
import { rssKiB } from '../lib/load.mjs';
import { CLIENT_CPUS, SERVER_CPUS } from '../lib/pinned.mjs';
import { percentile, psql, seedMessageChannelSql, sleep, token, uid } from '../lib/sql.mjs';
import { listenerPool } from './listeners.mjs';

const env = process.env;
const MINUTES = Number(env.BENCH_SOAK_MINUTES ?? 20);
const MESSAGES = Number(env.BENCH_SOAK_MESSAGES ?? 120_000);
const RATE = {
  post: Number(env.BENCH_SOAK_POSTS ?? 26),
  react: Number(env.BENCH_SOAK_POSTS ?? 26),
  list: Number(env.BENCH_SOAK_LISTS ?? 20),
  me: Number(env.BENCH_SOAK_ME ?? 20),
  upload: Number(env.BENCH_SOAK_UPLOADS ?? 2),
};
const REGISTER_EVERY = Number(env.BENCH_SOAK_REGISTER_EVERY ?? 2);
const PROFILE_EVERY = Number(env.BENCH_SOAK_PROFILE_EVERY ?? 4);
const FROM_MINUTE = Math.min(4, MINUTES);
const MEMBERS = 300;

const ORG = uid(900001);
const PROJECT = uid(900002);
const CATEGORY = uid(900003);
const CHANNEL = uid(900004);
const KEYS = "ARRAY['channel.view','message.send','message.attach','message.react','thread.reply']";

const db = await benchDatabase('bench_soak');
const { dbUrl } = db;
console.log(`seeding ${MEMBERS} members and ${MESSAGES.toLocaleString('en')} messages...`);
psql(dbUrl, `${seedMessageChannelSql({ members: MEMBERS, org: ORG, project: PROJECT, category: CATEGORY, channel: CHANNEL,
  keys: KEYS, messages: MESSAGES, start: "now() - interval '30 days'" })}
  INSERT INTO "MessageReaction" (id, "messageId", "userId", emoji, "createdAt")
    SELECT 'x' || i, 'm' || i, format('00000000-0000-4000-8000-%s', lpad((1 + i % 50)::text, 12, '0')),
           (ARRAY['👍','❤️','🎉'])[1 + i % 3], now() - interval '30 days' + i * interval '1 second'
    FROM generate_series(3, ${MESSAGES}, 3) i;`, 'VACUUM ANALYZE', 'CREATE EXTENSION IF NOT EXISTS pg_stat_statements');

const { server, base } = await startBenchServer(db.env, db.port, { cpus: SERVER_CPUS });
const tokens = Array.from({ length: MEMBERS }, (_, i) => token(db.env.JWT_ACCESS_SECRET, uid(i + 1), `u${i + 1}`));
const tokensFile = join(env.BENCH_WORK, 'soak-tokens');
writeFileSync(tokensFile, tokens.join('\n') + '\n');
const listeners = listenerPool(base, tokensFile, 2, CLIENT_CPUS);
console.log(`server on processors ${SERVER_CPUS}, load and sockets on ${CLIENT_CPUS}, PostgreSQL on ` +
  `${env.BENCH_PG_CPUS ?? '0-3'}; ${MINUTES} minutes; load average ${loadAverage()}`);

const agent = new http.Agent({ keepAlive: true, maxSockets: 64 });
// One request; resolves to { status, body } (the body as text).
const request = (method, path, auth, body) => new Promise((resolve, reject) => {
  const headers = auth ? { authorization: `Bearer ${auth}` } : {};
  if (body !== undefined) {
    headers['content-type'] = 'application/json';
    headers['content-length'] = Buffer.byteLength(body);
  }
  const req = http.request({ host: '127.0.0.1', port: db.port, method, path, headers, agent }, (res) => {
    const parts = [];
    res.on('data', (d) => parts.push(d));
    res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(parts).toString() }));
  });
  req.on('error', reject);
  req.end(body);
});

const channelPath = `/organizations/${ORG}/projects/${PROJECT}/channels/${CHANNEL}`;
const recent = [];
let sequence = 0;
const pick = (list) => list[Math.floor(Math.random() * list.length)];
const upload = JSON.stringify({ name: 'not.txt', data: `data:text/plain;base64,${Buffer.alloc(4096, 'ab').toString('base64')}` });
const kinds = {
  me: () => request('GET', '/auth/me', pick(tokens)),
  list: () => request('GET', `${channelPath}/messages?limit=50`, pick(tokens)),
  post: async () => {
    const r = await request('POST', `${channelPath}/messages`, pick(tokens),
      JSON.stringify({ content: `soak mesajı ${++sequence}: bugün toplantı var, herkes gelsin` }));
    if (r.status === 201) {
      recent.push(JSON.parse(r.body).id);
      if (recent.length > 500) recent.shift();
    }
    return r;
  },
  react: () => recent.length === 0 ? Promise.resolve({ status: 201 })
    : request('POST', `${channelPath}/messages/${pick(recent)}/reactions`, pick(tokens), JSON.stringify({ emoji: pick(['👍', '🎉', '😀']) })),
  upload: () => request('POST', '/uploads', pick(tokens), upload),
};
const OK = { me: [200], list: [200], post: [201], react: [200, 201], upload: [201], register: [201] };

// Latencies of the minute under way, by kind; failures counted by kind and status (or error).
let minute = {};
const failures = {};
const timed = async (kind, run) => {
  const t0 = performance.now();
  try {
    const r = await run();
    if (!OK[kind].includes(r.status)) failures[`${kind} ${r.status}`] = (failures[`${kind} ${r.status}`] ?? 0) + 1;
    else (minute[kind] ??= []).push(performance.now() - t0);
  } catch (e) {
    failures[`${kind} ${e.code ?? e.message}`] = (failures[`${kind} ${e.code ?? e.message}`] ?? 0) + 1;
  }
};

let running = true;
// Each kind at its rate, spread evenly over the second (open loop: a slow answer does not hold
// back the next request).
const timers = Object.entries(RATE).filter(([, rate]) => rate > 0)
  .map(([kind, rate]) => setInterval(() => timed(kind, kinds[kind]), 1000 / rate));
let registered = 0;
timers.push(setInterval(() => {
  const name = `soak${++registered}`;
  timed('register', () => request('POST', '/auth/register', undefined, JSON.stringify({
    email: `${name}@bench.test`, username: name, displayName: name, password: 'Soak-parola-1', passwordConfirm: 'Soak-parola-1',
  })));
}, REGISTER_EVERY * 1000));
const waves = (async () => {
  while (running) {
    await listeners.add(0, MEMBERS);
    for (let i = 0; i < 30 && running; i++) await sleep(1000);
    await listeners.drop();
  }
})();

const rows = () => psql(dbUrl, `SELECT format('%s messages, %s reactions', (SELECT count(*) FROM "ChannelMessage"),
  (SELECT count(*) FROM "MessageReaction"))`).trim();
const profile = () => {
  console.log('  statements by total time since the last profile (ms total, calls, ms each):');
  console.log(psql(dbUrl, `WITH s AS (SELECT queryid, sum(total_exec_time) t, sum(calls) c, max(left(regexp_replace(query, '\\s+', ' ', 'g'), 140)) q
      FROM pg_stat_statements GROUP BY queryid)
    SELECT format('    %10s %7s %8s  %s', round(t::numeric, 0), c, round((t / greatest(c, 1))::numeric, 3), q)
      FROM s ORDER BY t DESC LIMIT 12`).trimEnd());
  console.log(psql(dbUrl, `SELECT format('  %s: %s live, %s dead, %s vacuums, %s analyses, last %s / %s', relname, n_live_tup, n_dead_tup,
      autovacuum_count, autoanalyze_count, to_char(last_autovacuum, 'HH24:MI:SS'), to_char(last_autoanalyze, 'HH24:MI:SS'))
      FROM pg_stat_user_tables WHERE relname IN ('ChannelMessage', 'MessageReaction', 'User', 'Upload', 'RefreshToken', 'Session')
      ORDER BY relname`).trimEnd());
  console.log(psql(dbUrl, `SELECT format('  %s: %s pages, pending %s pages', c.relname, pg_relation_size(c.oid) / 8192, p.n_pending_pages)
      FROM pg_class c JOIN pg_am a ON a.oid = c.relam, LATERAL (SELECT n_pending_pages FROM gin_metapage_info(get_raw_page(c.oid::regclass::text, 0))) p
      WHERE a.amname = 'gin' ORDER BY c.relname`, ).trimEnd());
  psql(dbUrl, 'SELECT pg_stat_statements_reset()');
};
try {
  psql(dbUrl, 'CREATE EXTENSION IF NOT EXISTS pageinspect');
} catch {
  // Without pageinspect the profile leaves out the pending lists.
}

psql(dbUrl, 'SELECT pg_stat_statements_reset()');
const p50s = { me: [], list: [], post: [] };
for (let m = 1; m <= MINUTES; m++) {
  minute = {};
  await sleep(60_000);
  const line = Object.entries(minute).map(([kind, l]) => {
    l.sort((a, b) => a - b);
    if (kind in p50s) p50s[kind].push(percentile(l, 50));
    return `${kind} ${percentile(l, 50).toFixed(2)}/${percentile(l, 90).toFixed(2)} (${l.length})`;
  });
  console.log(`minute ${m}: ${line.join(', ')}; failed ${JSON.stringify(failures)}; ${rows()}; RSS ${(rssKiB(server.pid) / 1024).toFixed(0)} MiB; ` +
    `load average ${loadAverage()}`);
  if (m % PROFILE_EVERY === 0 || m === MINUTES) {
    try {
      profile();
    } catch (e) {
      console.log(`  (no profile: ${e.message.split('\n')[0]})`);
    }
  }
}
running = false;
timers.forEach(clearInterval);
await waves;
listeners.close();
console.log(`\nminute ${MINUTES} p50 over minute ${FROM_MINUTE} p50 (target at most 1.2):`);
for (const [kind, l] of Object.entries(p50s)) {
  console.log(`  ${kind.padEnd(5)} ${l[FROM_MINUTE - 1].toFixed(2)} -> ${l[MINUTES - 1].toFixed(2)} ms, ratio ${(l[MINUTES - 1] / l[FROM_MINUTE - 1]).toFixed(2)}`);
}
await stopBench(db);
process.exit(0);

// Driven by tail.sh (bench_sql_run: a private cluster logging as JSON lines, on BENCH_PG_CPUS).
// Seeds a project of 50 members with a channel of 100,000 messages, starts kovra-server on
// BENCH_SERVER_CPUS, and runs the parts of BENCH_PARTS (default tail,length,bulk), each in
// alternated rounds (BENCH_ROUNDS, default 5), every round printed with its ratios and the
// machine's load average, then the medians:
//
// - tail: POST a message into the big channel from 16 wrk connections (BENCH_CLIENTS) for
//   BENCH_WRK_SECONDS (default 4), the statements of one POST through `pgbench -M prepared` for as
//   long on the server's processors, and GET the newest 50 from wrk. Per round: the POST's p99
//   over its own p50, over the SQL's p99, and its p50 over GET 50's p50.
// - length: one client (BENCH_LENGTH_CLIENTS) posting a message of 40 characters, of 4,000 and
//   of 4,000 visible characters each followed by U+FE0F; per round each long one's p50 over the
//   short one's, beside two floors: the text indexes' keys computed alone, and what a copy of the
//   table with one text index of each kind takes to store the long text.
// - bulk: BENCH_BULK (default 100,000) messages inserted in one statement into a copy of
//   "ChannelMessage" with all its indexes and into one without the text indexes, then the pending
//   lists of the text indexes merged; per round the time with them over the time without, and
//   beside it the time with one trigram index alone (a third copy) over the time without.
//
// BENCH_TRACE=1: during one more POST load, the first statement that runs longer than
// BENCH_TRACE_MS (default 150) gets a snapshot of the database's sessions (pg_stat_activity,
// twice 50 ms apart) and a stack dump of every thread of the server (gdb), summarised and kept in
// BENCH_TRACE_OUT (default: the work folder, removed at the end): the measured rounds are never paused.
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { captureStatements, pgbenchScript, psql, runPgbench, seedMessageChannelSql, sleep, token, uid } from '../lib/sql.mjs';
import { benchDatabase, keepAliveClient, startBenchServer, stopBench } from '../lib/http.mjs';
import { loadAverage } from '../lib/api.mjs';
import { CLIENT_CPUS, SERVER_CPUS } from '../lib/pinned.mjs';

const { BENCH_WORK } = process.env;
const PARTS = (process.env.BENCH_PARTS ?? 'tail,length,bulk').split(',');
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 5);
const SECONDS = Number(process.env.BENCH_WRK_SECONDS ?? 4);
const CLIENTS = Number(process.env.BENCH_CLIENTS ?? 16);
const LENGTH_CLIENTS = Number(process.env.BENCH_LENGTH_CLIENTS ?? 1);
const BULK = Number(process.env.BENCH_BULK ?? 100_000);
const MEMBERS = 50;
const MESSAGES = 100_000;

const db = await benchDatabase('bench_tail');
const { dbName, dbUrl, env, port } = db;
const ORG = uid(900001);
const PROJECT = uid(900002);
const CATEGORY = uid(900003);
const CHANNEL = uid(900005);
const KEYS = "ARRAY['channel.view','message.send','message.attach','message.react','message.forward','thread.reply']";
console.log(`seeding ${MEMBERS} members and ${MESSAGES.toLocaleString('en')} messages...`);
psql(dbUrl, seedMessageChannelSql({ members: MEMBERS, org: ORG, project: PROJECT, category: CATEGORY, channel: CHANNEL, keys: KEYS,
  messages: MESSAGES, start: "timestamp '2025-01-01'" }));
psql(dbUrl, 'VACUUM ANALYZE');

const { server } = await startBenchServer(env, port, { cpus: SERVER_CPUS });
const base = `http://127.0.0.1:${port}`;
console.log(`server and pgbench on processors ${SERVER_CPUS}, wrk on ${CLIENT_CPUS}, PostgreSQL on ` +
  `${process.env.BENCH_PG_CPUS ?? '0-3'}; load average ${loadAverage()}`);
const tokens = Array.from({ length: MEMBERS }, (_, i) => token(env.JWT_ACCESS_SECRET, uid(i + 1), `u${i + 1}`));
const postPath = `/organizations/${ORG}/projects/${PROJECT}/channels/${CHANNEL}/messages`;
const listPath = `${postPath}?limit=50`;

// wrk with `connections` connections on the load generator's processors; a POST sends
// {"content": <text> " " <n>} where `text` is a Lua expression. { p50, p99, requests } (ms).
function wrk(name, { method, path, connections = CLIENTS, seconds = SECONDS, text = '"wrk mesajı"' }) {
  const lua = join(BENCH_WORK, `${name}.lua`);
  writeFileSync(lua, `
local tokens = {${tokens.slice(0, 8).map((t) => `"${t}"`).join(',')}}
local n = 0
function setup(thread) n = n + 1; thread:set("token", tokens[n]) end
local text = ${text}
local seq = 0
function request()
  local headers = { ["Authorization"] = "Bearer " .. token }
  if "${method}" ~= "POST" then return wrk.format("GET", "${path}", headers) end
  seq = seq + 1
  headers["Content-Type"] = "application/json"
  return wrk.format("POST", "${path}", headers, '{"content":"' .. text .. ' ' .. seq .. '"}')
end
function done(summary, latency, requests)
  io.write(string.format("WRK %d %.3f %.3f\\n", summary.requests, latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
`);
  const threads = Math.min(connections, CLIENT_CPUS.split(',').length);
  const out = execFileSync('taskset', ['-c', CLIENT_CPUS, 'wrk', `-t${threads}`, `-c${connections}`, `-d${seconds}s`, '-s', lua, base],
    { encoding: 'utf8' });
  if (/Non-2xx/.test(out)) throw new Error(`wrk saw unexpected statuses:\n${out}`);
  const m = /WRK (\d+) ([\d.]+) ([\d.]+)/.exec(out);
  if (!m) throw new Error(`wrk: ${out}`);
  return { requests: Number(m[1]), p50: Number(m[2]), p99: Number(m[3]) };
}

// The rounds of `steps` (name -> () => result), in the given order in even rounds and reversed in
// odd ones; `report(k, results)` prints a round and returns its ratios { name: value }.
function rounds(steps, report) {
  const all = [];
  for (let k = 0; k < ROUNDS; k++) {
    const names = Object.keys(steps);
    if (k % 2 === 1) names.reverse();
    const r = {};
    for (const n of names) r[n] = steps[n]();
    all.push(report(k, r));
  }
  console.log('  medians of the rounds:');
  for (const key of Object.keys(all[0])) {
    const v = all.map((x) => x[key]);
    const s = [...v].sort((a, b) => a - b);
    console.log(`    ${key.padEnd(34)} ${s[Math.floor(s.length / 2)].toFixed(2)}  (rounds ${v.map((x) => x.toFixed(2)).join(' ')})`);
  }
}

const f2 = (x) => x.toFixed(2);
// The database's own time of each statement of one psql session, in ms (\timing); `setup` runs first, untimed.
const timedStatements = (statements, setup = []) => {
  const out = execFileSync('psql', [dbUrl, '-qAt', ...setup.flatMap((c) => ['-c', c]), '-c', '\\timing on',
    ...statements.flatMap((c) => ['-c', c])], { encoding: 'utf8' });
  return [...out.matchAll(/Time: ([\d.]+) ms/g)].map((m) => Number(m[1]));
};
// The three search indexes' keys of the texts `texts` (an SQL query of one column t) computed alone,
// as the indexes' expressions compute them, without writing a row or an index entry; in ms.
const keysOf = (texts) => timedStatements([`SELECT sum(cardinality(show_trgm(t)) +
    cardinality(show_trgm(t)) + cardinality(kovra_search_keys(t))) FROM (${texts}) s`])[0];
// The GIN indexes of `table` (those that `where` also admits).
const ginsOf = (table, where = '') => psql(dbUrl, `SELECT indexrelid::regclass FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid
    JOIN pg_am a ON a.oid = c.relam WHERE indrelid = '${table}'::regclass AND a.amname = 'gin' ${where}`).trim().split('\n');

if (PARTS.includes('tail')) {
  console.log(`\nPOST into the channel of ${MESSAGES.toLocaleString('en')} messages, ${CLIENTS} clients, ${SECONDS} s a load:`);
  const send = keepAliveClient(port, 1);
  const post = () => send('POST', postPath, `Bearer ${tokens[3]}`, JSON.stringify({ content: 'tek mesaj' }));
  for (let i = 0; i < 50; i++) await post();
  const statements = await captureStatements(dbName, post);
  const fresh = (sql, n) => n === '1' && /INSERT INTO "ChannelMessage"/.test(sql);
  const script = pgbenchScript(statements, 'post', fresh);
  // Each message of its own text, as from wrk ("wrk mesajı <n>"): texts alike would give the
  // indexes the same few keys and their merges far less to do.
  const k = statements.findIndex((st) => /INSERT INTO "ChannelMessage"/.test(st.sql));
  const sqlText = readFileSync(script.file, 'utf8');
  const varied = sqlText.replace(new RegExp(`:s${k}_2\\b`), "('wrk mesajı ' || (random() * 1000000)::int)");
  if (varied === sqlText) throw new Error(`no message text in the script:\n${sqlText}`);
  writeFileSync(script.file, varied);
  wrk('warm', { method: 'POST', path: postPath, seconds: 2 });
  rounds({
    sql: () => runPgbench(script, { name: 'post', url: dbUrl, clients: CLIENTS, seconds: SECONDS, cpus: SERVER_CPUS }),
    post: () => wrk('post', { method: 'POST', path: postPath }),
    get: () => wrk('get', { method: 'GET', path: listPath }),
  }, (k, { sql, post, get }) => {
    const ratios = { 'POST p99 / its p50': post.p99 / post.p50, 'POST p99 / SQL p99': post.p99 / sql.p99,
      'POST p50 / GET 50 p50': post.p50 / get.p50, 'POST p50 / SQL p50': post.p50 / sql.p50 };
    console.log(`  round ${k + 1}: POST p50 ${f2(post.p50)} p99 ${f2(post.p99)} ms (${post.requests}); SQL p50 ${f2(sql.p50)} ` +
      `p99 ${f2(sql.p99)} ms; GET 50 p50 ${f2(get.p50)} p99 ${f2(get.p99)} ms; ` +
      Object.entries(ratios).map(([n, v]) => `${n} ${f2(v)}`).join(', ') + `; load average ${loadAverage()}`);
    return ratios;
  });
}

if (PARTS.includes('length')) {
  // 40 characters; 4,000 of Turkish words; 4,000 letters each followed by U+FE0F. The " <n>" that
  // wrk appends keeps each within the limit of 4,000 visible characters.
  const texts = {
    short: '"kısa bir mesaj, kırk karakter kadar: ab"',
    long: 'string.rep("merhaba dünya ", 284) .. "merhaba"',
    selectors: 'string.rep("a\\239\\184\\143", 3990)',
  };
  // The floor: the three search indexes' keys of the 4,000 characters of words computed alone, a
  // text's share of 200 (each of its own number, as from wrk), without writing anything.
  const keysAlone = () => ({ ms: keysOf(`SELECT repeat('merhaba dünya ', 284) || 'merhaba ' || i t FROM generate_series(1, 200) i`) / 200 });
  // The least the database itself spends on the length: 200 single-row inserts of the 4,000
  // characters and 200 of the 40 into a copy of the table that keeps one text index of each kind
  // (the trigrams, and the characters and pairs that phrases without a trigram need), the least
  // that keeps every phrase's search on an index; the difference a row, added to the short post.
  psql(dbUrl, `CREATE TABLE length_two (LIKE "ChannelMessage" INCLUDING ALL)`);
  for (const name of ginsOf('length_two', `AND pg_get_indexdef(indexrelid) LIKE '%"channelId"%gin_trgm_ops%'`)) {
    psql(dbUrl, `DROP INDEX ${name}`);
  }
  const storedAlone = () => {
    const rows = (text) => `DO $$ BEGIN FOR i IN 1..200 LOOP INSERT INTO length_two (id, content, "channelId", "authorId", "createdAt")
      VALUES ('l' || i || '-' || md5(random()::text), ${text} || ' ' || i, '${CHANNEL}', '${uid(1)}', now()); END LOOP; END $$`;
    const [long, short] = timedStatements([rows(`repeat('merhaba dünya ', 284) || 'merhaba'`),
      rows(`'kısa bir mesaj, kırk karakter kadar: ab'`)], ['TRUNCATE length_two']).map((ms) => ms / 200);
    return { long, short };
  };
  console.log(`\nPOST by length, ${LENGTH_CLIENTS} client(s), ${SECONDS} s a load:`);
  rounds({ ...Object.fromEntries(Object.entries(texts).map(([n, text]) =>
    [n, () => wrk(`len-${n}`, { method: 'POST', path: postPath, connections: LENGTH_CLIENTS, text })])), keys: keysAlone,
  stored: storedAlone },
  (k, { short, long, selectors, keys, stored }) => {
    const ratios = { '4,000 chars p50 / 40 chars p50': long.p50 / short.p50, '4,000 + U+FE0F p50 / 40 chars p50': selectors.p50 / short.p50,
      'floor: (40 chars + 4,000 keys alone) / 40 chars': (short.p50 + keys.ms) / short.p50,
      'floor of one index of each kind: (40 chars + stored 4,000 - stored 40) / 40 chars': (short.p50 + stored.long - stored.short) / short.p50 };
    console.log(`  round ${k + 1}: p50 40 chars ${f2(short.p50)}, 4,000 ${f2(long.p50)}, 4,000 + U+FE0F ${f2(selectors.p50)} ms, ` +
      `the keys of 4,000 alone ${f2(keys.ms)} ms; one index of each kind stores 4,000 in ${f2(stored.long)} ms, 40 in ${f2(stored.short)} ms; ` +
      Object.entries(ratios).map(([n, v]) => `${n} ${f2(v)}`).join(', ') + `; load average ${loadAverage()}`);
    return ratios;
  });
}

if (PARTS.includes('bulk')) {
  // Two copies of the table: one with every index of "ChannelMessage", one without its GIN indexes.
  psql(dbUrl, `CREATE TABLE bulk_with (LIKE "ChannelMessage" INCLUDING ALL)`, `CREATE TABLE bulk_without (LIKE "ChannelMessage" INCLUDING ALL)`);
  for (const name of ginsOf('bulk_without')) psql(dbUrl, `DROP INDEX ${name}`);
  const gins = ginsOf('bulk_with');
  // The lightest index that serves a search: one trigram index of the text (pg_trgm, in C), on a
  // third copy without the others.
  psql(dbUrl, `CREATE TABLE bulk_trigrams (LIKE bulk_without INCLUDING ALL)`,
    `CREATE INDEX bulk_trigrams_content_idx ON bulk_trigrams USING gin (content gin_trgm_ops)`);
  const trigramGins = ginsOf('bulk_trigrams');
  const insert = (table) => `INSERT INTO ${table} (id, content, "channelId", "authorId", "createdAt")
    SELECT 'b' || i, 'toplu mesaj ' || i || ' biraz daha uzun bir metin ile', '${CHANNEL}', '${uid(1)}',
           timestamp '2025-06-01' + i * interval '1 second' FROM generate_series(1, ${BULK}) i`;
  const timed = (table, merged = []) => {
    psql(dbUrl, `TRUNCATE ${table}`);
    const ms = timedStatements([insert(table), ...merged.map((g) => `SELECT gin_clean_pending_list('${g}')`)]);
    return { insert: ms[0], all: ms.reduce((a, b) => a + b, 0) };
  };
  // The floor: the keys of the three indexes computed alone.
  const keysAlone = () => keysOf(`SELECT 'toplu mesaj ' || i || ' biraz daha uzun bir metin ile' t FROM generate_series(1, ${BULK}) i`);
  console.log(`\nbulk insert of ${BULK.toLocaleString('en')} messages in one statement (GIN: ${gins.join(', ')}):`);
  rounds({ with: () => timed('bulk_with', gins), without: () => timed('bulk_without'),
    trigrams: () => timed('bulk_trigrams', trigramGins), keys: keysAlone }, (k, r) => {
    const ratios = { 'insert with / without': r.with.insert / r.without.insert, 'insert and merge with / without': r.with.all / r.without.all,
      'floor: (without + keys alone) / without': (r.without.insert + r.keys) / r.without.insert,
      'one trigram index: insert and merge / without': r.trigrams.all / r.without.all };
    console.log(`  round ${k + 1}: with the text indexes ${f2(r.with.insert)} ms (${f2(r.with.all)} with the merges), without ` +
      `${f2(r.without.insert)} ms, with one trigram index alone ${f2(r.trigrams.all)} ms with its merge, the indexes' keys alone ${f2(r.keys)} ms; ` +
      Object.entries(ratios).map(([n, v]) => `${n} ${f2(v)}`).join(', ') + `; load average ${loadAverage()}`);
    return ratios;
  });
}

if (process.env.BENCH_TRACE === '1') {
  const limit = Number(process.env.BENCH_TRACE_MS ?? 150);
  const out = process.env.BENCH_TRACE_OUT ?? join(BENCH_WORK, 'trace');
  const activity = `SELECT pid, state, coalesce(wait_event_type || ':' || wait_event, '-') AS wait,
      round(extract(epoch FROM now() - query_start) * 1000) AS ms, left(regexp_replace(query, '\\s+', ' ', 'g'), 70) AS query
    FROM pg_stat_activity WHERE datname = '${dbName}' AND pid <> pg_backend_pid() ORDER BY ms DESC`;
  const watcher = spawn('taskset', ['-c', CLIENT_CPUS, 'bash', '-c', `
    for i in $(seq 2000); do
      if [ "$(psql '${dbUrl}' -Atc "SELECT count(*) FROM pg_stat_activity WHERE datname = '${dbName}' AND state = 'active'
            AND query LIKE 'WITH ch AS%' AND now() - query_start > interval '${limit} ms'")" != 0 ]; then
        psql '${dbUrl}' -c "${activity}" > ${out}.activity
        gdb -p ${server.pid} -batch -ex 'thread apply all bt 12' > ${out}.threads 2>&1
        sleep 0.05; psql '${dbUrl}' -c "${activity}" >> ${out}.activity
        exit 0
      fi
      sleep 0.01
    done`], { stdio: 'ignore' });
  const done = new Promise((r) => watcher.on('exit', r));
  wrk('trace', { method: 'POST', path: postPath, seconds: 20 });
  watcher.kill();
  await done;
  try {
    console.log(`\nsessions of the database during a statement over ${limit} ms:\n${readFileSync(`${out}.activity`, 'utf8')}`);
    // Threads grouped by the first frames of their stacks that are ours or libpq's.
    const stacks = readFileSync(`${out}.threads`, 'utf8').split(/\nThread /).slice(1).map((t) =>
      t.split('\n').filter((l) => /^#\d/.test(l)).map((l) => l.replace(/^#\d+\s+(0x\w+ in )?/, '').replace(/ \(.*$/, '')).slice(0, 6).join(' < '));
    const groups = {};
    for (const s of stacks) groups[s] = (groups[s] ?? 0) + 1;
    console.log(`server threads (${stacks.length}) by stack:`);
    for (const [s, n] of Object.entries(groups).sort((a, b) => b[1] - a[1])) console.log(`  ${String(n).padStart(3)}  ${s}`);
    console.log(`whole dump: ${out}.threads`);
  } catch {
    console.log(`\nno statement ran longer than ${limit} ms during the trace load`);
  }
}

await stopBench(db);
process.exit(0);

// What the SQL-side benchmarks share: psql, free ports, tokens, the server's CPU time, the
// statement capture from PostgreSQL's JSON log and the pgbench rounds that time those statements
// alone. The environment comes from bench_sql_cluster (bench/lib/bench.sh): BENCH_PG_URL,
// BENCH_PG_LOG, BENCH_WORK and PGBENCH.
import { execFileSync } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { closeSync, mkdtempSync, openSync, readFileSync, readSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Each statement its own -c, so that ALTER SYSTEM runs outside a transaction block.
export const psql = (url, ...statements) =>
  execFileSync('psql', [url, '-v', 'ON_ERROR_STOP=1', '-qAt', ...statements.flatMap((s) => ['-c', s])], { encoding: 'utf8' });

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// An HS256 access token as the server signs it.
export function token(secret, sub, username) {
  const b = (s) => Buffer.from(s).toString('base64url');
  const iat = Math.floor(Date.now() / 1000);
  const h = b(JSON.stringify({ typ: 'JWT', alg: 'HS256' }));
  const p = b(JSON.stringify({ sub, username, iat, exp: iat + 3600 }));
  return `${h}.${p}.${createHmac('sha256', secret).update(`${h}.${p}`).digest('base64url')}`;
}

export const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
export const uid = (i) => `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;

// Seed statements shared by the benches' fixtures, to be placed in one psql script.
// Users uid(1)..uid(count): "u<i>", "u<i>@bench.test", display name "Kullanıcı <i>".
export const seedUsersSql = (count) => `
  INSERT INTO "User" (id, email, username, "displayName", "passwordHash", "updatedAt")
    SELECT format('00000000-0000-4000-8000-%s', lpad(i::text, 12, '0')), 'u' || i || '@bench.test', 'u' || i,
           'Kullanıcı ' || i, 'x', now() FROM generate_series(1, ${count}) i;`;
// The organization "Bench" with every user a member and `owner` its owner.
export const seedOrganizationSql = (org, owner) => `
  INSERT INTO "Organization" (id, name, slug, "updatedAt") VALUES ('${org}', 'Bench', 'bench', now());
  INSERT INTO "OrganizationMember" ("organizationId", "userId", role)
    SELECT '${org}', id, (CASE WHEN id = '${owner}' THEN 'OWNER' ELSE 'MEMBER' END)::"OrganizationRole" FROM "User";`;
// The project "Bench" of the organization, owned by `owner`.
export const seedProjectSql = (project, org, owner) => `
  INSERT INTO "Project" (id, name, "ownerId", "updatedAt", "organizationId", slug)
    VALUES ('${project}', 'Bench', '${owner}', now(), '${org}', 'bench');`;

// Users uid(1)..uid(members) in the organization `org` (owned by uid(1)) and its project `project`,
// members with the channel keys `keys` (an SQL text[]), a category and the text channel `channel`
// holding `messages` messages "arşiv mesajı <i> biraz daha uzun bir metin ile" by the members in
// turn, one a second from the time `start` (SQL).
export const seedMessageChannelSql = ({ members, org, project, category, channel, keys, messages, start }) =>
  `${seedUsersSql(members)}${seedOrganizationSql(org, uid(1))}${seedProjectSql(project, org, uid(1))}
  INSERT INTO "ProjectMember" ("projectId", "userId", role, permissions) SELECT '${project}', id, 'MEMBER', ${keys} FROM "User";
  INSERT INTO "ChannelCategory" (id, name, position, "projectId") VALUES ('${category}', 'GENEL', 0, '${project}');
  INSERT INTO "ProjectChannel" (id, name, type, position, "categoryId") VALUES ('${channel}', 'arsiv', 'TEXT', 0, '${category}');
  INSERT INTO "ChannelMessage" (id, content, "channelId", "authorId", "createdAt")
    SELECT 'm' || i, 'arşiv mesajı ' || i || ' biraz daha uzun bir metin ile', '${channel}',
           format('00000000-0000-4000-8000-%s', lpad((1 + i % ${members})::text, 12, '0')), ${start} + i * interval '1 second'
    FROM generate_series(1, ${messages}) i;`;

// One user owning an organization and a project in it, with the owner a member of the project:
// the fixture of the release benchmarks.
export function seedOwnedProject(url) {
  const owner = uid(1);
  const org = uid(900001);
  const project = uid(900002);
  psql(url, seedUsersSql(1), seedOrganizationSql(org, owner), seedProjectSql(project, org, owner),
    `INSERT INTO "ProjectMember" ("projectId", "userId", role) VALUES ('${project}', '${owner}', 'OWNER');`);
  return { owner, org, project };
}

// CPU time a process has used, in ms (user + system).
export function cpuMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
}

// CPU time all of a process's threads have used so far, in ms with the scheduler's nanoseconds
// (/proc/<pid>/task/<tid>/schedstat), for figures too small for the clock ticks of cpuMs.
export function threadCpuMs(pid) {
  let ns = 0;
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
    } catch {
      // the thread ended meanwhile
    }
  }
  return ns / 1e6;
}

// Voluntary context switches of all of a process's threads so far: each time one of them went to
// sleep for want of work (a hand-over to a sleeping thread wakes one of these), whatever the
// machine's load; forced switches, which follow the load, are not counted.
export function contextSwitches(pid) {
  let n = 0;
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      for (const m of status.matchAll(/^voluntary_ctxt_switches:\s+(\d+)$/gm)) n += Number(m[1]);
    } catch {
      // the thread ended meanwhile
    }
  }
  return n;
}

// Committed and rolled-back transactions of a database so far (counters flush after a second of rest).
export const xactCount = (url, dbName) =>
  Number(psql(url, `SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = '${dbName}'`).trim());

function logSize(log) {
  try {
    return statSync(log).size;
  } catch {
    return 0;
  }
}

function readLogFrom(log, offset) {
  const size = logSize(log);
  const fd = openSync(log, 'r');
  const buf = Buffer.alloc(size - offset);
  readSync(fd, buf, 0, buf.length, offset);
  closeSync(fd);
  return buf.toString('utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// "$1 = 'a', $2 = NULL" -> { 1: "a", 2: null }
export function parseParameters(detail) {
  const out = {};
  const text = detail.replace(/^parameters: /i, '');
  let i = 0;
  while (i < text.length) {
    const m = /^\$(\d+) = /.exec(text.slice(i));
    if (!m) break;
    i += m[0].length;
    if (text.startsWith('NULL', i)) {
      out[m[1]] = null;
      i += 4;
    } else {
      let v = '';
      i++; // opening quote
      for (;;) {
        if (text[i] === "'" && text[i + 1] === "'") {
          v += "'";
          i += 2;
        } else if (text[i] === "'") {
          i++;
          break;
        } else {
          v += text[i++];
        }
      }
      out[m[1]] = v;
    }
    if (text.startsWith(', ', i)) i += 2;
  }
  return out;
}

// The statements that `run` makes the server send to database `dbName`, in order, with their
// parameters: { sql, params }. The server's background merge of the search indexes' pending lists
// (once a second, on one of its pooled sessions) belongs to no request and is left out.
export async function captureStatements(dbName, run) {
  const { BENCH_PG_URL, BENCH_PG_LOG } = process.env;
  psql(BENCH_PG_URL, `ALTER SYSTEM SET log_statement = 'all'`, 'SELECT pg_reload_conf()');
  await sleep(300);
  const offset = logSize(BENCH_PG_LOG);
  await run();
  await sleep(500);
  psql(BENCH_PG_URL, 'ALTER SYSTEM RESET log_statement', 'SELECT pg_reload_conf()');
  await sleep(300);
  return readLogFrom(BENCH_PG_LOG, offset)
    .filter((e) => e.dbname === dbName && /^(execute [^:]*|statement): /.test(e.message ?? '') &&
      !e.message.includes('gin_clean_pending_list('))
    .map((e) => ({ sql: e.message.replace(/^(execute [^:]*|statement): /, ''), params: e.detail ? parseParameters(e.detail) : {} }));
}

// A colon in a literal is no variable of pgbench.
const splitColons = (text) => text.replace(/(?<!:):([A-Za-z_])/g, "' || ':' || '$1");

// A pgbench script of the statements: parameters become variables (sent as parameters in prepared
// mode), NULLs and empty texts stay literals. `fresh(sql, n)` says which parameters get a new UUID on every run
// (the ids of inserted rows). A value longer than `inlineOver` characters, too long for the
// command line, is written into the script as a literal instead.
export function pgbenchScript(statements, name, fresh = () => false, { inlineOver = 100_000 } = {}) {
  const defines = [];
  const lines = statements.map((st, k) => {
    let sql = splitColons(st.sql);
    const original = sql;
    sql = sql.replace(/\$(\d+)/g, (_, n) => {
      if (fresh(original, n)) return 'gen_random_uuid()::text';
      const v = st.params[n];
      if (v === null || v === undefined) return 'NULL';
      if (v === '') return "''"; // pgbench -D takes no empty value
      if (v.length > inlineOver) return `('${splitColons(v.replaceAll("'", "''"))}')`;
      // A parameter used twice in one statement is defined once.
      const name = `s${k}_${n}`;
      if (!defines.includes(`${name}=${v}`)) defines.push('-D', `${name}=${v}`);
      return `:${name}`;
    });
    return sql.trim() + ';';
  });
  const file = join(process.env.BENCH_WORK, `${name}.sql`);
  writeFileSync(file, lines.join('\n') + '\n');
  return { file, defines };
}

// Runs the script through pgbench in prepared mode: `clients` clients, `requests` transactions
// in all (or, with `seconds`, for that long), against `url`. Returns the p50 and p99 of the
// transactions in ms. With `cpus` (a taskset list) pgbench runs on those processors, one thread
// each: the processors of the server whose statements it stands in for. Its sessions take the
// settings that the server's pool gives each of its connections (no just-in-time compilation, no
// parallel workers), so that both run the same statements under the same planner
// (BENCH_PGBENCH_OPTIONS, if set, replaces them).
export const SERVER_SESSION_OPTIONS = process.env.BENCH_PGBENCH_OPTIONS ?? '-c jit=off -c max_parallel_workers_per_gather=0';
export function runPgbench(script, { name, url, clients, requests, seconds, cpus }) {
  const dir = mkdtempSync(join(process.env.BENCH_WORK, `pgb-${name}-`));
  const perClient = Math.ceil(requests / clients);
  const threads = Math.min(clients, cpus ? cpus.split(',').length : 4);
  const args = ['-n', '-M', 'prepared', '-c', String(clients), '-j', String(threads),
    ...(seconds ? ['-T', String(seconds)] : ['-t', String(perClient)]),
    '-l', '--log-prefix', join(dir, 'log'), '-f', script.file, ...script.defines, url];
  try {
    execFileSync(cpus ? 'taskset' : process.env.PGBENCH, cpus ? ['-c', cpus, process.env.PGBENCH, ...args] : args,
      { stdio: ['ignore', 'pipe', 'pipe'], cwd: dir, encoding: 'utf8', env: { ...process.env, PGOPTIONS: SERVER_SESSION_OPTIONS } });
  } catch (e) {
    console.error(readFileSync(script.file, 'utf8'), script.defines, String(e.stderr).slice(0, 2000));
    throw new Error('pgbench failed');
  }
  const latencies = [];
  for (const f of readdirSync(dir)) {
    for (const line of readFileSync(join(dir, f), 'utf8').split('\n')) {
      const parts = line.split(' ');
      if (parts.length >= 3) latencies.push(Number(parts[2]) / 1000);
    }
  }
  latencies.sort((a, b) => a - b);
  return { p50: percentile(latencies, 50), p99: percentile(latencies, 99) };
}

// Alternating rounds of pgbench and the server's load, so that a change in the machine's load
// between the two does not decide the ratio; the median round by p50 ratio is returned with the
// ratios of all rounds. With `flip` every second round runs the server first; `onRound(k, round)`
// sees each round as it ends.
export function alternatingRounds(rounds, bare, server, { flip = false, onRound = () => {} } = {}) {
  const all = [];
  for (let k = 0; k < rounds; k++) {
    let b, s;
    if (flip && k % 2 === 1) {
      s = server();
      b = bare();
    } else {
      b = bare();
      s = server();
    }
    all.push({ bare: b, server: s, ratio: s.p50 / b.p50 });
    onRound(k, all.at(-1));
  }
  return medianRound(all);
}

// The same with a server load that runs asynchronously (a client of this process).
export async function alternatingRoundsAsync(rounds, bare, server) {
  const all = [];
  for (let k = 0; k < rounds; k++) {
    const b = bare();
    const s = await server();
    all.push({ bare: b, server: s, ratio: s.p50 / b.p50 });
  }
  return medianRound(all);
}

function medianRound(all) {
  const sorted = [...all].sort((a, b) => a.ratio - b.ratio);
  return { ...sorted[Math.floor(all.length / 2)], ratios: all.map((r) => r.ratio) };
}

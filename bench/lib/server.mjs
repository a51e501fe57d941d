// A kovra-server of a benchmark: a fresh database on the cluster of `adminUrl`, migrated, and the
// server (KOVRA_SERVER_BIN) serving it on a free loopback port with secrets of its own.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { appendFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { cpuMs as processCpuMs, freePort, psql, sleep } from './sql.mjs';

// Resolves once /health answers: { dbName, dbUrl, base, port, pid, env, sql(text), another(bin),
// stop() }.
// `prepare(dbUrl)` runs between the migration and the start (seeding, say).
export async function startBenchServer(adminUrl, prefix, prepare = () => {}) {
  const dbName = `${prefix}_${randomBytes(4).toString('hex')}`;
  psql(adminUrl, `CREATE DATABASE ${dbName}`);
  const dbUrl = adminUrl.replace(/\/[^/]*$/, `/${dbName}`);
  const port = await freePort();
  const data = mkdtempSync(join(process.env.BENCH_WORK ?? tmpdir(), 'data-'));
  const env = {
    PATH: process.env.PATH,
    DATABASE_URL: dbUrl,
    JWT_ACCESS_SECRET: 'bench-access-' + randomBytes(8).toString('hex'),
    JWT_REFRESH_SECRET: 'bench-refresh-' + randomBytes(8).toString('hex'),
    HOST: '127.0.0.1',
    PORT: String(port),
    KOVRA_SERVER_DATA_DIR: data,
    KOVRA_UPLOAD_DIR: join(data, 'uploads'),
    KOVRA_RELEASE_DIR: join(data, 'releases'),
    KOVRA_UPDATE_DIR: join(data, 'updates'),
  };
  execFileSync(process.env.KOVRA_SERVER_BIN, ['migrate'], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  await prepare(dbUrl);

  const first = await serve(process.env.KOVRA_SERVER_BIN, { ...env, DATABASE_URL: `${dbUrl}?application_name=first` }, 'first');
  return {
    dbName,
    dbUrl,
    ...first,
    env,
    sql: (text) => psql(dbUrl, text),
    // Another server program (a baseline build, say) on the same database: { base, port, pid, kill,
    // cpuMs }. Its database sessions carry the application name "another".
    async another(bin) {
      const port = await freePort();
      return serve(bin, { ...env, PORT: String(port), DATABASE_URL: `${dbUrl}?application_name=another` }, 'another');
    },
    async stop() {
      for (const s of servers) s.kill();
      await sleep(200);
      psql(adminUrl, `DROP DATABASE ${dbName} WITH (FORCE)`);
    },
  };
}

const servers = [];

// The allocator's variables (MALLOC_*) of the environment, passed on to the servers, so that a run
// can compare allocator settings.
const serverExtraEnv = () => Object.fromEntries(Object.entries(process.env).filter(([k]) => k.startsWith('MALLOC_')));

// Starts `bin` with `env` and resolves once /health answers. With BENCH_SERVER_LOG set, the
// server's output is appended to that file. `cpuMs()` of the result is the processor time used so
// far by the server and by its database sessions (those of the application name `app`).
async function serve(bin, env, app) {
  const logs = [];
  const server = spawn(bin, [], { env: { ...env, ...serverExtraEnv() }, stdio: ['ignore', 'pipe', 'pipe'] });
  process.on('exit', () => server.kill('SIGKILL'));
  const keep = (d) => {
    logs.push(String(d));
    if (process.env.BENCH_SERVER_LOG) appendFileSync(process.env.BENCH_SERVER_LOG, d);
  };
  server.stdout.on('data', keep);
  server.stderr.on('data', keep);
  const base = `http://127.0.0.1:${env.PORT}`;
  for (let i = 0; ; i++) {
    try {
      await fetch(`${base}/health`);
      break;
    } catch {
      if (i > 400) throw new Error('server did not start:\n' + logs.join(''));
      await sleep(50);
    }
  }
  const adminUrl = env.DATABASE_URL.replace(/\?.*$/, '');
  // The pool keeps its sessions open, so differences of two readings are the work done between them.
  const cpuMs = () => {
    let total = processCpuMs(server.pid);
    for (const pid of psql(adminUrl, `SELECT pid FROM pg_stat_activity WHERE application_name = '${app}'`).split('\n')) {
      try {
        if (pid) total += processCpuMs(Number(pid));
      } catch {} // a session that has just ended
    }
    return total;
  };
  const out = { base, port: Number(env.PORT), pid: server.pid, logs, kill: () => server.kill('SIGKILL'), cpuMs };
  servers.push(out);
  return out;
}

// The server side of the benchmarks: a fresh migrated database with the server's environment,
// servers started on it, a node:http client with one kept-alive connection per concurrent client,
// and a closed-loop load of a number of requests over those clients.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { appendFileSync, mkdtempSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { cpuMs as processCpuMs, freePort, percentile, psql, sleep } from './sql.mjs';

// A new database "<prefix>_<random>" on BENCH_PG_URL with the schema applied by the server's
// migrate command; { dbName, dbUrl, env, port } where env is the server's environment (its data
// folders in BENCH_WORK) and port a free one for it. `bin` (default KOVRA_SERVER_BIN) migrates.
export async function benchDatabase(prefix, { bin = process.env.KOVRA_SERVER_BIN } = {}) {
  const { BENCH_PG_URL, BENCH_WORK } = process.env;
  const dbName = `${prefix}_${randomBytes(4).toString('hex')}`;
  psql(BENCH_PG_URL, `CREATE DATABASE ${dbName}`);
  const dbUrl = BENCH_PG_URL.replace(/\/[^/]*$/, `/${dbName}`);
  const port = await freePort();
  const data = mkdtempSync(join(BENCH_WORK ?? tmpdir(), 'data-'));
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
  execFileSync(bin, ['migrate'], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  return { dbName, dbUrl, env, port };
}

const started = [];

// The allocator's variables (MALLOC_*) of the environment, passed on to the servers, so that a run
// can compare allocator settings.
const allocatorEnv = () => Object.fromEntries(Object.entries(process.env).filter(([k]) => k.startsWith('MALLOC_')));

// Starts `bin` (default KOVRA_SERVER_BIN) with `env` on `port` and waits until it answers /health;
// { server, logs, base, port, pid, cpuMs() }. The server is killed when this process exits, also on
// SIGTERM; with BENCH_SERVER_LOG set, its output is appended to that file. With `app`, its
// database sessions carry that application name and cpuMs() counts their processor time with the
// server's (the pool keeps its sessions open, so the difference of two readings is the work done
// between them); without, the server's alone. With `cpus` (a taskset list such as "4,5") the
// server runs on those processors from its start, so that it sizes its thread pools for them.
export async function startBenchServer(env, port, { bin = process.env.KOVRA_SERVER_BIN, app, cpus } = {}) {
  const logs = [];
  const databaseUrl = app ? `${env.DATABASE_URL}?application_name=${app}` : env.DATABASE_URL;
  const [command, args] = cpus ? ['taskset', ['-c', cpus, bin]] : [bin, []];
  const server = spawn(command, args, {
    env: { ...env, PORT: String(port), DATABASE_URL: databaseUrl, ...allocatorEnv() },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  process.on('exit', () => server.kill('SIGKILL'));
  process.once('SIGTERM', () => process.exit(143));
  const keep = (d) => {
    logs.push(String(d));
    if (process.env.BENCH_SERVER_LOG) appendFileSync(process.env.BENCH_SERVER_LOG, d);
  };
  server.stdout.on('data', keep);
  server.stderr.on('data', keep);
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    try {
      await fetch(`${base}/health`);
      break;
    } catch {
      if (i > 400) throw new Error('server did not start:\n' + logs.join(''));
      await sleep(50);
    }
  }
  const cpuMs = () => {
    let total = processCpuMs(server.pid);
    if (!app) return total;
    for (const pid of psql(env.DATABASE_URL, `SELECT pid FROM pg_stat_activity WHERE application_name = '${app}'`).split('\n')) {
      try {
        if (pid) total += processCpuMs(Number(pid));
      } catch {} // a session that has just ended
    }
    return total;
  };
  started.push(server);
  return { server, logs, base, port, pid: server.pid, cpuMs };
}

// Kills the servers started by startBenchServer and drops the database of benchDatabase.
export async function stopBench(db) {
  for (const s of started) s.kill('SIGKILL');
  await sleep(200);
  psql(process.env.BENCH_PG_URL, `DROP DATABASE ${db.dbName} WITH (FORCE)`);
}

// send(method, path, authorization, body) -> the status, once the answer has been read. A kept
// connection that the server closed while it was idle (between rounds longer than its keep-alive
// wait, when every kept connection may be gone) is replaced, once per kept connection.
export function keepAliveClient(port, clients) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: clients });
  const send = (method, path, authorization, body, retries = clients) =>
    new Promise((resolve, reject) => {
      const headers = { authorization };
      if (body !== undefined) {
        headers['content-type'] = 'application/json';
        headers['content-length'] = Buffer.byteLength(body);
      }
      const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent }, (res) => {
        res.on('data', () => {});
        res.on('end', () => resolve(res.statusCode));
      });
      req.on('error', (e) => {
        if (retries > 0 && req.reusedSocket && ['ECONNRESET', 'EPIPE'].includes(e.code)) {
          resolve(send(method, path, authorization, body, retries - 1));
        } else {
          reject(e);
        }
      });
      req.end(body);
    });
  return (method, path, authorization, body) => send(method, path, authorization, body);
}

// `total` requests from `clients` loops, each awaiting once(client) before its next; p50 and p99
// in ms and the requests per second.
export async function closedLoop(total, clients, once) {
  const latencies = [];
  let next = 0;
  const worker = async (client) => {
    while (next < total) {
      next++;
      const t0 = process.hrtime.bigint();
      await once(client);
      latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
  };
  const t0 = Date.now();
  await Promise.all(Array.from({ length: clients }, (_, c) => worker(c)));
  const seconds = (Date.now() - t0) / 1000;
  latencies.sort((a, b) => a - b);
  return { p50: percentile(latencies, 50), p99: percentile(latencies, 99), rps: total / seconds };
}

// Connects one socket.io client per token to the server at `base`, in a child process of its own
// (listeners.mjs) so that their event handling does not slow the clients that measure; it counts
// the `event`s they receive. Resolves once all have tried, with { connected, reply(msg), kill() }:
// reply sends a message ("count") and waits for the answer.
export async function connectListeners(base, tokens, event = 'message:created') {
  const file = join(process.env.BENCH_WORK, `tokens-${randomBytes(4).toString('hex')}.json`);
  writeFileSync(file, JSON.stringify(tokens));
  const child = spawn(process.execPath, [new URL('./listeners.mjs', import.meta.url).pathname], {
    env: { ...process.env, BENCH_BASE: base, BENCH_TOKENS_FILE: file, BENCH_EVENT: event },
    stdio: ['ignore', 'pipe', 'inherit', 'ipc'],
  });
  process.on('exit', () => child.kill('SIGKILL'));
  const reply = (msg) =>
    new Promise((resolve) => {
      child.once('message', resolve);
      if (msg) child.send(msg);
    });
  const { connected } = await reply();
  return { connected, reply, kill: () => child.kill('SIGKILL') };
}

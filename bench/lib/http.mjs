// The server side of the SQL benchmarks: a fresh migrated database with the server's environment,
// the server started on it, a node:http client with one kept-alive connection per concurrent
// client, and a closed-loop load of a number of requests over those clients.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { freePort, percentile, psql, sleep } from './sql.mjs';

// A new database "<prefix>_<random>" on BENCH_PG_URL with the schema applied by the server's
// migrate command; { dbName, dbUrl, env, port } where env is the server's environment.
export async function benchDatabase(prefix) {
  const { KOVRA_SERVER_BIN, BENCH_PG_URL, BENCH_WORK } = process.env;
  const dbName = `${prefix}_${randomBytes(4).toString('hex')}`;
  psql(BENCH_PG_URL, `CREATE DATABASE ${dbName}`);
  const dbUrl = BENCH_PG_URL.replace(/\/[^/]*$/, `/${dbName}`);
  const port = await freePort();
  const env = {
    PATH: process.env.PATH,
    DATABASE_URL: dbUrl,
    JWT_ACCESS_SECRET: 'bench-access-' + randomBytes(8).toString('hex'),
    JWT_REFRESH_SECRET: 'bench-refresh-' + randomBytes(8).toString('hex'),
    HOST: '127.0.0.1',
    PORT: String(port),
    KOVRA_SERVER_DATA_DIR: mkdtempSync(join(BENCH_WORK, 'data-')),
  };
  execFileSync(KOVRA_SERVER_BIN, ['migrate'], { env, stdio: 'inherit' });
  return { dbName, dbUrl, env, port };
}

// Starts KOVRA_SERVER_BIN with `env` and waits until it answers /health; { server, logs, base }.
// The server is killed when this process exits, also on SIGTERM.
export async function startBenchServer(env, port) {
  const logs = [];
  const server = spawn(process.env.KOVRA_SERVER_BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  process.on('exit', () => server.kill('SIGKILL'));
  process.once('SIGTERM', () => process.exit(143));
  server.stdout.on('data', (d) => logs.push(String(d)));
  server.stderr.on('data', (d) => logs.push(String(d)));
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
  return { server, logs, base };
}

// send(method, path, authorization, body) -> the status, once the answer has been read. A kept
// connection that the server closed while it was idle (between rounds) is replaced once.
export function keepAliveClient(port, clients) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: clients });
  const send = (method, path, authorization, body, retry = true) =>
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
        if (retry && req.reusedSocket && ['ECONNRESET', 'EPIPE'].includes(e.code)) {
          resolve(send(method, path, authorization, body, false));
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
    env: { ...process.env, BENCH_BASE: base, BENCH_TOKENS_FILE: file, BENCH_COUNT_EVENT: event },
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

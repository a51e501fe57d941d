// Starts a real kovra-server against a fresh database and talks to it like a client does.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import { randomBytes } from 'node:crypto';

export const SERVER_BIN = process.env.KOVRA_SERVER_BIN;
export const PG_URL = process.env.KOVRA_TEST_PG_URL;

// What every server process inherits besides the variables a test sets: the search path and the
// sanitizer settings of `scripts/test --sanitize` (where their reports go).
export const BASE_ENV = Object.fromEntries(
  ['PATH', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS'].filter((k) => process.env[k] !== undefined).map((k) => [k, process.env[k]]),
);

if (!SERVER_BIN) throw new Error('KOVRA_SERVER_BIN is not set');
if (!PG_URL) throw new Error('KOVRA_TEST_PG_URL is not set');

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

export function psql(sql, url = PG_URL) {
  return execFileSync('psql', [url, '-v', 'ON_ERROR_STOP=1', '-At', '-c', sql], { encoding: 'utf8' });
}

export function databaseUrl(name) {
  const u = new URL(PG_URL);
  u.pathname = '/' + name;
  return u.toString();
}

// A new empty database; returns its URL and a drop function.
export function createDatabase(prefix = 'api') {
  const name = `${prefix}_${randomBytes(6).toString('hex')}`;
  psql(`CREATE DATABASE "${name}"`);
  return {
    name,
    url: databaseUrl(name),
    drop() {
      try {
        psql(`DROP DATABASE IF EXISTS "${name}" WITH (FORCE)`);
      } catch {}
    },
  };
}

export function run(args, env = {}, options = {}) {
  return new Promise((resolve) => {
    const child = spawn(SERVER_BIN, args, { env: { ...BASE_ENV, ...env }, ...options });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('exit', (code) => resolve({ code, stdout, stderr }));
  });
}

async function waitForHttp(port, child, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}`);
    try {
      await fetch(`http://127.0.0.1:${port}/`);
      return;
    } catch {
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  throw new Error('server did not start');
}

// Waits until `output()` holds `what` (a string or a regular expression) and returns the output; a
// line logged while a request is answered may reach the pipe after the answer. Fails after 60 s.
async function logged(output, what, ms = 60000) {
  const deadline = Date.now() + ms;
  const holds = () => (typeof what === 'string' ? output().includes(what) : what.test(output()));
  while (!holds()) {
    if (Date.now() > deadline) throw new Error(`not logged within ${ms} ms: ${what}\n${output()}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  return output();
}

// Starts a server on a fresh, migrated database. Options: env (extra variables; undefined removes
// one), migrate (default true), cwd (the server's working folder; by default the test's), ini (the
// settings file, written into the data folder before the start; a function is given the server's
// port), files ({ name: content } written there too).
// `launcher`: a command (array) that starts the server as its last argument, e.g. taskset.
export async function startServer({ env = {}, migrate = true, cwd, ini, files = {}, launcher = [] } = {}) {
  const db = createDatabase();
  const dataDir = mkdtempSync(join(tmpdir(), 'kovra-api-'));
  const port = await freePort();
  if (ini !== undefined) writeFileSync(join(dataDir, 'kovra-server.ini'), typeof ini === 'function' ? ini(port) : ini);
  for (const [name, content] of Object.entries(files)) writeFileSync(join(dataDir, name), content);
  const baseEnv = {
    ...BASE_ENV,
    DATABASE_URL: db.url,
    JWT_ACCESS_SECRET: 'test-access-' + randomBytes(8).toString('hex'),
    JWT_REFRESH_SECRET: 'test-refresh-' + randomBytes(8).toString('hex'),
    HOST: '127.0.0.1',
    PORT: String(port),
    KOVRA_SERVER_DATA_DIR: dataDir,
    KOVRA_UPLOAD_DIR: join(dataDir, 'uploads'),
    KOVRA_RELEASE_DIR: join(dataDir, 'releases'),
    KOVRA_UPDATE_DIR: join(dataDir, 'updates'),
    ...env,
  };
  if (migrate) {
    const m = await run(['migrate'], baseEnv);
    if (m.code !== 0) throw new Error('migrate failed: ' + m.stderr);
  }
  let output = '';
  const launch = async () => {
    const [command, ...args] = [...launcher, SERVER_BIN];
    const child = spawn(command, args, { env: baseEnv, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    await waitForHttp(port, child);
    return child;
  };
  const kill = async (child) => {
    if (child.exitCode === null) {
      child.kill('SIGKILL');
      await new Promise((r) => child.once('exit', r));
    }
  };
  const base = `http://127.0.0.1:${port}`;
  const server = {
    port,
    base,
    env: baseEnv,
    db,
    dataDir,
    child: await launch(),
    output: () => output,
    logged: (what) => logged(() => output, what),
    url: (path) => base + path,
    sql: (q) => psql(q, db.url),
    // A new process on the same database, data folder and port.
    async restart() {
      await kill(server.child);
      server.child = await launch();
    },
    async stop() {
      await kill(server.child);
      db.drop();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
  return server;
}

// A second server process on the first one's database, with the first one's environment and a
// data folder of its own (holding `ini` as its settings file when given, and the `files` given as
// { name: content }). Returns once it answers /health; fails when it exits first or after 60 s.
export async function startSibling(server, { ini, files = {} } = {}) {
  const dataDir = mkdtempSync(join(tmpdir(), 'kovra-sibling-'));
  if (ini !== undefined) writeFileSync(join(dataDir, 'kovra-server.ini'), ini);
  for (const [name, content] of Object.entries(files)) writeFileSync(join(dataDir, name), content);
  const port = await freePort();
  const child = spawn(SERVER_BIN, [], {
    env: { ...server.env, PORT: String(port), KOVRA_SERVER_DATA_DIR: dataDir },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 60000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`sibling server exited with ${child.exitCode}: ${output}`);
    try {
      await fetch(base + '/health');
      break;
    } catch {
      if (Date.now() > deadline) throw new Error(`sibling server did not start: ${output}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  return {
    base,
    port,
    dataDir,
    env: { ...server.env, PORT: String(port), KOVRA_SERVER_DATA_DIR: dataDir },
    output: () => output,
    logged: (what) => logged(() => output, what),
    url: (p) => base + p,
    sql: server.sql,
    async stop() {
      child.kill('SIGKILL');
      await new Promise((r) => child.once('exit', r));
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// fetch with JSON conveniences: returns { status, headers, text, json }.
export async function request(server, method, path, { body, headers = {}, raw } = {}) {
  const init = { method, headers: { ...headers } };
  if (raw !== undefined) {
    init.body = raw;
  } else if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers['content-type'] = 'application/json';
  }
  // A synchronous step of the test (psql seeding on a loaded machine) can block the event loop
  // past the server's idle timeout, which then closes the kept-alive connections before a request
  // reaches them; the request is sent again, as HTTP clients do, until it finds a live connection
  // or a new one (the pool may hold several that went stale together). A server that died answers
  // the next try with a refused connection.
  const stale = (error) => ['UND_ERR_SOCKET', 'ECONNRESET', 'EPIPE'].includes(error?.cause?.code);
  let res;
  for (let attempt = 1; ; attempt++) {
    try {
      res = await fetch(server.url(path), init);
      break;
    } catch (error) {
      if (!stale(error) || attempt === 20) {
        if (error?.cause) error.message += `: ${error.cause.code ?? ''} ${error.cause.message}`;
        throw error;
      }
    }
  }
  const text = await res.text();
  let json;
  try {
    json = text ? JSON.parse(text) : undefined;
  } catch {}
  return { status: res.status, headers: res.headers, text, json };
}

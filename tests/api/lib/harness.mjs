// Starts a real kovra-server against a fresh database and talks to it like a client does.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { querySync, NEEDS_PSQL } from './pg-sync.mjs';
import { checkAnswer } from './api-docs.mjs';

export const SERVER_BIN = process.env.KOVRA_SERVER_BIN;
export const PG_URL = process.env.KOVRA_TEST_PG_URL;

// What every server process inherits besides the variables a test sets: the search path and the
// sanitizer settings of `scripts/test --sanitize` (where their reports go).
export const BASE_ENV = Object.fromEntries(
  ['PATH', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS'].filter((k) => process.env[k] !== undefined).map((k) => [k, process.env[k]]),
);

if (!SERVER_BIN) throw new Error('KOVRA_SERVER_BIN is not set');
if (!PG_URL) throw new Error('KOVRA_TEST_PG_URL is not set');

// The cluster's own psql (scripts/test names its folder in KOVRA_PG_BIN): Debian's psql on the
// search path is a Perl wrapper that costs several times the query itself, and the tests run
// thousands of queries.
export const PSQL = process.env.KOVRA_PG_BIN ? join(process.env.KOVRA_PG_BIN, 'psql') : 'psql';

// `psql URL -At -c SQL`: its output, or its failure as an exception. The queries go through one
// kept connection per database (lib/pg-sync.mjs); psql itself runs them when the cluster asks for
// a password.
let passwords = false;
export function psql(sql, url = PG_URL) {
  if (!passwords) {
    try {
      return querySync(url, sql);
    } catch (e) {
      if (e.code !== NEEDS_PSQL) throw e;
      passwords = true;
    }
  }
  return execFileSync(PSQL, [url, '-v', 'ON_ERROR_STOP=1', '-At', '-c', sql], { encoding: 'utf8' });
}

export function databaseUrl(name) {
  const u = new URL(PG_URL);
  u.pathname = '/' + name;
  return u.toString();
}

// A database migrated once per run by scripts/test, copied for every server instead of migrating
// each one afresh; without it, each server's database is migrated by the server's migrate command.
export const MIGRATED_TEMPLATE = process.env.KOVRA_TEST_PG_TEMPLATE;

// A new empty database, or a copy of `template`; returns its URL and a drop function.
export function createDatabase(prefix = 'api', template = undefined) {
  const name = `${prefix}_${randomBytes(6).toString('hex')}`;
  psql(`CREATE DATABASE "${name}"${template ? ` TEMPLATE "${template}"` : ''}`);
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
    // 'exit' may come before the last of the output has been read: the answer waits for the
    // pipes to close, or, should a process the command started hold them open, two seconds more.
    let done = false;
    const finish = (code) => {
      if (done) return;
      done = true;
      resolve({ code, stdout, stderr });
    };
    child.on('close', (code) => finish(code));
    child.on('exit', (code) => setTimeout(() => finish(code), 2000).unref());
  });
}

// The TCP sockets of process `pid`, from the kernel's tables (/proc/net/tcp and tcp6) and the
// process's descriptors: [{ local, remote, state, inode }], addresses as the tables write them
// ("0100007F:1F90"), state in hex ("0A": listening, "01": established). Each socket once, by
// inode: a table that changes while it is read may list one twice.
export const tcpSocketsOf = (pid) => socketsOf(pid, ['/proc/net/tcp', '/proc/net/tcp6']);

// The same of its UDP sockets (/proc/net/udp and udp6; state "07" for every bound one).
export const udpSocketsOf = (pid) => socketsOf(pid, ['/proc/net/udp', '/proc/net/udp6']);

function socketsOf(pid, tables) {
  const inodes = new Set();
  let fds = [];
  try {
    fds = readdirSync(`/proc/${pid}/fd`);
  } catch {}
  for (const fd of fds) {
    let link = '';
    try {
      link = readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {} // closed meanwhile
    const m = /^socket:\[(\d+)\]$/.exec(link);
    if (m) inodes.add(m[1]);
  }
  const found = new Map();
  for (const table of tables) {
    let text = '';
    try {
      text = readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      // local address, remote address, state, …, inode
      if (f.length > 9 && inodes.has(f[9])) found.set(f[9], { local: f[1], remote: f[2], state: f[3], inode: f[9] });
    }
  }
  return [...found.values()];
}

// A port as the kernel's TCP tables write it ("1F90").
export const tablePort = (port) => port.toString(16).toUpperCase().padStart(4, '0');

// The port a server names in its start line ("Kovra sunucusu (C++) HOST:PORT dinliyor"), the one
// it bound: the harness starts every server on port 0, the system's choice, and reads it there.
export const START_LINE = /Kovra sunucusu \(C\+\+\) \S+:(\d+) dinliyor/;

export function startedPort(text) {
  const m = START_LINE.exec(text);
  return m ? Number(m[1]) : undefined;
}

// Waits until `child` names its port in its start line and answers HTTP there; the port. Fails
// when the child exits first or after `timeoutMs`; then the child is ended, so that no server
// outlives a start that failed (its pipes would keep the test file's process alive for ever).
async function waitForStart(child, { path = '/', timeoutMs = 60000, what = 'server', output = () => '' } = {}) {
  const deadline = Date.now() + timeoutMs;
  // The child's own output, each stream whole: `output` may hold an earlier process's too.
  const seen = { stdout: '', stderr: '' };
  let port;
  const readers = {};
  let timer;
  const started = new Promise((resolve) => {
    for (const stream of ['stdout', 'stderr']) {
      readers[stream] = (d) => {
        seen[stream] += d;
        port ??= startedPort(seen[stream]);
        if (port !== undefined) resolve();
      };
      child[stream].on('data', readers[stream]);
    }
    child.once('exit', resolve);
    timer = setTimeout(resolve, timeoutMs);
  });
  let lastError;
  try {
    await started;
    for (const stream of ['stdout', 'stderr']) child[stream].off('data', readers[stream]);
    while (port !== undefined && child.exitCode === null && Date.now() < deadline) {
      try {
        await fetch(`http://127.0.0.1:${port}${path}`);
        return port;
      } catch (e) {
        lastError = e;
      }
      await new Promise((r) => setTimeout(r, 50));
    }
  } finally {
    clearTimeout(timer);
  }
  if (child.exitCode !== null) throw new Error(`${what} exited with ${child.exitCode}: ${output()}`);
  await kill(child);
  const tried = lastError ? ` (the last try: ${lastError.message}${lastError.cause ? `: ${lastError.cause.message}` : ''})` : '';
  throw new Error(`${what} did not start${port === undefined ? ' (no start line)' : ` on ${port}`}${tried}: ${output()}`);
}

// Kills a server process and waits until it has gone.
async function kill(child) {
  // A child ended by a signal has no exit code, only its signal: it is not waited for again.
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGKILL');
    await new Promise((r) => child.once('exit', r));
  }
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

// A settings file from the few lines a test sets, whole as the server keeps it: a [server] header
// when the text has none, and an identity of its own (24 and 48 hex digits) when it has no
// [identity]. The server does not read a file without them.
export function settingsFile(text) {
  const has = (section) => new RegExp(`^\\s*\\[${section}\\]\\s*$`, 'im').test(text);
  let file = has('server') ? text : `[server]\n${text}`;
  if (!file.endsWith('\n')) file += '\n';
  if (!has('identity')) file += `[identity]\nid = ${randomBytes(12).toString('hex')}\nkey = ${randomBytes(24).toString('hex')}\n`;
  return file;
}

// Starts a server on a fresh, migrated database, on a port the system chooses (its start line
// names it). Options: env (extra variables; undefined removes one), migrate (default true), cwd
// (the server's working folder; by default the test's), ini (the settings file, written into the
// data folder before the start), files ({ name: content } written there too).
// `launcher`: a command (array) that starts the server as its last argument, e.g. taskset.
// `env` holds the server's environment with PORT its bound port.
export async function startServer({ env = {}, migrate = true, cwd, ini, files = {}, launcher = [] } = {}) {
  const db = createDatabase('api', migrate ? MIGRATED_TEMPLATE : undefined);
  const dataDir = mkdtempSync(join(tmpdir(), 'kovra-api-'));
  for (const [name, content] of Object.entries(files)) writeFileSync(join(dataDir, name), content);
  if (ini !== undefined) writeFileSync(join(dataDir, 'kovra-server.ini'), ini);
  const baseEnv = {
    ...BASE_ENV,
    DATABASE_URL: db.url,
    JWT_ACCESS_SECRET: 'test-access-' + randomBytes(8).toString('hex'),
    JWT_REFRESH_SECRET: 'test-refresh-' + randomBytes(8).toString('hex'),
    HOST: '127.0.0.1',
    KOVRA_SERVER_DATA_DIR: dataDir,
    KOVRA_UPLOAD_DIR: join(dataDir, 'uploads'),
    KOVRA_RELEASE_DIR: join(dataDir, 'releases'),
    KOVRA_UPDATE_DIR: join(dataDir, 'updates'),
    ...env,
  };
  if (migrate && !MIGRATED_TEMPLATE) {
    const m = await run(['migrate'], baseEnv);
    if (m.code !== 0) throw new Error('migrate failed: ' + m.stderr);
  }
  let output = '';
  // A new process on port 0; the server object takes the port it bound.
  const launch = async () => {
    const [command, ...args] = [...launcher, SERVER_BIN];
    const child = spawn(command, args, { env: { ...baseEnv, PORT: '0' }, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    const port = await waitForStart(child, { output: () => output });
    baseEnv.PORT = String(port);
    Object.assign(server, { child, port, base: `http://127.0.0.1:${port}` });
  };
  const server = {
    env: baseEnv,
    db,
    dataDir,
    output: () => output,
    logged: (what) => logged(() => output, what),
    url: (path) => server.base + path,
    sql: (q) => psql(q, db.url),
    // A new process on the same database and data folder, on a port of its own again (`port`,
    // `base` and env.PORT change; the output goes on).
    async restart() {
      await kill(server.child);
      await launch();
    },
    async stop() {
      if (server.child) await kill(server.child);
      db.drop();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
  try {
    await launch();
  } catch (e) {
    db.drop();
    rmSync(dataDir, { recursive: true, force: true });
    throw e;
  }
  return server;
}

// A second server process on the first one's database, with the first one's environment and a
// data folder of its own (holding `ini` as its settings file when given, and the `files` given as
// { name: content }), or the first one's folders with `shared`; on a port of its own that the
// system chooses. Returns once it answers /health; fails when it exits first or after 60 s.
export async function startSibling(server, { ini, files = {}, shared = false } = {}) {
  const dataDir = shared ? server.dataDir : mkdtempSync(join(tmpdir(), 'kovra-sibling-'));
  if (ini !== undefined) writeFileSync(join(dataDir, 'kovra-server.ini'), ini);
  for (const [name, content] of Object.entries(files)) writeFileSync(join(dataDir, name), content);
  let output = '';
  const env = { ...server.env, PORT: '0', KOVRA_SERVER_DATA_DIR: dataDir };
  const child = spawn(SERVER_BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const port = await waitForStart(child, { path: '/health', what: 'sibling server', output: () => output });
  env.PORT = String(port);
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    port,
    dataDir,
    env,
    output: () => output,
    logged: (what) => logged(() => output, what),
    url: (p) => base + p,
    sql: server.sql,
    child,
    async stop() {
      await kill(child);
      if (!shared) rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// fetch with JSON conveniences: returns { status, headers, text, json }. The answer (and the JSON
// body it accepted) must be as docs/api/openapi.yaml describes it (lib/api-docs.mjs), unless
// `check` is false (a test that judges the answer against the reference itself).
export async function request(server, method, path, { body, headers = {}, raw, check = true } = {}) {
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
  if (check) {
    const exchange = { method, path, status: res.status, contentType: res.headers.get('content-type'), text, requestBody: body };
    checkAnswer({ ...exchange, retryAfter: res.headers.get('retry-after') });
  }
  return { status: res.status, headers: res.headers, text, json };
}

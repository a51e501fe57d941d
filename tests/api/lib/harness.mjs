// Starts a real kovra-server against a fresh database and talks to it like a client does.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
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

// A port that nothing listens on now, from 10100-19999 when the kernel's range of ports for
// outgoing connections begins above it: a port from that range may be given to a client's
// connection before the server binds it, and the shell tests' free_port (scripts/lib/pg.sh) picks
// from 20000 up to it, so that the two never hand out the same port. (fetch refuses ports of its
// "bad ports" list, 10080 the highest of them.) Any free port otherwise.
const OUTGOING_LOW = (() => {
  try {
    return Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
  } catch {
    return 0;
  }
})();

function tryPort(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once('error', () => resolve(null));
    srv.listen(port, '127.0.0.1', () => {
      const { port: bound } = srv.address();
      srv.close(() => resolve(bound));
    });
  });
}

export async function freePort() {
  if (OUTGOING_LOW >= 20000) {
    for (let i = 0; i < 200; i++) {
      const port = await tryPort(10100 + Math.floor(Math.random() * 9900));
      if (port !== null) return port;
    }
  }
  const port = await tryPort(0);
  if (port === null) throw new Error('no free port');
  return port;
}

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
export function tcpSocketsOf(pid) {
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
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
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

// True when process `pid` holds the socket listening on `port`.
function listensOn(pid, port) {
  const hex = ':' + tablePort(port);
  return tcpSocketsOf(pid).some((s) => s.state === '0A' && s.local.endsWith(hex));
}

// Thrown when a server could not have its port because another socket took it first (the free
// port was handed out again before the server bound it).
class PortTaken extends Error {}

// Waits until `child` itself answers HTTP on `port`: an answer from another process that took
// the port meanwhile does not count. Fails when the child exits first or after `timeoutMs`; then
// the child is ended, so that no server outlives a start that failed (its pipes would keep the
// test file's process alive for ever).
async function waitForHttp(port, child, { path = '/', timeoutMs = 60000, what = 'server', output = () => '' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let taken = false;
  let lastError;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) {
      const message = `${what} exited with ${child.exitCode}: ${output()}`;
      // Taken by one that answers HTTP, or by any other socket (a client's outgoing connection
      // may have been given the port as its own), which the server names as it ends.
      const lost = taken || /dinlenemedi: Address already in use/.test(output());
      throw lost ? new PortTaken(`port ${port} was taken by another process; ${message}`) : new Error(message);
    }
    try {
      await fetch(`http://127.0.0.1:${port}${path}`);
      if (listensOn(child.pid, port)) return;
      taken = true;
    } catch (e) {
      lastError = e;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  await kill(child);
  const tried = lastError ? ` (the last try: ${lastError.message}${lastError.cause ? `: ${lastError.cause.message}` : ''})` : '';
  throw new Error(`${what} did not start${tried}: ${output()}`);
}

// Runs `start(port)` on a free port, again on another one (up to three times) when another
// process took the port before the server could bind it.
async function onFreePort(start) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    try {
      return await start(port);
    } catch (e) {
      if (!(e instanceof PortTaken) || attempt === 3) throw e;
    }
  }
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

// Starts a server on a fresh, migrated database. Options: env (extra variables; undefined removes
// one), migrate (default true), cwd (the server's working folder; by default the test's), ini (the
// settings file, written into the data folder before the start; a function is given the server's
// port), files ({ name: content } written there too).
// `launcher`: a command (array) that starts the server as its last argument, e.g. taskset.
export async function startServer({ env = {}, migrate = true, cwd, ini, files = {}, launcher = [] } = {}) {
  const db = createDatabase('api', migrate ? MIGRATED_TEMPLATE : undefined);
  const dataDir = mkdtempSync(join(tmpdir(), 'kovra-api-'));
  for (const [name, content] of Object.entries(files)) writeFileSync(join(dataDir, name), content);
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
  const launch = async () => {
    const [command, ...args] = [...launcher, SERVER_BIN];
    const child = spawn(command, args, { env: baseEnv, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    await waitForHttp(Number(baseEnv.PORT), child, { output: () => output });
    return child;
  };
  const { port, child } = await onFreePort(async (port) => {
    if (ini !== undefined) writeFileSync(join(dataDir, 'kovra-server.ini'), typeof ini === 'function' ? ini(port) : ini);
    baseEnv.PORT = String(port);
    output = '';
    return { port, child: await launch() };
  });
  const base = `http://127.0.0.1:${port}`;
  const server = {
    port,
    base,
    env: baseEnv,
    db,
    dataDir,
    child,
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
// { name: content }), or the first one's folders with `shared`. Returns once it answers /health;
// fails when it exits first or after 60 s.
export async function startSibling(server, { ini, files = {}, shared = false } = {}) {
  const dataDir = shared ? server.dataDir : mkdtempSync(join(tmpdir(), 'kovra-sibling-'));
  if (ini !== undefined) writeFileSync(join(dataDir, 'kovra-server.ini'), ini);
  for (const [name, content] of Object.entries(files)) writeFileSync(join(dataDir, name), content);
  let output = '';
  const { port, env, child } = await onFreePort(async (port) => {
    const env = { ...server.env, PORT: String(port), KOVRA_SERVER_DATA_DIR: dataDir };
    const child = spawn(SERVER_BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    await waitForHttp(port, child, { path: '/health', what: 'sibling server', output: () => output });
    return { port, env, child };
  });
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

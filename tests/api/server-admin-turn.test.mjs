// GET /calls/ice-servers: the STUN entry, the TURN entry with its time-limited credentials, and a
// real coturn (static-auth-secret mode) that accepts them and refuses altered ones.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { startServer, startSibling, request, settingsFile, udpSocketsOf } from './lib/harness.mjs';
import { signAccessToken, userInsert } from './lib/users.mjs';
import { until } from './lib/stream.mjs';

const SECRET = 'turn-gizli-anahtar';
const USER_ID = 'c0ffee00-0000-4000-8000-000000000001';
let server;
let turn;
let turnPort;
let turnOutput = '';

async function iceServers(ini) {
  const s = await startSibling(server, { ini: settingsFile(ini) });
  try {
    const token = signAccessToken(server.env.JWT_ACCESS_SECRET, USER_ID);
    const r = await request(s, 'GET', '/calls/ice-servers', { headers: { authorization: `Bearer ${token}` } });
    assert.equal(r.status, 200, r.text);
    return r;
  } finally {
    await s.stop();
  }
}

// Allocates a relay on the coturn with these credentials, waiting for turnutils_uclient to end
// however long a busy machine makes it: true when the allocation succeeded, false when coturn
// refused the credentials (its log says so for that user), anything else fails the test.
async function allocates(username, credential) {
  const client = spawn('turnutils_uclient', ['-y', '-n', '2', '-u', username, '-w', credential, '-p', String(turnPort), '127.0.0.1'],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  client.stdout.on('data', (d) => (output += d));
  client.stderr.on('data', (d) => (output += d));
  const [code, signal] = await new Promise((resolve, reject) => {
    client.on('error', reject);
    client.on('close', (...end) => resolve(end));
  });
  if (code === 0) return true;
  assert.equal(signal, null, output);
  await until(`coturn's refusal of ${username}`, () => turnOutput.includes(`user <${username}>: incoming packet message processed, error 401: Unauthorized`), 60000, 20);
  return false;
}

// Starts coturn on a port the system chooses: with one relay thread it has one listener of each
// kind, each bound to port 0, and it logs "UDP listener opened" once its UDP listener is bound;
// the port is read back from the kernel's table of its sockets (its relays, made for allocations
// only, are in 49400-49600).
async function startTurn() {
  turn = spawn('turnserver', ['-n', '-v', '-m', '1', '--listening-ip=127.0.0.1', '--listening-port=0', '--relay-ip=127.0.0.1',
    '--use-auth-secret', `--static-auth-secret=${SECRET}`, '--realm=kovra.test', '--no-tls', '--no-dtls', '--no-cli',
    '--allow-loopback-peers', '--min-port=49400', '--max-port=49600', '--log-file=stdout', '--simple-log'], { stdio: ['ignore', 'pipe', 'pipe'] });
  turn.stdout.on('data', (d) => (turnOutput += d));
  turn.stderr.on('data', (d) => (turnOutput += d));
  await until('coturn\'s UDP listener', () => {
    if (turn.exitCode !== null) throw new Error(`coturn ended with ${turn.exitCode}: ${turnOutput}`);
    return /UDP listener opened on/.test(turnOutput);
  }, 60000, 20);
  const ports = udpSocketsOf(turn.pid).filter((s) => s.local.startsWith('0100007F:'))
    .map((s) => parseInt(s.local.split(':')[1], 16)).filter((port) => port < 49400 || port > 49600);
  assert.equal(ports.length, 1, `coturn's UDP ports: ${ports}\n${turnOutput}`);
  [turnPort] = ports;
}

before(async () => {
  server = await startServer();
  server.sql(userInsert({ id: USER_ID, email: 'turn@example.test', username: 'turn_user', displayName: 'Turn' }));
  await startTurn();
});
after(async () => {
  turn?.kill('SIGKILL');
  await server?.stop();
});

test('without both urls and a secret only the STUN server is handed out', async () => {
  const stun = { urls: ['stun:stun.l.google.com:19302'] };
  for (const turnSection of ['', 'urls = turn:a.example:3478\n', `secret = ${SECRET}\n`, 'urls = , ,\nsecret = x\n']) {
    const r = await iceServers(`[turn]\n${turnSection}`);
    assert.equal(r.text, JSON.stringify({ iceServers: [stun], ttl: 86400 }), turnSection);
  }
  const unsigned = await startSibling(server);
  try {
    assert.equal((await request(unsigned, 'GET', '/calls/ice-servers')).status, 401);
  } finally {
    await unsigned.stop();
  }
});

test('the TURN entry: every url in file order, expiry and user id as the username, HMAC-SHA1 of it as the credential', async () => {
  const urls = [`turn:127.0.0.1:${turnPort}?transport=udp`, `turn:127.0.0.1:${turnPort}?transport=tcp`];
  const before = Math.floor(Date.now() / 1000);
  const r = await iceServers(`[turn]\nurls = ${urls.join(' ,  ')}\nsecret = ${SECRET}\nttl = 3600\n`);
  const after = Math.floor(Date.now() / 1000);
  assert.deepEqual(Object.keys(r.json), ['iceServers', 'ttl']);
  assert.equal(r.json.ttl, 3600);
  const [stun, relay] = r.json.iceServers;
  assert.deepEqual(stun, { urls: ['stun:stun.l.google.com:19302'] });
  assert.deepEqual(Object.keys(relay), ['urls', 'username', 'credential']);
  assert.deepEqual(relay.urls, urls);
  const match = /^(\d+):(.+)$/.exec(relay.username);
  assert.ok(match, relay.username);
  assert.ok(Number(match[1]) >= before + 3600 && Number(match[1]) <= after + 3600);
  assert.equal(match[2], USER_ID);
  const hmac = execFileSync('sh', ['-c', `printf %s "$1" | openssl dgst -sha1 -hmac "$2" -binary | base64`, 'sh', relay.username, SECRET],
    { encoding: 'utf8' }).trim();
  assert.equal(relay.credential, hmac);
  assert.equal(relay.credential.length, 28);

  // coturn checks the same credentials on its own; any altered character or another secret fails.
  assert.equal(await allocates(relay.username, relay.credential), true);
  const flip = (text, i) => text.slice(0, i) + (text[i] === 'A' ? 'B' : 'A') + text.slice(i + 1);
  assert.equal(await allocates(relay.username, flip(relay.credential, 5)), false);
  assert.equal(await allocates(flip(relay.username, 0), relay.credential), false);
  const other = await iceServers(`[turn]\nurls = ${urls[0]}\nsecret = another-secret\n`);
  const [, foreign] = other.json.iceServers;
  assert.equal(await allocates(foreign.username, foreign.credential), false);
});

test('a ttl near the top of the range saturates the expiry instead of wrapping it', async () => {
  const r = await iceServers('[turn]\nurls = turn:a.example\nsecret = s\nttl = 18446744073709551615\n');
  assert.match(r.text, /"ttl":18446744073709551615\}$/);
  assert.match(r.text, /"username":"18446744073709551615:/);
});

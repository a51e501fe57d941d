// Driven by run.sh, which provides a private PostgreSQL cluster logging as JSON lines.
//
// 1. Seeds 27 users of one organization and project (everyone may call, speak and connect) and
//    starts kovra-server and, in this process, the npm socket.io reference with a relay handler.
// 2. Signals: a direct call between two users; BENCH_SIGNALS acknowledged "call:signal" events
//    with BENCH_CLIENTS in flight, against both servers in alternating rounds: rate and p99.
// 3. Fan-out: 25 users join a channel call; one toggles "muted" BENCH_TOGGLES times, each time
//    waiting until all 25 have the new "call:state". The statements of one toggle are recorded
//    from the server log and run alone through pgbench (one client): p50 / p99 beside them.
import http from 'node:http';
import { createRequire } from 'node:module';
import { captureStatements, contextSwitches, cpuMs, percentile, pgbenchScript, psql, runPgbench, seedOrganizationSql, seedProjectSql, seedUsersSql, sleep, token, uid } from '../lib/sql.mjs';
import { benchDatabase, startBenchServer } from '../lib/http.mjs';
import { referenceServer } from '../lib/reference.mjs';

const require = createRequire(new URL('../../tests/api/package.json', import.meta.url));
const { io } = require('socket.io-client');

const { BENCH_PG_URL } = process.env;
const SIGNALS = Number(process.env.BENCH_SIGNALS ?? 5000);
const CLIENTS = Number(process.env.BENCH_CLIENTS ?? 16);
const TOGGLES = Number(process.env.BENCH_TOGGLES ?? 200);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);
const USERS = 27;
const PARTICIPANTS = 25;

const { dbName, dbUrl, env, port } = await benchDatabase('bench_calls');
const ORG = uid(900001);
const PROJECT = uid(900002);
const CATEGORY = uid(900003);
const CHANNEL = uid(900004);
const KEYS = "ARRAY['channel.view','call.start','voice.connect','voice.speak','voice.video','screen.share']";
psql(dbUrl, `${seedUsersSql(USERS)}${seedOrganizationSql(ORG, uid(1))}${seedProjectSql(PROJECT, ORG, uid(1))}
  INSERT INTO "ProjectMember" ("projectId", "userId", role, permissions) SELECT '${PROJECT}', id, 'MEMBER', ${KEYS} FROM "User";
  INSERT INTO "ChannelCategory" (id, name, position, "projectId") VALUES ('${CATEGORY}', 'SES', 0, '${PROJECT}');
  INSERT INTO "ProjectChannel" (id, name, type, position, "categoryId") VALUES ('${CHANNEL}', 'sohbet', 'VOICE', 0, '${CATEGORY}');
  ANALYZE;`);

const { server, base } = await startBenchServer(env, port);
const tokens = Array.from({ length: USERS }, (_, i) => token(env.JWT_ACCESS_SECRET, uid(i + 1), `u${i + 1}`));

// --- the reference: the npm socket.io server with the same relay rule -------------------------

const refHttp = http.createServer();
const ref = referenceServer(refHttp);
const refCalls = new Map(); // call id -> participants
ref.of('/stream').on('connection', (socket) => {
  const user = String(socket.handshake.auth?.token ?? '');
  socket.join(`user:${user}`);
  socket.on('call:signal', (payload, ack) => {
    const p = refCalls.get(String(payload?.callId ?? ''));
    const to = String(payload?.to ?? '');
    if (!p || !p.has(user) || !p.has(to)) return ack?.({ ok: false });
    const out = { callId: payload.callId, from: user };
    if ('data' in payload) out.data = payload.data;
    ref.of('/stream').to(`user:${to}`).emit('call:signal', out);
    ack?.({ ok: true });
  });
});
await new Promise((r) => refHttp.listen(0, '127.0.0.1', r));
const refBase = `http://127.0.0.1:${refHttp.address().port}`;
refCalls.set('ref-call', new Set(['ref-a', 'ref-b']));

// --- clients -------------------------------------------------------------------------------------

async function client(baseUrl, authToken) {
  const socket = io(`${baseUrl}/stream`, { auth: { token: authToken }, transports: ['websocket'], reconnection: false, forceNew: true });
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('connect_error', reject); });
  return socket;
}
const ack = (socket, event, payload) => socket.timeout(10000).emitWithAck(event, payload);

// n acknowledged signals with `inFlight` outstanding: { rate, p50, p99 } (ms).
async function signalLoad(socket, callId, to, n) {
  const latencies = [];
  let next = 0;
  const started = performance.now();
  const worker = async () => {
    while (next < n) {
      next += 1;
      const t0 = performance.now();
      const r = await ack(socket, 'call:signal', { callId, to, data: { candidate: 'candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host', n: next } });
      if (!r.ok) throw new Error('signal refused');
      latencies.push(performance.now() - t0);
    }
  };
  await Promise.all(Array.from({ length: CLIENTS }, worker));
  const seconds = (performance.now() - started) / 1000;
  latencies.sort((a, b) => a - b);
  return { rate: n / seconds, p50: percentile(latencies, 50), p99: percentile(latencies, 99) };
}

// --- signals ---------------------------------------------------------------------------------------

const a = await client(base, tokens[0]);
const b = await client(base, tokens[1]);
const started = await ack(a, 'call:start', { organizationId: ORG, targetUserId: uid(2) });
if (!started.ok) throw new Error('call:start refused: ' + JSON.stringify(started));
await ack(b, 'call:accept', { callId: started.call.id });
const ra = await client(refBase, 'ref-a');
const rb = await client(refBase, 'ref-b');
let relayed = 0;
b.on('call:signal', () => { relayed += 1; });
rb.on('call:signal', () => { relayed += 1; });
await signalLoad(a, started.call.id, uid(2), 500);
await signalLoad(ra, 'ref-call', 'ref-b', 500);
const signalRounds = [];
for (let k = 0; k < ROUNDS; k++) {
  const c0 = cpuMs(server.pid);
  const s0 = contextSwitches(server.pid);
  const ours = await signalLoad(a, started.call.id, uid(2), SIGNALS);
  ours.cpu = ((cpuMs(server.pid) - c0) * 1000) / SIGNALS;
  ours.switches = (contextSwitches(server.pid) - s0) / SIGNALS;
  const theirs = await signalLoad(ra, 'ref-call', 'ref-b', SIGNALS);
  signalRounds.push({ ours, theirs });
}
await ack(a, 'call:leave', { callId: started.call.id });
[a, b, ra, rb].forEach((s) => s.close());

// --- media fan-out -----------------------------------------------------------------------------

const members = [];
for (let i = 2; i < 2 + PARTICIPANTS; i++) members.push(await client(base, tokens[i]));
let callId;
for (const s of members) {
  const r = await ack(s, 'call:start', { organizationId: ORG, kind: 'channel', channelId: CHANNEL });
  if (!r.ok) throw new Error('channel call refused');
  callId = r.call.id;
}
await sleep(500);
const toggler = members[0];
const togglerId = uid(3);
let muted = false;
// One toggle: resolves once every participant has a call:state with the new value.
function toggle() {
  muted = !muted;
  const want = muted;
  const t0 = performance.now();
  return new Promise((resolve, reject) => {
    let pending = members.length;
    const handlers = members.map((s) => {
      const h = ({ call }) => {
        const me = call.participants.find((p) => p.userId === togglerId);
        if (me && me.muted === want) {
          s.off('call:state', h);
          if (--pending === 0) resolve(performance.now() - t0);
        }
      };
      s.on('call:state', h);
      return h;
    });
    ack(toggler, 'call:media', { callId, muted: want }).then((r) => { if (!r.ok) reject(new Error('media refused')); }, reject);
    void handlers;
  });
}
for (let i = 0; i < 20; i++) await toggle();
// Two toggles (mute and unmute: the unmute checks voice.speak) recorded from the server log.
const statements = await captureStatements(dbName, async () => { await toggle(); await toggle(); });
const script = pgbenchScript(statements, 'media');
const fanRounds = [];
for (let k = 0; k < ROUNDS; k++) {
  const times = [];
  const c0 = cpuMs(server.pid);
  for (let i = 0; i < TOGGLES; i += 2) times.push((await toggle()) + (await toggle()));
  const cpu = (cpuMs(server.pid) - c0) / times.length;
  times.sort((x, y) => x - y);
  const ours = { p50: percentile(times, 50), p99: percentile(times, 99), cpu };
  const bare = runPgbench(script, { name: 'media', url: dbUrl, clients: 1, requests: TOGGLES / 2 });
  fanRounds.push({ ours, bare });
}
members.forEach((s) => s.close());

// --- report ----------------------------------------------------------------------------------------

const median = (rows, key) => [...rows].sort((x, y) => key(x) - key(y))[Math.floor(rows.length / 2)];
const f = (v) => v.toFixed(2).padStart(8);
const s = median(signalRounds, (r) => r.ours.rate / r.theirs.rate);
console.log(`\ncall:signal round trips, ${SIGNALS} per round, ${CLIENTS} in flight, median of ${ROUNDS} rounds by rate ratio`);
console.log(`                       rate/s      p50      p99`);
console.log(`kovra-server        ${s.ours.rate.toFixed(0).padStart(8)} ${f(s.ours.p50)} ${f(s.ours.p99)}`);
console.log(`socket.io reference ${s.theirs.rate.toFixed(0).padStart(8)} ${f(s.theirs.p50)} ${f(s.theirs.p99)}`);
console.log(`rate ratios of the rounds: ${signalRounds.map((r) => (r.ours.rate / r.theirs.rate).toFixed(2)).join(' ')}; relayed events ${relayed}`);
console.log(`kovra-server CPU ${s.ours.cpu.toFixed(1)} µs and ${s.ours.switches.toFixed(2)} sleeps (voluntary context switches) per signal (relay and acknowledgement)`);
const m = median(fanRounds, (r) => r.ours.p50 / r.bare.p50);
console.log(`\ncall:media mute + unmute in a ${PARTICIPANTS}-participant channel call until all have call:state (${TOGGLES} toggles a round)`);
console.log(`                       p50      p99`);
console.log(`server fan-out     ${f(m.ours.p50)} ${f(m.ours.p99)}`);
console.log(`bare SQL (pgbench) ${f(m.bare.p50)} ${f(m.bare.p99)}   ${statements.length} statements for the pair of toggles`);
console.log(`p50 ratios of the rounds: ${fanRounds.map((r) => (r.ours.p50 / r.bare.p50).toFixed(2)).join(' ')}`);
console.log(`kovra-server CPU ${m.ours.cpu.toFixed(2)} ms per pair of toggles`);

server.kill('SIGKILL');
refHttp.close();
await sleep(200);
psql(BENCH_PG_URL, `DROP DATABASE ${dbName} WITH (FORCE)`);
process.exit(0);

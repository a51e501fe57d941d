// Driven by run.sh. One message until the last of BENCH_MEMBERS members has it (default 1,000):
// our server, where a member who is not online posts into a channel whose members are all
// connected to "/stream", against the reference, ejabberd (ejabberd.sh), where an occupant sends a
// message to a group room of as many other occupants; both store the message in PostgreSQL (the
// same cluster) before they deliver it, both over plain TCP on loopback. The reference's message
// body is as long as our event's packet.
//
// Per server: its resident memory before the members connect, once they are connected and the
// server is quiet (per idle socket), and once BENCH_WARM messages (default 30) have reached them
// all (per member while messages flow). Then BENCH_ROUNDS alternated rounds (default 5; the
// order flips every round), each of BENCH_MESSAGES messages a server (default 15), one at a time:
// each sent once the last one has reached everyone and BENCH_PAUSE_MS (default 100) have passed,
// so that it comes alone. Printed: each round's median time until the last member has it, for
// both servers, and their ratio; the median of the ratios; the server's CPU time per message; the
// machine's load. A message that does not reach every member within 60 s fails the run.
// Our server runs on BENCH_SERVER_CPUS (default 4,5) like the reference, the members on
// BENCH_CLIENT_CPUS (default 6,7), the cluster on BENCH_PG_CPUS (run.sh).
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { benchDatabase, keepAliveClient, startBenchServer, stopBench } from '../lib/http.mjs';
import { percentile, psql, sleep, threadCpuMs, token, uid } from '../lib/sql.mjs';
import { rssKiB } from '../lib/load.mjs';
import { loadAverage } from '../lib/api.mjs';
import { CLIENT_CPUS, SERVER_CPUS } from '../lib/pinned.mjs';
import { memberPool, xmppOccupant } from './members.mjs';

const { BENCH_WORK } = process.env;
const MEMBERS = Number(process.env.BENCH_MEMBERS ?? 1000);
const WARM = Number(process.env.BENCH_WARM ?? 30);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 5);
const MESSAGES = Number(process.env.BENCH_MESSAGES ?? 15);
const PAUSE = Number(process.env.BENCH_PAUSE_MS ?? 100);
const ONLY = process.env.BENCH_ONLY ?? ''; // "ours" or "reference": one side alone (profiling)
const HOLD = Number(process.env.BENCH_HOLD_S ?? 0); // a wait after each memory reading, to look at the process
// 1: our databases without the message text's search indexes, to see what their upkeep costs a POST.
const NO_SEARCH_INDEXES = process.env.BENCH_NO_SEARCH_INDEXES === '1';

const ORG = uid(900001);
const PROJECT = uid(900002);
const CATEGORY = uid(900003);
const CHANNEL = uid(900004);
const EVERYONE = uid(900005);
const POSTER = MEMBERS + 1;
const user = (i) => `format('00000000-0000-4000-8000-%s', lpad(${i}::text, 12, '0'))`;

const median = (values) => (values.length ? [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] : NaN);
const kib = (n) => (n / 1).toFixed(1);
const HALF = Math.floor(MEMBERS / 2);
// Resident memory a socket, idle, and a member once messages flowed, in KiB, from before the first.
const perIdle = (s) => (s.rssIdle - s.rssBefore) / MEMBERS;
const perMember = (s) => (s.rssFlow - s.rssBefore) / MEMBERS;
// A socket of the second half, idle; and a member once messages flowed, counted alike: the second
// half's socket and what the messages added to each member.
const marginalIdle = (s) => (s.rssIdle - s.rssHalf) / (MEMBERS - HALF);
const marginalMember = (s) => marginalIdle(s) + (s.rssFlow - s.rssIdle) / MEMBERS;

const servers = [];
const dbs = [];
// Our server `bin` on a database of its own, seeded alike.
async function ours(label, bin) {
  console.log(`${label}: seeding ${POSTER} users...`);
  const db = await benchDatabase('bench_delivery');
  dbs.push(db);
  psql(db.dbUrl, `
    INSERT INTO "User" (id, email, username, "displayName", "passwordHash", "updatedAt")
      SELECT ${user('i')}, 'u' || i || '@bench.test', 'u' || i, 'Kullanıcı ' || i, 'x', now() FROM generate_series(1, ${POSTER}) i;
    INSERT INTO "Organization" (id, name, slug, "updatedAt") VALUES ('${ORG}', 'Bench', 'bench', now());
    INSERT INTO "Project" (id, name, "ownerId", "updatedAt", "organizationId", slug)
      VALUES ('${PROJECT}', 'Bench', '${uid(POSTER)}', now(), '${ORG}', 'bench');
    INSERT INTO "OrganizationMember" ("organizationId", "userId", role) SELECT '${ORG}', id, 'MEMBER' FROM "User";
    INSERT INTO "ProjectMember" ("projectId", "userId", role) SELECT '${PROJECT}', id, 'MEMBER' FROM "User";
    INSERT INTO "Role" (id, "organizationId", "projectId", handle, name, everyone, permissions, "createdById", "updatedAt") VALUES
      ('${EVERYONE}', '${ORG}', '${PROJECT}', 'everyone', 'Herkes', true,
       ARRAY['channel.view','message.send','message.react','thread.reply'], '${uid(POSTER)}', now());
    INSERT INTO "ChannelCategory" (id, name, position, "projectId") VALUES ('${CATEGORY}', 'GENEL', 0, '${PROJECT}');
    INSERT INTO "ProjectChannel" (id, name, type, position, "categoryId") VALUES ('${CHANNEL}', 'genel', 'TEXT', 0, '${CATEGORY}');
    ANALYZE;`);
  if (NO_SEARCH_INDEXES) {
    psql(db.dbUrl, ...['channelId_content_trgm', 'content_keys', 'content_trgm']
      .map((i) => `DROP INDEX "ChannelMessage_${i}_idx"`));
  }
  const s = await startBenchServer(db.env, db.port, { cpus: SERVER_CPUS, bin });
  const tokens = Array.from({ length: POSTER }, (_, i) => token(db.env.JWT_ACCESS_SECRET, uid(i + 1), `u${i + 1}`));
  const poster = `Bearer ${tokens[POSTER - 1]}`;
  const path = `/organizations/${ORG}/projects/${PROJECT}/channels/${CHANNEL}/messages`;
  const http = keepAliveClient(s.port, 1);
  let seq = 0;
  return {
    label, ours: true, pid: s.pid, answers: [],
    connect: (pool, from, to) => pool.add({ kind: 'stream', base: s.base, tokens: tokens.slice(from, to) }),
    async send() {
      const body = JSON.stringify({ content: `teslimat ${seq++}` });
      const t0 = process.hrtime.bigint();
      http('POST', path, poster, body).then((status) => {
        if (status !== 201) console.error(`POST answered ${status}`);
        this.answers.push(Number(process.hrtime.bigint() - t0) / 1e6);
      });
      return t0;
    },
  };
}
if (ONLY !== 'reference') servers.push(await ours('kovra-server', process.env.KOVRA_SERVER_BIN));

// The reference: ejabberd on the same processors, its sender an occupant of the room.
let bodyBytes = 400;
if (ONLY !== 'ours') {
  const child = spawn('taskset', ['-c', SERVER_CPUS, new URL('./ejabberd.sh', import.meta.url).pathname,
    join(BENCH_WORK, 'ejabberd'), process.env.BENCH_PG_URL], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [port, pid] = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening (\d+) (\d+)/.exec(out);
      if (m) resolve([Number(m[1]), Number(m[2])]);
    });
    child.on('exit', () => reject(new Error('ejabberd did not start')));
  });
  process.on('exit', () => child.kill('SIGTERM'));
  let sender;
  let seq = 0;
  servers.push({
    label: 'ejabberd', pid, child,
    async connect(pool, from, to) {
      sender ??= await xmppOccupant(port, 'bench', 'sender', () => {}, { owner: true });
      return pool.add({ kind: 'xmpp', port, room: 'bench', nicks: Array.from({ length: to - from }, (_, i) => `m${from + i + 1}`) });
    },
    async send() {
      const text = `teslimat ${seq++} `.padEnd(bodyBytes, 'x');
      const t0 = process.hrtime.bigint();
      sender.send(`<message to='bench@conference.localhost' type='groupchat' id='m${seq}'><body>${text}</body></message>`);
      return t0;
    },
  });
}

// The floors (floor.c): one prebuilt frame written to every member, no database; by two threads,
// as our server's two I/O threads on two processors share a large broadcast's writes, and by
// one, as a server writes that keeps every session on one I/O thread.
let eventBytes = 0;
async function floorOf(label, writers) {
  const child = spawn('taskset', ['-c', SERVER_CPUS, process.env.BENCH_FLOOR_BIN, String(writers)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [memberPort, httpPort] = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening (\d+) (\d+)/.exec(out);
      if (m) resolve([Number(m[1]), Number(m[2])]);
    });
    child.on('exit', () => reject(new Error('the floor did not start')));
  });
  process.on('exit', () => child.kill('SIGKILL'));
  const http = keepAliveClient(httpPort, 1);
  return {
    label, floor: true, pid: child.pid, child,
    connect: (pool, from, to) => pool.add({ kind: 'stream', base: `http://127.0.0.1:${memberPort}`, tokens: Array.from({ length: to - from }, (_, i) => `t${from + i}`) }),
    async send() {
      const t0 = process.hrtime.bigint();
      http('POST', '/', 'x', JSON.stringify({ bytes: eventBytes })).then((status) => {
        if (status !== 201) console.error(`${label} answered ${status}`);
      });
      return t0;
    },
  };
}
if (process.env.BENCH_FLOOR_BIN && ONLY === '') {
  servers.push(await floorOf('floor', 2));
  servers.push(await floorOf('one-writer floor', 1));
}

// With BENCH_BASELINE_BIN another build (e.g. main's) in the same rounds, on a database of its own.
if (process.env.BENCH_BASELINE_BIN && ONLY !== 'reference') servers.push(await ours('baseline', process.env.BENCH_BASELINE_BIN));

// Waits until the server has used under 20 ms of CPU for a whole second.
async function settle(s) {
  for (let i = 0; i < 300; i++) {
    const c0 = threadCpuMs(s.pid);
    await sleep(1000);
    if (threadCpuMs(s.pid) - c0 < 20) return;
  }
  throw new Error(`${s.label} did not settle`);
}

for (const s of servers) {
  s.pool = memberPool(4, CLIENT_CPUS);
  await settle(s);
  s.rssBefore = rssKiB(s.pid);
  // In two halves, with a reading between them: the second half's growth is what a socket costs
  // once the process has been set up for sockets (thread caches, pooled connections, the
  // allocator's first pages), counted as the realtime bench counts an idle socket.
  s.connectSeconds = 0;
  for (const [from, to] of [[0, HALF], [HALF, MEMBERS]]) {
    const t0 = Date.now();
    const failed = await s.connect(s.pool, from, to);
    if (failed) throw new Error(`${s.label}: ${failed} members could not connect`);
    s.connectSeconds += (Date.now() - t0) / 1000;
    if (from !== 0) continue;
    await settle(s);
    s.rssHalf = rssKiB(s.pid);
  }
  await settle(s);
  s.rssIdle = rssKiB(s.pid);
  s.warm = [];
  for (let i = 0; i < WARM; i++) {
    s.warm.push(await s.pool.deliver(() => s.send()));
    await sleep(PAUSE);
    if (s.ours && !eventBytes && i === 0) {
      eventBytes = (await s.pool.counts()).bytes;
      bodyBytes = Math.max(1, eventBytes - 150);
    }
  }
  await settle(s);
  s.rssFlow = rssKiB(s.pid);
  s.rounds = [];
  s.cpu = [];
  console.log(`${s.label}: ${MEMBERS} members connected in ${s.connectSeconds.toFixed(1)} s; RSS ${s.rssBefore} KiB before, ` +
    `${s.rssHalf} KiB with ${HALF}, ${s.rssIdle} KiB idle (${kib(perIdle(s))} KiB a socket), ${s.rssFlow} KiB after ${WARM} messages ` +
    `(${kib(perMember(s))} KiB a member, ${(perMember(s) / perIdle(s)).toFixed(2)}x an idle socket); the second half ` +
    `${kib(marginalIdle(s))} KiB a socket idle and ${kib(marginalMember(s))} KiB a member once messages flowed; load ${loadAverage()}`);
  if (HOLD) {
    console.log(`holding ${HOLD} s: pid ${s.pid}`);
    await sleep(HOLD * 1000);
  }
}

const reference = servers.find((s) => s.label === 'ejabberd');
for (let round = 0; round < ROUNDS; round++) {
  const order = round % 2 ? [...servers].reverse() : servers;
  for (const s of order) {
    const times = [];
    const c0 = threadCpuMs(s.pid);
    for (let i = 0; i < MESSAGES; i++) {
      times.push(await s.pool.deliver(() => s.send()));
      await sleep(PAUSE);
    }
    s.cpu.push((threadCpuMs(s.pid) - c0) / MESSAGES);
    s.rounds.push(median(times));
  }
  const line = servers.map((s) => `${s.label} ${s.rounds[round].toFixed(2)} ms`).join(', ');
  const ratios = reference ? `; over ejabberd: ${servers.filter((s) => s !== reference)
    .map((s) => `${s.label} ${(s.rounds[round] / reference.rounds[round]).toFixed(2)}`).join(', ')}` : '';
  console.log(`round ${round + 1}: ${line}${ratios}; load ${loadAverage()}`);
}

console.log(`\n${MEMBERS} members, ${ROUNDS} alternated rounds of ${MESSAGES} messages each, one at a time (${PAUSE} ms apart); ` +
  `servers on processors ${SERVER_CPUS}, members on ${CLIENT_CPUS}; load ${loadAverage()}`);
for (const s of servers) {
  if (s.answers?.length) console.log(`${s.label}: the POST's answer, median of all ${median(s.answers).toFixed(2)} ms`);
  console.log(`${s.label}: until the last member, median of the rounds ${median(s.rounds).toFixed(2)} ms; ` +
    `CPU ${median(s.cpu).toFixed(2)} ms a message (${((median(s.cpu) * 1000) / MEMBERS).toFixed(2)} µs a delivery); ` +
    `memory ${kib(perMember(s))} KiB a member once messages flowed, ${kib(perIdle(s))} KiB an idle socket; ` +
    `the second half ${kib(marginalMember(s))} KiB a member once messages flowed, ${kib(marginalIdle(s))} KiB an idle socket`);
}
if (reference) {
  for (const s of servers.filter((x) => x !== reference)) {
    const r = s.rounds.map((v, i) => v / reference.rounds[i]);
    console.log(`${s.label}/ejabberd per round: ${r.map((v) => v.toFixed(2)).join(' ')}; median ${median(r).toFixed(2)}` +
      (s.ours ? `; memory a member ${(perMember(s) / perMember(reference)).toFixed(2)}; CPU a message ${(median(s.cpu) / median(reference.cpu)).toFixed(2)}` : ''));
  }
}
for (const floor of servers.filter((s) => s.floor)) {
  for (const s of servers.filter((x) => x.ours)) {
    const r = s.rounds.map((v, i) => v / floor.rounds[i]);
    console.log(`${s.label}/${floor.label} per round: ${r.map((v) => v.toFixed(2)).join(' ')}; median ${median(r).toFixed(2)}`);
  }
}
for (const s of servers) s.pool.close();
for (const s of servers) s.child?.kill('SIGTERM');
await sleep(500);
if (dbs.length) await stopBench(dbs[0]);
for (const db of dbs.slice(1)) psql(process.env.BENCH_PG_URL, `DROP DATABASE ${db.dbName} WITH (FORCE)`);
process.exit(0);

// Driven by run.sh (a private cluster logging as JSON lines, on BENCH_PG_CPUS). On the channels of
// seed.mjs (1,000,000 messages and 10,000 beside them):
//
// 1. Search growth: for each phrase (found nowhere, a word in every 1,000th message, a word in
//    every message, a two-character phrase in most messages, one in every 1,000th, and two letters
//    of almost every message side by side in every 1,000th), the route's
//    p50 on the big channel over its p50 on the small one, from wrk with BENCH_SEARCH_CLIENTS
//    connections (default 4), in BENCH_ROUNDS alternated rounds (default 3) of BENCH_WRK_SECONDS
//    each (default 4): each round's ratio and the median.
// 2. The newest page and a deep "before" page (half-way into the big channel's history) of 50
//    messages, at BENCH_CLIENTS clients (default 16), against the same statements through pgbench
//    (bench/lib/api.mjs, pinned).
//
// The server runs on BENCH_SERVER_CPUS (default 4,5), wrk on BENCH_CLIENT_CPUS (default 6,7) and
// pgbench, in the server's place, on BENCH_SERVER_CPUS. BENCH_PARTS (search,pages) picks the parts.
import { loadAverage, printResults, runScenarios, wrkLoad } from '../lib/api.mjs';
import { benchDatabase, keepAliveClient, startBenchServer, stopBench } from '../lib/http.mjs';
import { CLIENT_CPUS, SERVER_CPUS, median } from '../lib/pinned.mjs';
import { token, uid } from '../lib/sql.mjs';
import { BIG, BIG_CHANNEL, ORG, PROJECT, SMALL, SMALL_CHANNEL, bigChannelTime, seedChannels } from './seed.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);
const SECONDS = Number(process.env.BENCH_WRK_SECONDS ?? 4);
const SEARCH_CLIENTS = Number(process.env.BENCH_SEARCH_CLIENTS ?? 4);
const CLIENTS = Number(process.env.BENCH_CLIENTS ?? 16);
const REQUESTS = Number(process.env.BENCH_REQUESTS ?? 2000);
const PARTS = (process.env.BENCH_PARTS ?? 'search,pages').split(',');

// With BENCH_BASELINE_BIN, the search growth of that build too, on a database of its own
// (migrated by it and seeded alike), in the same rounds.
const BASELINE = process.env.BENCH_BASELINE_BIN;
const builds = [['server', process.env.KOVRA_SERVER_BIN], ...(BASELINE ? [['baseline', BASELINE]] : [])];
const started = [];
for (const [name, bin] of builds) {
  console.log(`seeding ${BIG.toLocaleString('en')} and ${SMALL.toLocaleString('en')} messages for ${name} (${bin})...`);
  const t0 = performance.now();
  const db = await benchDatabase('bench_channel', { bin });
  seedChannels(db.dbUrl);
  console.log(`seeded in ${((performance.now() - t0) / 1000).toFixed(0)} s`);
  const { server, base } = await startBenchServer(db.env, db.port, { cpus: SERVER_CPUS, bin });
  const tokens = [1, 2, 3, 4].map((i) => token(db.env.JWT_ACCESS_SECRET, uid(i), `u${i}`));
  started.push({ name, db, server, base, tokens });
}
const [{ db, server, base, tokens }] = started;
console.log(`server on processors ${SERVER_CPUS}, wrk on ${CLIENT_CPUS}, pgbench on ${SERVER_CPUS}, PostgreSQL on ` +
  `${process.env.BENCH_PG_CPUS ?? '0-3'}; load average ${loadAverage()}`);
const channelPath = (channel) => `/organizations/${ORG}/projects/${PROJECT}/channels/${channel}`;
const send = keepAliveClient(db.port, CLIENTS);

async function expect(path, status = 200) {
  for (const s of started) {
    const got = await keepAliveClient(s.db.port, 1)('GET', path, `Bearer ${s.tokens[0]}`);
    if (got !== status) throw new Error(`${s.name} ${path}: status ${got}`);
  }
}

if (PARTS.includes('search')) {
  const phrases = [
    ['a phrase found nowhere', 'mor zürafa'],
    ['a word in every 1,000th message', 'zeytinyağı'],
    ['a word in every message', 'mesaj'],
    ['a two-character phrase in most messages', 'an'],
    ['a two-character phrase in every 1,000th message', 'qx'],
    ['two common letters together in every 1,000th message', 'ea'],
  ];
  console.log(`\nsearch, route p50 on ${BIG.toLocaleString('en')} messages over ${SMALL.toLocaleString('en')}, ` +
    `${SEARCH_CLIENTS} connections, ${ROUNDS} alternated rounds of ${SECONDS} s`);
  const summary = [];
  for (const [label, phrase] of phrases) {
    const path = (channel) => `${channelPath(channel)}/search?q=${encodeURIComponent(phrase)}`;
    for (let i = 0; i < 3; i++) {
      await expect(path(BIG_CHANNEL));
      await expect(path(SMALL_CHANNEL));
    }
    const run = (s, channel) => wrkLoad({ label, wrk: { method: 'GET', path: path(channel), tokens: s.tokens } }, `${s.name}-${channel}`,
      { base: s.base, clients: SEARCH_CLIENTS, seconds: SECONDS, serverPid: s.server.pid, pinned: true });
    const ratios = Object.fromEntries(started.map((s) => [s.name, []]));
    for (let round = 1; round <= ROUNDS; round++) {
      // The builds' order and the channels' order flip from round to round.
      const order = round % 2 ? started : [...started].reverse();
      for (const s of order) {
        const [first, second] = round % 2 ? [BIG_CHANNEL, SMALL_CHANNEL] : [SMALL_CHANNEL, BIG_CHANNEL];
        const a = run(s, first);
        const b = run(s, second);
        const [onBig, onSmall] = round % 2 ? [a, b] : [b, a];
        ratios[s.name].push(onBig.p50 / onSmall.p50);
        console.log(`  ${s.name}: ${label} ("${phrase}") round ${round}: ${onBig.p50.toFixed(2)} ms against ${onSmall.p50.toFixed(2)} ms, ` +
          `ratio ${ratios[s.name].at(-1).toFixed(2)} (server CPU ${onBig.cpu.toFixed(2)} / ${onSmall.cpu.toFixed(2)} ms a search); ` +
          `load average ${loadAverage()}`);
      }
    }
    for (const s of started) {
      const r = ratios[s.name];
      summary.push(`${s.name.padEnd(8)} ${label.padEnd(52)} ratios ${r.map((x) => x.toFixed(2)).join(' ')}, median ${median(r).toFixed(2)}`);
    }
  }
  console.log(`\nsearch growth (target at most 3):\n${summary.join('\n')}`);
}

if (PARTS.includes('pages')) {
  const before = bigChannelTime(0.5);
  const scenarios = Object.fromEntries([
    ['newest', `GET the newest 50 of ${BIG.toLocaleString('en')} messages`, `${channelPath(BIG_CHANNEL)}/messages?limit=50`],
    ['before', `GET 50 before the middle of ${BIG.toLocaleString('en')}`,
      `${channelPath(BIG_CHANNEL)}/messages?limit=50&before=${encodeURIComponent(before)}`],
  ].map(([name, label, path]) => [name, {
    label, wrk: { method: 'GET', path, tokens }, send: (client) => send('GET', path, `Bearer ${tokens[client % tokens.length]}`), status: 200,
  }]));
  const results = await runScenarios(scenarios, {
    db, base, serverPid: server.pid, requests: REQUESTS, clients: CLIENTS, pinned: true,
  });
  printResults(results, { clients: CLIENTS, requests: REQUESTS });
  console.log('target: server p50 at most 1.2 times the bare SQL p50');
}

for (const s of started) await stopBench(s.db);
process.exit(0);

// The scenario rounds of the SQL-side benchmarks: requests from the node client of http.mjs and
// from wrk, put beside the same statements run alone through pgbench, and the table of results.
// The environment comes from bench_sql_cluster (bench/lib/bench.sh).
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { closedLoop } from './http.mjs';
import { CLIENT_CPUS, SERVER_CPUS } from './pinned.mjs';
import { alternatingRounds, captureStatements, contextSwitches, cpuMs, pgbenchScript, runPgbench, sleep, xactCount } from './sql.mjs';

const { BENCH_WORK } = process.env;

async function once(s, client) {
  const status = await s.send(client);
  if (status !== s.status) throw new Error(`${s.label}: status ${status}`);
}

// The same load from wrk (written in C, like pgbench), so that the client's own time does not
// count against the server: `clients` connections on 4 threads for `seconds`, thread n with
// s.wrk.tokens[n - 1]; a POST sends {"content": "wrk mesajı <n>"}. A status outside 2xx fails
// the run. `pinned`: wrk runs on the load generator's processors (CLIENT_CPUS), one thread each.
export function wrkLoad(s, name, { base, clients, seconds, serverPid, pinned = false }) {
  const lua = join(BENCH_WORK, `${name}.lua`);
  writeFileSync(lua, `
local tokens = {${s.wrk.tokens.map((t) => `"${t}"`).join(',')}}
local n = 0
function setup(thread) n = n + 1; thread:set("token", tokens[n]) end
local seq = 0
function request()
  local body = nil
  if ${s.wrk.method === 'POST' ? 'true' : 'false'} then seq = seq + 1; body = '{"content":"wrk mesajı ' .. seq .. '"}' end
  local headers = { ["Authorization"] = "Bearer " .. token }
  if body then headers["Content-Type"] = "application/json" end
  return wrk.format("${s.wrk.method}", "${s.wrk.path}", headers, body)
end
function done(summary, latency, requests)
  io.write(string.format("WRK %d %d %.3f %.3f\\n", summary.requests, summary.duration,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
`);
  const c0 = cpuMs(serverPid);
  const s0 = contextSwitches(serverPid);
  const threads = pinned ? Math.min(clients, CLIENT_CPUS.split(',').length) : 4;
  // wrk leaves out the requests that take longer than its timeout (2 s by default): a slow request
  // must count.
  const wrk = ['wrk', `-t${threads}`, `-c${clients}`, `-d${seconds}s`, '--timeout', '60s', '-s', lua, base];
  const out = pinned ? execFileSync('taskset', ['-c', CLIENT_CPUS, ...wrk], { encoding: 'utf8' })
    : execFileSync(wrk[0], wrk.slice(1), { encoding: 'utf8' });
  const cpu = cpuMs(serverPid) - c0;
  const switches = contextSwitches(serverPid) - s0;
  const m = /WRK (\d+) (\d+) ([\d.]+) ([\d.]+)/.exec(out);
  if (!m) throw new Error(`wrk: ${out}`);
  if (/Non-2xx/.test(out)) throw new Error(`wrk saw unexpected statuses:\n${out}`);
  const requests = Number(m[1]);
  return { p50: Number(m[3]), p99: Number(m[4]), rps: requests / (Number(m[2]) / 1e6), cpu: cpu / requests,
    switches: switches / requests, requests };
}

// Warms a server up on the scenario, records the statements of one request from the server log
// (their count is the database round trips of a request) and runs `requests` requests from the
// node client: { statements, measured, cpu (server CPU ms a request), perRequest (transactions) }.
async function nodeRun(s, { db, serverPid, requests, clients }) {
  for (let i = 0; i < 200; i++) await once(s, i);
  const statements = await captureStatements(db.dbName, () => once(s, 7));
  const x0 = xactCount(db.dbUrl, db.dbName);
  const c0 = cpuMs(serverPid);
  const measured = await closedLoop(requests, clients, (client) => once(s, client));
  const cpu = (cpuMs(serverPid) - c0) / requests;
  await sleep(2000); // backends flush their counters after a second of rest
  return { statements, measured, cpu, perRequest: (xactCount(db.dbUrl, db.dbName) - x0) / requests };
}

// For each scenario { label, send(client), status, wrk: { method, path, tokens } }: warms up,
// records the statements of one request, runs `requests` requests from the node client, then
// alternating rounds of pgbench on the recorded statements and of wrk. `fresh(sql, n)` names the
// parameters that get a new UUID on every pgbench run. With `baseline` { scenarios, base,
// serverPid } (another build serving the same database, its scenarios under the same names), that
// server gets the same node run after ours and a wrk load after ours in every round, so both
// builds meet the same machine. Returns one result a scenario; its `served` is the number of
// requests our server answered in all (warm-up, node client and wrk rounds). With `pinned` (the
// servers started on SERVER_CPUS), wrk runs on CLIENT_CPUS and pgbench, which stands in for the
// server as the database's client, on SERVER_CPUS; every second round runs wrk first, and each
// round's p50 ratio is printed as it ends.
export async function runScenarios(scenarios, { db, base, serverPid, requests, clients, fresh = () => false, baseline, pinned = false }) {
  const rounds = Number(process.env.BENCH_ROUNDS ?? 3);
  const seconds = Number(process.env.BENCH_WRK_SECONDS ?? 4);
  const results = [];
  for (const [name, s] of Object.entries(scenarios)) {
    let served = 201 + requests;
    const ours = await nodeRun(s, { db, serverPid, requests, clients });
    const other = baseline && (await nodeRun(baseline.scenarios[name], { db, serverPid: baseline.serverPid, requests, clients }));
    const script = pgbenchScript(ours.statements, name, fresh);
    let bare;
    const otherRounds = [];
    const cpus = pinned ? SERVER_CPUS : undefined;
    const median = alternatingRounds(rounds, () => (bare = runPgbench(script, { name, url: db.dbUrl, clients, requests, cpus })),
      () => {
        const r = wrkLoad(s, name, { base, clients, seconds, serverPid, pinned });
        served += r.requests;
        if (baseline) {
          const b = wrkLoad(baseline.scenarios[name], `${name}-baseline`, { base: baseline.base, clients, seconds, serverPid: baseline.serverPid, pinned });
          otherRounds.push({ wrk: b, bare, ratio: b.p50 / bare.p50 });
        }
        return r;
      }, {
        flip: pinned,
        onRound: (k, r) => {
          if (!pinned) return;
          const other = baseline ? `; baseline p50 ${otherRounds.at(-1).wrk.p50.toFixed(2)} ms, ratio ${otherRounds.at(-1).ratio.toFixed(2)}` : '';
          console.log(`  ${s.label} round ${k + 1}: server p50 ${r.server.p50.toFixed(2)} ms, SQL p50 ${r.bare.p50.toFixed(2)} ms, ` +
            `ratio ${r.ratio.toFixed(2)}${other}; load average ${loadAverage()}`);
        },
      });
    const result = { name, label: s.label, server: ours.measured, wrk: median.server, bare: median.bare, ratios: median.ratios,
      statements: ours.statements.length, perRequest: ours.perRequest, cpu: ours.cpu, served };
    if (other) {
      const mid = [...otherRounds].sort((a, b) => a.ratio - b.ratio)[Math.floor(otherRounds.length / 2)];
      result.baseline = { server: other.measured, wrk: mid.wrk, bare: mid.bare, ratios: otherRounds.map((r) => r.ratio),
        statements: other.statements.length, cpu: other.cpu };
    }
    results.push(result);
  }
  return results;
}

// The first three figures of /proc/loadavg.
export const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// The table of the results.
export function printResults(results, { clients, requests }) {
  const f = (v) => v.toFixed(2).padStart(7);
  console.log(`\n${clients} concurrent clients, ${requests} requests per scenario; latencies in ms; load average ${loadAverage()}\n`);
  console.log('scenario                                         server p50  p99 | bare SQL p50  p99 | p50 ratio | round trips | xacts/req');
  for (const r of results) {
    console.log(`${r.label.padEnd(48)} ${f(r.server.p50)} ${f(r.server.p99)} | ${f(r.bare.p50)} ${f(r.bare.p99)} | ${(r.server.p50 / r.bare.p50).toFixed(2).padStart(9)} | ${String(r.statements).padStart(11)} | ${r.perRequest.toFixed(2)}`);
    console.log(`${''.padEnd(48)} ${r.server.rps.toFixed(0)} requests/s, server CPU ${r.cpu.toFixed(2)} ms per request (node client)`);
    console.log(`${'  the same load from wrk, median round'.padEnd(48)} ${f(r.wrk.p50)} ${f(r.wrk.p99)} | ${f(r.bare.p50)} ${f(r.bare.p99)} | ${(r.wrk.p50 / r.bare.p50).toFixed(2).padStart(9)} |`);
    console.log(`${''.padEnd(48)} ${r.wrk.rps.toFixed(0)} requests/s, server CPU ${r.wrk.cpu.toFixed(2)} ms and ${r.wrk.switches.toFixed(2)} sleeps (voluntary context switches) per request; p50 ratios of the rounds: ${r.ratios.map((x) => x.toFixed(2)).join(' ')}`);
    const b = r.baseline;
    if (!b) continue;
    console.log(`${'  baseline build, node client'.padEnd(48)} ${f(b.server.p50)} ${f(b.server.p99)} | ${f(r.bare.p50)} ${f(r.bare.p99)} | ${(b.server.p50 / r.bare.p50).toFixed(2).padStart(9)} | ${String(b.statements).padStart(11)} |`);
    console.log(`${''.padEnd(48)} ${b.server.rps.toFixed(0)} requests/s, server CPU ${b.cpu.toFixed(2)} ms per request (node client)`);
    console.log(`${'  baseline build, wrk, median round'.padEnd(48)} ${f(b.wrk.p50)} ${f(b.wrk.p99)} | ${f(b.bare.p50)} ${f(b.bare.p99)} | ${(b.wrk.p50 / b.bare.p50).toFixed(2).padStart(9)} |`);
    console.log(`${''.padEnd(48)} ${b.wrk.rps.toFixed(0)} requests/s, server CPU ${b.wrk.cpu.toFixed(2)} ms per request; p50 ratios of the rounds: ${b.ratios.map((x) => x.toFixed(2)).join(' ')}`);
  }
  if (process.env.BENCH_SHOW_SQL) for (const r of results) console.log(readFileSync(join(BENCH_WORK, `${r.name}.sql`), 'utf8'));
}

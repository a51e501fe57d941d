// Side-by-side measurements with the processors split: the server and its reference (nginx) on
// the same processors (BENCH_SERVER_CPUS, default 4,5), the load generator on others
// (BENCH_CLIENT_CPUS, default 6,7). Rounds alternate between the two; each round gives a ratio,
// and the median of the ratios is the figure.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { freePort, sleep } from './sql.mjs';

export const SERVER_CPUS = process.env.BENCH_SERVER_CPUS ?? '4,5';
export const CLIENT_CPUS = process.env.BENCH_CLIENT_CPUS ?? '6,7';
export const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);
export const SECONDS = Number(process.env.BENCH_SECONDS ?? 4);
const clientThreads = CLIENT_CPUS.split(',').length;

// nginx with two workers on the server's processors, serving `http` (directives of the http block,
// where PORT stands for its port); { port, stop() }.
export async function startNginx(work, name, http, { workers = 2, connections = 4096 } = {}) {
  const dir = join(work, name);
  mkdirSync(join(dir, 'tmp'), { recursive: true });
  chmodSync(join(dir, 'tmp'), 0o777); // nginx's workers may run as another user
  const port = await freePort();
  writeFileSync(join(dir, 'nginx.conf'), `
worker_processes ${workers}; worker_rlimit_nofile 65536; pid ${dir}/nginx.pid; error_log ${dir}/error.log;
events { worker_connections ${connections}; }
http { access_log off; keepalive_requests 100000000; client_body_temp_path ${dir}/tmp;
${http.replaceAll('PORT', String(port))}
}`);
  const child = spawn('taskset', ['-c', SERVER_CPUS, 'nginx', '-p', dir, '-c', join(dir, 'nginx.conf'), '-g', 'daemon off;'],
    { stdio: 'ignore' });
  for (let i = 0; i < 100; i++) {
    try {
      await fetch(`http://127.0.0.1:${port}/`);
      break;
    } catch {
      await sleep(50);
    }
  }
  return { port, stop: () => child.kill('SIGTERM') };
}

// wrk over `paths` (in turn) with `connections` connections: { rps, mbs, p99 } (requests a
// second, MiB a second, p99 latency in ms).
export function wrk(base, paths, connections, headers = {}, work = process.env.BENCH_WORK) {
  const lua = join(work, `wrk-${process.pid}-${Math.random()}.lua`);
  writeFileSync(lua, `
local paths = {${paths.map((p) => `"${p}"`).join(',')}}
local i = 0
function request()
  i = i + 1
  return wrk.format("GET", paths[(i % #paths) + 1], {${Object.entries(headers).map(([k, v]) => `["${k}"] = "${v}"`).join(',')}})
end
function done(summary, latency, requests)
  io.write(string.format("WRK %d %d %d %.3f %d %d\\n", summary.requests, summary.bytes, summary.duration,
    latency:percentile(99) / 1000, summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,
    summary.errors.status))
end`);
  const threads = Math.min(clientThreads, connections);
  const out = execFileSync('taskset', ['-c', CLIENT_CPUS, 'wrk', `-t${threads}`, `-c${connections}`, `-d${SECONDS}s`,
    '--timeout', '10s', '-s', lua, base], { encoding: 'utf8', maxBuffer: 1 << 24 });
  const [, requests, bytes, micros, p99, errors, status] = out.match(/WRK (\d+) (\d+) (\d+) ([\d.]+) (\d+) (\d+)/).map(Number);
  return { rps: requests / (micros / 1e6), mbs: bytes / 1048576 / (micros / 1e6), p99, errors, status };
}

// h2load (HTTP/2 over cleartext, prior knowledge) over `paths` with `connections` connections of
// one stream each: { rps, mbs }.
export function h2load(base, paths, connections, headers = {}, work = process.env.BENCH_WORK) {
  const list = join(work, `h2load-${process.pid}-${Math.random()}.txt`);
  writeFileSync(list, paths.map((p) => base + p).join('\n') + '\n');
  const args = ['-c', CLIENT_CPUS, 'h2load', '-t', String(Math.min(clientThreads, connections)), '-c', String(connections),
    '-m', '1', '-D', String(SECONDS), '-i', list];
  for (const [k, v] of Object.entries(headers)) args.push('-H', `${k}: ${v}`);
  const out = execFileSync('taskset', args, { encoding: 'utf8', maxBuffer: 1 << 24 });
  const m = out.match(/finished in ([\d.]+)(m?s), ([\d.]+) req\/s, ([\d.]+)([KMG]?B)\/s/);
  if (!m) throw new Error(`h2load: ${out}`);
  const scale = { B: 1 / 1048576, KB: 1 / 1024, MB: 1, GB: 1024 }[m[5]];
  const failed = Number(out.match(/(\d+) failed/)?.[1] ?? 0);
  return { rps: Number(m[3]), mbs: Number(m[4]) * scale, failed };
}

export const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};

// Runs `ours()` and `theirs()` in alternating order over ROUNDS rounds; prints each round's
// figures (under `names`) and ratio (of `figure` of each, ours over theirs) and the median;
// returns the ratios.
export function alternate(label, ours, theirs, figure, unit, target, names = ['server', 'nginx']) {
  const ratios = [];
  for (let round = 1; round <= ROUNDS; round++) {
    const first = round % 2 ? ours : theirs;
    const second = round % 2 ? theirs : ours;
    const a = first();
    const b = second();
    const [o, t] = round % 2 ? [a, b] : [b, a];
    const ratio = figure(o) / figure(t);
    ratios.push(ratio);
    console.log(`  ${label} round ${round}: ${names[0]} ${figure(o).toPrecision(4)} ${unit}, ${names[1]} ${figure(t).toPrecision(4)} ${unit}, ` +
      `ratio ${ratio.toFixed(2)}`);
  }
  console.log(`${label}: ratios ${ratios.map((r) => r.toFixed(2)).join(' ')}, median ${median(ratios).toFixed(2)} (target ${target})`);
  return ratios;
}

// Peak resident memory of a process in KiB, and its reset (the kernel's clear_refs 5).
export const peakKiB = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmHWM:\s+(\d+)/)[1]);
export const resetPeak = (pid) => {
  try {
    writeFileSync(`/proc/${pid}/clear_refs`, '5');
  } catch {}
};

export function describe() {
  const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`server and nginx on processors ${SERVER_CPUS}, load generator on ${CLIENT_CPUS}; ${ROUNDS} alternated rounds of ` +
    `${SECONDS} s; load average ${load}`);
}

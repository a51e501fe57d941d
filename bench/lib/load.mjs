// Pieces of the broadcast load scripts: options, the server's memory and processor time, the
// worker processes and their delivery records, and the summary of a run.
import { execFileSync, fork } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';

export { sleep };

// Wall-clock milliseconds with a fraction.
export const now = () => performance.timeOrigin + performance.now();

// --name value pairs of the command line; the counts and the pid are numbers.
export function args() {
  const out = { clients: 2000, broadcasts: 1000, workers: 8, 'time-limit': 60, cycles: 0, settle: 8 };
  const a = process.argv.slice(2);
  for (let i = 0; i < a.length; i += 2) out[a[i].replace(/^--/, '')] = a[i + 1];
  for (const k of ['clients', 'broadcasts', 'workers', 'time-limit', 'pid', 'cycles', 'settle']) if (k in out) out[k] = Number(out[k]);
  return out;
}

// Resolves to the forked `child`'s next message of that `type`.
export const childMessage = (child, type) => new Promise((resolve) => {
  const on = (m) => {
    if (m.type !== type) return;
    child.off('message', on);
    resolve(m);
  };
  child.on('message', on);
});

// `processes` children forked from `script` with `env` added to this process's, pinned to the
// `cpus` list when given and killed when this process exits; `reply(child, type)` resolves to the
// child's next message of that type, `started` once every child has sent {type: 'started'}.
export function childPool(script, env, processes, cpus) {
  const children = Array.from({ length: processes }, () => fork(script, [], { env: { ...process.env, ...env } }));
  if (cpus) for (const c of children) execFileSync('taskset', ['-a', '-p', '-c', cpus, String(c.pid)], { stdio: 'ignore' });
  process.on('exit', () => children.forEach((c) => c.kill('SIGKILL')));
  const started = Promise.all(children.map((c) => childMessage(c, 'started')));
  return { children, reply: childMessage, started };
}

// `count` tokens of a file of one token a line, from the line `from` on (0 is the first).
export function readTokens(file, from, count) {
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).slice(from, from + count);
}

export function rssKiB(pid) {
  return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

// User + system processor seconds of a process so far.
export function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime, stime in clock ticks (100/s)
}

export function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// The messages of that type from every child process, or null after `ms`. The timer ends with the
// wait, so that it does not hold the process for the rest of `ms`.
export function waitAll(children, type, ms) {
  let timer;
  return Promise.race([
    Promise.all(children.map((c) => new Promise((r) => c.on('message', (m) => m.type === type && r(m))))),
    new Promise((r) => {
      timer = setTimeout(() => r(null), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// A worker's record of `expected` deliveries. `onTick(sentAt)` counts one; the "done" report goes to
// the coordinator once all have arrived or when it says "stop". "go" starts the processor clock
// and "exit" closes `sockets` and ends the process.
export function tickRecorder(expected, sockets) {
  const latencies = new Float64Array(expected);
  let received = 0;
  let lastAt = 0;
  let reported = false;
  let cpuStart = process.cpuUsage();
  const report = () => {
    if (reported) return;
    reported = true;
    const cpu = process.cpuUsage(cpuStart);
    process.send({
      type: 'done',
      received,
      lastAt,
      cpu: (cpu.user + cpu.system) / 1e6,
      latencies: latencies.subarray(0, Math.min(received, expected)),
    });
  };
  process.on('message', (m) => {
    if (m.type === 'go') cpuStart = process.cpuUsage();
    if (m.type === 'stop') report();
    if (m.type === 'exit') {
      for (const s of sockets) s.close();
      process.exit(0);
    }
  });
  return {
    onTick(sentAt) {
      const at = now();
      if (received < expected) latencies[received] = at - sentAt;
      received++;
      lastAt = at;
      if (received === expected) report();
    },
  };
}

// The workers' "done" reports together: deliveries, the last arrival, the sorted latencies and
// the workers' processor seconds.
export function mergeReports(results) {
  const all = new Float64Array(results.reduce((a, r) => a + r.latencies.length, 0));
  let off = 0;
  for (const r of results) {
    all.set(r.latencies, off);
    off += r.latencies.length;
  }
  all.sort();
  return {
    received: results.reduce((a, r) => a + r.received, 0),
    lastAt: Math.max(...results.map((r) => r.lastAt)),
    latencies: all,
    clientCpu: results.reduce((a, r) => a + r.cpu, 0),
  };
}

// The delivery fields of the result line, in their order.
export function deliverySummary({ connected, connectSeconds, broadcasts, merged, startedAt, serverCpu }) {
  const seconds = (merged.lastAt - startedAt) / 1000;
  return {
    clients: connected,
    connect_seconds: Number(connectSeconds.toFixed(2)),
    broadcasts,
    expected: connected * broadcasts,
    received: merged.received,
    seconds: Number(seconds.toFixed(3)),
    messages_per_second: Math.round(merged.received / seconds),
    latency_ms_p50: Number(percentile(merged.latencies, 50).toFixed(2)),
    latency_ms_p99: Number(percentile(merged.latencies, 99).toFixed(2)),
    server_cpu_seconds: Number(serverCpu.toFixed(2)),
    client_cpu_seconds: Number(merged.clientCpu.toFixed(2)),
  };
}

// The scenario of bench/releases/manifest_memory.sh (see there). The server's memory figures are
// read from /proc: VmHWM (the peak resident size, reset before each request through
// /proc/<pid>/clear_refs) and VmRSS.
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { benchDatabase, startBenchServer, stopBench } from '../lib/http.mjs';
import { seedOwnedProject, sleep, token } from '../lib/sql.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 2);
const FILES = 200000;
const MiB = 1048576;
const fmt = (n, d = 0) => n.toFixed(d);

const db = await benchDatabase('bench_manifest');
const { owner, org, project } = seedOwnedProject(db.dbUrl);
const server = await startBenchServer(db.env, db.port);
const auth = `Bearer ${token(db.env.JWT_ACCESS_SECRET, owner, 'u1')}`;
const base = `/organizations/${org}/projects/${project}/releases`;

const status = () => readFileSync(`/proc/${server.pid}/status`, 'utf8');
const kib = (field) => Number(status().match(new RegExp(`${field}:\\s+(\\d+)`))[1]);
// Writing 5 to clear_refs resets the peak resident size to the current one.
const resetPeak = () => {
  try {
    writeFileSync(`/proc/${server.pid}/clear_refs`, '5');
  } catch {} // without it the peak is the process's own since its start
};

// An executable of size 0 (no chunks) and 199,999 files of two one-byte chunks each (with their
// lengths, which keeps the release within its total size), every chunk distinct: 399,998 chunks.
function manifestBody(round) {
  const files = [{ path: 'Oyun.exe', size: 0, chunks: [] }];
  for (let i = 1; i < FILES; i++) {
    const chunks = [0, 1].map((k) => createHash('sha256').update(`${round} ${i} ${k}`).digest('hex'));
    files.push({ path: `veri/d${String(i % 1000).padStart(3, '0')}/dosya-${String(i).padStart(6, '0')}.pak`, size: 2, chunks, lengths: [1, 1] });
  }
  return JSON.stringify({ channel: 'ana', version: `1.0.${round}`, executable: 'Oyun.exe', files });
}

try {
  for (let i = 0; i < 20; i++) await fetch(server.base + '/health');
  for (let round = 0; round < ROUNDS; round++) {
    const body = manifestBody(round);
    await sleep(500);
    const before = kib('VmRSS');
    resetPeak();
    const t = performance.now();
    const res = await fetch(server.base + base, {
      method: 'POST', headers: { authorization: auth, 'content-type': 'application/json' }, body,
    });
    const answer = await res.json();
    const seconds = (performance.now() - t) / 1000;
    if (res.status !== 201 || answer.missing?.length !== 2 * (FILES - 1)) {
      throw new Error(`create answered ${res.status}: ${JSON.stringify(answer).slice(0, 300)}`);
    }
    const peak = kib('VmHWM');
    await sleep(2000);
    const after = kib('VmRSS');
    const bodyMB = Buffer.byteLength(body) / MiB;
    console.log(`round ${round + 1}: body ${fmt(bodyMB, 1)} MiB, created in ${fmt(seconds, 2)} s; resident before ` +
      `${fmt(before / 1024)} MiB, peak ${fmt(peak / 1024)} MiB (+${fmt((peak - before) / 1024)} MiB = ` +
      `${fmt((peak - before) / 1024 / bodyMB, 2)}x the body; target <= 4x), after ${fmt(after / 1024)} MiB ` +
      `(+${fmt((after - before) / 1024)} MiB; target <= 64 MiB)`);
  }
} finally {
  await stopBench(db);
}

// The figures of bench/uploads/pinned.sh (see there).
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { chmodSync, createWriteStream, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { once } from 'node:events';
import { benchDatabase, startBenchServer, stopBench } from '../lib/http.mjs';
import { alternate, CLIENT_CPUS, describe, h2load, median, peakKiB, resetPeak, ROUNDS, SERVER_CPUS, startNginx, wrk } from '../lib/pinned.mjs';
import { seedOwnedProject, token, uid } from '../lib/sql.mjs';

const { BENCH_WORK } = process.env;
const MIB = 1048576;
const SIZE = Number(process.env.BENCH_UPLOAD_MIB ?? 100) * MIB;
// The parts to measure, in this order: get, intake, together, chunks, health.
const PARTS = new Set((process.env.BENCH_PARTS ?? 'get,intake,together,chunks,health').split(','));

const db = await benchDatabase('bench_up');
const uploads = db.env.KOVRA_UPLOAD_DIR;
mkdirSync(uploads, { recursive: true });
const id = `${randomUUID()}.bin`;
const bytes = randomBytes(SIZE);
writeFileSync(join(uploads, id), bytes);
writeFileSync(join(uploads, `${id}.json`),
  JSON.stringify({ name: 'paket.bin', type: 'application/octet-stream', declaredType: '', size: SIZE, userId: 'bench' }));
const statics = join(BENCH_WORK, 'static');
mkdirSync(join(statics, 'uploads'), { recursive: true });
writeFileSync(join(statics, 'health'), '{"status":"ok","version":"0.0.0"}');
execFileSync('ln', ['-s', join(uploads, id), join(statics, 'uploads', id)]);
const dav = join(BENCH_WORK, 'dav');
mkdirSync(dav, { recursive: true });
// nginx's workers may run as another user: they read the uploads folder and write into dav/.
chmodSync(db.env.KOVRA_SERVER_DATA_DIR, 0o755);
chmodSync(uploads, 0o755);
chmodSync(dav, 0o777);

const server = await startBenchServer(db.env, db.port, { cpus: SERVER_CPUS });
const nginx = await startNginx(BENCH_WORK, 'nginx', `
  sendfile on; client_max_body_size 400m; client_body_buffer_size 1m;
  server { listen 127.0.0.1:PORT; root ${statics}; location /dav/ { alias ${dav}/; dav_methods PUT; } }`);
const nginx2 = await startNginx(BENCH_WORK, 'nginx-h2', `
  sendfile on;
  server { listen 127.0.0.1:PORT http2; root ${statics}; }`);
// A failed measurement ends the run: nginx goes with it.
process.on('exit', () => {
  nginx.stop();
  nginx2.stop();
});
const ours = server.base;
const theirs = `http://127.0.0.1:${nginx.port}`;
const theirs2 = `http://127.0.0.1:${nginx2.port}`;
describe();

if (PARTS.has('get')) {
  console.log(`GET of a ${SIZE / MIB} MiB upload, 8 clients:`);
  alternate('HTTP/1.1 MB/s', () => wrk(ours, [`/uploads/${id}`], 8), () => wrk(theirs, [`/uploads/${id}`], 8),
    (r) => r.mbs, 'MB/s', 'at least 1.0');
  alternate('HTTP/2 MB/s', () => h2load(ours, [`/uploads/${id}`], 8), () => h2load(theirs2, [`/uploads/${id}`], 8),
    (r) => r.mbs, 'MB/s', 'at least 0.8');
}

// The intake: POST /uploads of the file as a data URL, against nginx writing the same body into
// a file (DAV PUT).
const body = join(BENCH_WORK, 'body.json');
{
  const out = createWriteStream(body);
  out.write('{"name":"big.bin","data":"data:application/octet-stream;base64,');
  for (let at = 0; at < SIZE; at += 3 * MIB) out.write(bytes.subarray(at, Math.min(SIZE, at + 3 * MIB)).toString('base64'));
  out.end('"}');
  await once(out, 'finish');
}
const bodyBytes = Number(execFileSync('stat', ['-c', '%s', body], { encoding: 'utf8' }));
const auth = `authorization: Bearer ${token(db.env.JWT_ACCESS_SECRET, uid(1), 'bench')}`;
const curl = (...args) => {
  const out = execFileSync('taskset', ['-c', CLIENT_CPUS, 'curl', '-s', '-o', '/dev/null', '-w', '%{http_code} %{time_total}',
    '-H', 'Expect:', ...args], { encoding: 'utf8' });
  const [status, seconds] = out.split(' ');
  return { status: Number(status), seconds: Number(seconds) };
};
// Resident memory now, in KiB.
const rssKiB = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);
const clearUploads = () => {
  for (const f of readdirSync(uploads)) if (f !== id && f !== `${id}.json`) rmSync(join(uploads, f));
};
// `count` curl processes at once, each running its list of transfers (curl argument lists) on one
// connection; the wall-clock seconds until the last ends. Every answer must be in `ok`.
const curlsAtOnce = (lists, ok) => {
  const script = lists.map((args) => `taskset -c ${CLIENT_CPUS} curl -s -o /dev/null -w '%{http_code}\\n' -H 'Expect:' ` +
    args.map((a) => `'${a}'`).join(' ') + ' &').join('\n') + '\nwait';
  const t = performance.now();
  const out = execFileSync('sh', ['-c', script], { encoding: 'utf8', maxBuffer: 1 << 24 });
  const seconds = (performance.now() - t) / 1000;
  const statuses = out.trim().split(/\s+/).map(Number);
  const bad = statuses.filter((s) => !ok.includes(s));
  if (bad.length > 0 || statuses.length === 0) throw new Error(`answers ${statuses.join(' ')}`);
  return { seconds };
};
// One transfer takes 50-150 ms, and on this machine its time falls into one of two bands a
// factor of two apart, for the server and nginx alike; a round's figure on each side is the
// median of BENCH_INTAKE_TRANSFERS (5) transfers in a row.
const TRANSFERS = Number(process.env.BENCH_INTAKE_TRANSFERS ?? 5);
const medianOf = (once) => ({ seconds: median(Array.from({ length: TRANSFERS }, once).map((r) => r.seconds)) });
if (PARTS.has('intake')) {
  const peaks = [];
  console.log(`intake of ${SIZE / MIB} MiB (a body of ${(bodyBytes / 1e6).toFixed(0)} MB), median of ${TRANSFERS} transfers a round:`);
  alternate('intake seconds (server over nginx)', () => medianOf(() => {
    clearUploads();
    resetPeak(server.pid);
    const idle = rssKiB(server.pid);
    const r = curl('-X', 'POST', '-H', auth, '-H', 'content-type: application/json', '-T', body, `${ours}/uploads`);
    if (r.status !== 201) throw new Error(`intake answered ${r.status}`);
    peaks.push(peakKiB(server.pid) - idle);
    return r;
  }), () => medianOf(() => {
    rmSync(join(dav, 'x'), { force: true });
    const r = curl('-T', body, `${theirs}/dav/x`);
    if (r.status !== 201 && r.status !== 204) throw new Error(`nginx PUT answered ${r.status}`);
    return r;
  }), (r) => r.seconds, 's', 'at most 1.5');
  const most = Math.max(...peaks);
  console.log(`intake peak resident memory of the server above idle, the largest of ${peaks.length} intakes: ` +
    `${(most / 1024).toFixed(0)} MiB, ${((most * 1024) / bodyBytes).toFixed(3)} x the body (target at most 0.1)`);
}

// Ten intakes at once: the server's peak resident size.
if (PARTS.has('together')) {
  const together = [];
  for (let round = 1; round <= ROUNDS; round++) {
    clearUploads();
    resetPeak(server.pid);
    const r = curlsAtOnce(Array.from({ length: 10 }, () => ['-X', 'POST', '-H', auth, '-H', 'content-type: application/json',
      '-T', body, `${ours}/uploads`]), [201]);
    together.push(peakKiB(server.pid));
    console.log(`  10 intakes at once round ${round}: ${r.seconds.toFixed(2)} s, peak resident ${(together.at(-1) / 1024).toFixed(0)} MiB`);
  }
  console.log(`10 intakes at once, peak resident MiB: ${together.map((p) => (p / 1024).toFixed(0)).join(' ')} (target at most 200)`);
  clearUploads();
}

// Release chunks: 64 PUTs of 4 MiB by 8 clients (8 chunks each, one connection a client), against
// nginx writing the same files (DAV PUT). The stored chunks go between rounds, so that every round
// writes them all.
if (PARTS.has('chunks')) {
  const CHUNK = 4 * MIB;
  const { owner, org, project } = seedOwnedProject(db.dbUrl);
  const owner_auth = `authorization: Bearer ${token(db.env.JWT_ACCESS_SECRET, owner, 'u1')}`;
  const chunkDir = join(BENCH_WORK, 'chunks-in');
  mkdirSync(chunkDir, { recursive: true });
  const chunks = Array.from({ length: 64 }, (_, i) => {
    const data = randomBytes(CHUNK);
    const file = join(chunkDir, `c${i}`);
    writeFileSync(file, data);
    return { file, hash: createHash('sha256').update(data).digest('hex') };
  });
  const releases = `/organizations/${org}/projects/${project}/releases`;
  const files = chunks.map((c, i) => ({ path: i === 0 ? 'a.exe' : `f${i}.bin`, size: CHUNK, chunks: [c.hash] }));
  const created = JSON.parse(execFileSync('curl', ['-s', '-X', 'POST', '-H', owner_auth, '-H', 'content-type: application/json',
    '--data-binary', JSON.stringify({ channel: 'bench', version: '1', executable: 'a.exe', files }), `${ours}${releases}`],
  { encoding: 'utf8', maxBuffer: 1 << 24 }));
  const release = created.release.id;
  const store = join(db.env.KOVRA_RELEASE_DIR, 'chunks');
  const lists = (url) => Array.from({ length: 8 }, (_, k) => chunks.slice(8 * k, 8 * k + 8).flatMap((c) => ['-o', '/dev/null', '-T', c.file, url(c)]));
  const davChunks = join(dav, 'chunks');
  mkdirSync(davChunks, { recursive: true });
  chmodSync(davChunks, 0o777);
  alternate('64 chunk PUTs of 4 MiB by 8 clients, seconds (nginx over server: above 0.77 meets the target)', () => {
    for (const c of chunks) rmSync(join(store, c.hash.slice(0, 2), c.hash.slice(2, 4), c.hash), { force: true });
    return curlsAtOnce(lists((c) => `${ours}${releases}/${release}/chunks/${c.hash}`)
      .map((l) => ['-H', owner_auth, '-H', 'content-type: application/octet-stream', ...l]), [200]);
  }, () => {
    for (const c of chunks) rmSync(join(davChunks, c.hash), { force: true });
    return curlsAtOnce(lists((c) => `${theirs}/dav/chunks/${c.hash}`), [201, 204]);
  }, (r) => 1 / r.seconds, '/s', 'at least 0.77, that is at most 1.3x the time');
}

if (PARTS.has('health')) {
  console.log('GET /health against a static file of nginx, and against the not-found answer:');
  for (const connections of [64, 512, 2000]) {
    alternate(`/health req/s at ${connections}`, () => wrk(ours, ['/health'], connections), () => wrk(theirs, ['/health'], connections),
      (r) => r.rps, 'req/s', 'none');
    alternate(`/health over the not-found answer, req/s at ${connections}`, () => wrk(ours, ['/health'], connections),
      () => wrk(ours, ['/no/such/route'], connections), (r) => r.rps, 'req/s', 'at least 1.0', ['/health', 'not-found']);
  }
  alternate('/health p99 at 2000 (nginx over server: above 0.83 meets the target)', () => wrk(ours, ['/health'], 2000),
    () => wrk(theirs, ['/health'], 2000), (r) => 1 / r.p99, '/ms', 'p99 within 1.2x');
}
console.log(`rounds ${ROUNDS}; load average now ${execFileSync('cat', ['/proc/loadavg'], { encoding: 'utf8' }).trim()}`);
nginx.stop();
nginx2.stop();
await stopBench(db);

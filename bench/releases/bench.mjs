// The scenarios of bench/releases/run.sh (see there). Chunks are random bytes written straight
// into the store's layout; the rows are seeded with SQL, except where the route itself is measured.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { benchDatabase, startBenchServer, stopBench } from '../lib/http.mjs';
import { freePort, psql, seedOwnedProject, token, uid } from '../lib/sql.mjs';

const { BENCH_WORK } = process.env;
const CHUNKS = Number(process.env.BENCH_CHUNKS ?? 256);
const SECONDS = Number(process.env.BENCH_SECONDS ?? 10);
const REFS = Number(process.env.BENCH_REFS ?? 400000);
const SCENARIOS = (process.env.BENCH_SCENARIOS ?? 'download,upload,missing').split(',');
const CHUNK = 4194304;
const sha = (b) => createHash('sha256').update(b).digest('hex');
const mb = (bytes, seconds) => bytes / 1048576 / seconds;
const fmt = (n, d = 1) => n.toFixed(d);

const db = await benchDatabase('bench_rel');
const { owner, org, project } = seedOwnedProject(db.dbUrl);
const server = await startBenchServer(db.env, db.port);
const auth = `Bearer ${token(db.env.JWT_ACCESS_SECRET, owner, 'u1')}`;
const store = join(db.env.KOVRA_RELEASE_DIR, 'chunks');
chmodSync(db.env.KOVRA_SERVER_DATA_DIR, 0o755); // nginx's workers read the same folder
const base = `/organizations/${org}/projects/${project}/releases`;
const chunkFile = (hash) => join(store, hash.slice(0, 2), hash.slice(2, 4), hash);

function writeChunk(bytes) {
  const hash = sha(bytes);
  mkdirSync(join(store, hash.slice(0, 2), hash.slice(2, 4)), { recursive: true });
  writeFileSync(chunkFile(hash), bytes);
  return hash;
}

// A published release that references the hashes, seeded with SQL.
function seedRelease(hashes, version) {
  const id = uid(800000 + Math.floor(Math.random() * 99999));
  const list = `ARRAY[${hashes.map((h) => `'${h}'`).join(',')}]::text[]`;
  psql(db.dbUrl, `
    INSERT INTO "Release" (id, "projectId", channel, version, status, executable, "createdById", "publishedAt")
      VALUES ('${id}', '${project}', 'bench', '${version}', 'PUBLISHED', 'a', '${owner}', now());
    INSERT INTO "ReleaseChunk" (hash, size) SELECT h, ${CHUNK} FROM unnest(${list}) h ON CONFLICT DO NOTHING;
    INSERT INTO "ReleaseChunkRef" ("releaseId", hash) SELECT '${id}', h FROM unnest(${list}) h;`);
  return id;
}

// wrk over the paths in turn: { mbs, p99 } (MB/s, p99 latency in ms).
function wrk(url, paths, headers) {
  const lua = join(BENCH_WORK, `wrk-${Math.random()}.lua`);
  writeFileSync(lua, `
local paths = {${paths.map((p) => `"${p}"`).join(',')}}
local i = 0
function request()
  i = i + 1
  return wrk.format("GET", paths[(i % #paths) + 1], {${Object.entries(headers).map(([k, v]) => `["${k}"] = "${v}"`).join(',')}})
end
function done(summary, latency, requests)
  io.write(string.format("WRK %d %d %d %.3f %d\\n", summary.requests, summary.bytes, summary.duration, latency:percentile(99) / 1000,
    summary.errors.status + summary.errors.read + summary.errors.connect))
end`);
  const out = execFileSync('wrk', ['-t4', '-c16', `-d${SECONDS}s`, '-s', lua, url], { encoding: 'utf8' });
  const [, requests, bytes, micros, p99, errors] = out.match(/WRK (\d+) (\d+) (\d+) ([\d.]+) (\d+)/);
  if (Number(errors) > 0) throw new Error(`wrk ${url}: ${errors} failed requests`);
  return { mbs: mb(Number(bytes), Number(micros) / 1e6), p99: Number(p99), requests: Number(requests) };
}

async function download() {
  const hashes = Array.from({ length: CHUNKS }, () => writeChunk(randomBytes(CHUNK)));
  seedRelease(hashes, 'download');
  const nginxDir = join(BENCH_WORK, 'nginx');
  mkdirSync(join(nginxDir, 'logs'), { recursive: true });
  const port = await freePort();
  writeFileSync(join(nginxDir, 'nginx.conf'), `
worker_processes 4; pid ${nginxDir}/nginx.pid; error_log ${nginxDir}/logs/error.log;
events { worker_connections 256; }
http { access_log off; sendfile on; keepalive_requests 100000;
  server { listen 127.0.0.1:${port}; location /chunks/ { alias ${store}/; } } }`);
  const nginx = spawn('nginx', ['-p', nginxDir, '-c', join(nginxDir, 'nginx.conf'), '-g', 'daemon off;'], { stdio: 'ignore' });
  await new Promise((r) => setTimeout(r, 500));
  try {
    const bare = wrk(`http://127.0.0.1:${port}`, hashes.map((h) => `/chunks/${h.slice(0, 2)}/${h.slice(2, 4)}/${h}`), {});
    const ours = wrk(server.base, hashes.map((h) => `${base}/chunks/${h}`), { Authorization: auth });
    console.log(`download, 16 clients, ${CHUNKS} x 4 MiB: ours ${fmt(ours.mbs)} MB/s p99 ${fmt(ours.p99)} ms; ` +
      `nginx ${fmt(bare.mbs)} MB/s p99 ${fmt(bare.p99)} ms; ratio ${fmt((ours.mbs / bare.mbs) * 100, 0)}% (target >= 80%)`);
  } finally {
    nginx.kill('SIGTERM');
  }
}

// PUT of one chunk on a kept-alive agent.
function put(agent, path, bytes) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: db.port, path, method: 'PUT', agent,
      headers: { authorization: auth, 'content-type': 'application/octet-stream', 'content-length': bytes.length } }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`PUT ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end(bytes);
  });
}

async function upload() {
  const folder = join(BENCH_WORK, 'upload');
  const copies = join(BENCH_WORK, 'copies');
  mkdirSync(folder, { recursive: true });
  mkdirSync(copies, { recursive: true });
  const chunks = Array.from({ length: CHUNKS }, (_, i) => {
    const bytes = randomBytes(CHUNK);
    writeFileSync(join(folder, `c${i}`), bytes);
    return { bytes, hash: sha(bytes) };
  });
  const files = chunks.map((c, i) => ({ path: `f${i}.bin`, size: CHUNK, chunks: [c.hash] }));
  files[0].path = 'a.exe';
  const created = await fetch(server.base + base, {
    method: 'POST', headers: { authorization: auth, 'content-type': 'application/json' },
    body: JSON.stringify({ channel: 'upload', version: '1', executable: 'a.exe', files }),
  }).then((r) => r.json());
  const id = created.release.id;

  let t = performance.now();
  execFileSync('sh', ['-c', `ls "${folder}" | xargs -P8 -I{} sh -c 'sha256sum "${folder}/{}" >/dev/null && cp "${folder}/{}" "${copies}/{}"'`]);
  const bare = (performance.now() - t) / 1000;

  const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
  let next = 0;
  t = performance.now();
  await Promise.all(Array.from({ length: 8 }, async () => {
    while (next < chunks.length) {
      const c = chunks[next++];
      await put(agent, `${base}/${id}/chunks/${c.hash}`, c.bytes);
    }
  }));
  const ours = (performance.now() - t) / 1000;
  agent.destroy();
  const bytes = CHUNKS * CHUNK;
  console.log(`upload, 8 clients, ${CHUNKS} x 4 MiB: ours ${fmt(mb(bytes, ours))} MB/s; sha256sum + cp 8-wide ` +
    `${fmt(mb(bytes, bare))} MB/s; ratio ${fmt((bare / ours) * 100, 0)}% (target >= 60%)`);
}

function peakKiB(pid) {
  return Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmHWM:\s+(\d+)/)[1]);
}

async function missing() {
  // REFS distinct hashes; the first half gets a one-byte file under its name (presence is all
  // that is checked).
  const hashes = Array.from({ length: REFS }, (_, i) => sha(`ref ${i} ${BENCH_WORK}`));
  for (let i = 0; i < REFS / 2; i++) {
    mkdirSync(join(store, hashes[i].slice(0, 2), hashes[i].slice(2, 4)), { recursive: true });
    writeFileSync(chunkFile(hashes[i]), 'x');
  }
  // two one-byte chunks a file: 400,000 chunks stay within the 200,000 files of a manifest
  const files = Array.from({ length: Math.ceil(REFS / 2) }, (_, i) => {
    const chunks = hashes.slice(2 * i, 2 * i + 2);
    return { path: `d${i % 1000}/f${i}.bin`, size: chunks.length, chunks, lengths: chunks.map(() => 1) };
  });
  files[0].path = 'a.exe';
  const before = peakKiB(server.pid);
  let t = performance.now();
  const created = await fetch(server.base + base, {
    method: 'POST', headers: { authorization: auth, 'content-type': 'application/json' },
    body: JSON.stringify({ channel: 'missing', version: '1', executable: 'a.exe', files }),
  }).then((r) => r.json());
  const createSeconds = (performance.now() - t) / 1000;
  const peak = peakKiB(server.pid);
  if (created.missing?.length !== REFS / 2) throw new Error(`create: unexpected answer ${JSON.stringify(created).slice(0, 300)}`);
  const id = created.release.id;

  const rounds = [];
  for (let round = 0; round < 3; round++) {
    t = performance.now();
    const res = await fetch(`${server.base}${base}/${id}/missing`, {
      method: 'POST', headers: { authorization: auth, 'content-type': 'application/json' }, body: '{}',
    }).then((r) => r.json());
    const ours = (performance.now() - t) / 1000;
    if (res.missing.length !== REFS / 2) throw new Error('missing: unexpected answer');
    t = performance.now();
    const listed = execFileSync('psql', ['-qAtX', db.dbUrl, '-c', `SELECT hash FROM "ReleaseChunkRef" WHERE "releaseId" = '${id}' ORDER BY ctid`],
      { encoding: 'utf8', maxBuffer: 1 << 28 }).split('\n');
    const stat = spawnSync('python3', ['-c', `
import os, sys
root = sys.argv[1]
for h in sys.stdin.read().split():
    try: os.stat(os.path.join(root, h[0:2], h[2:4], h))
    except OSError: pass`, store], { input: listed.join('\n') });
    if (stat.status !== 0) throw new Error('stat loop failed');
    const bare = (performance.now() - t) / 1000;
    rounds.push({ ours, bare });
  }
  const best = (k) => Math.min(...rounds.map((r) => r[k]));
  console.log(`missing over ${REFS} references, half stored: ours ${fmt(best('ours'), 2)} s; psql SELECT + one-thread stat ` +
    `${fmt(best('bare'), 2)} s; ratio ${fmt(best('ours') / best('bare'), 2)}x (target <= 1.5x); best of 3`);
  console.log(`create with ${REFS} chunks: ${fmt(createSeconds, 2)} s; server peak memory ${fmt(peak / 1024, 0)} MiB ` +
    `(before the request ${fmt(before / 1024, 0)} MiB)`);
}

try {
  if (SCENARIOS.includes('download')) await download();
  if (SCENARIOS.includes('upload')) await upload();
  if (SCENARIOS.includes('missing')) await missing();
} finally {
  await stopBench(db);
}

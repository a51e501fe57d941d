// The figures of bench/releases/chunks_pinned.sh (see there).
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { benchDatabase, startBenchServer, stopBench } from '../lib/http.mjs';
import { alternate, describe, h2load, SERVER_CPUS, startNginx, wrk } from '../lib/pinned.mjs';
import { psql, seedOwnedProject, token, uid } from '../lib/sql.mjs';

const { BENCH_WORK } = process.env;
const CHUNKS = Number(process.env.BENCH_CHUNKS ?? 64);
const CLIENTS = Number(process.env.BENCH_CLIENTS ?? 64);
const CHUNK = 4194304;
const sha = (b) => createHash('sha256').update(b).digest('hex');

const db = await benchDatabase('bench_chunks');
const { owner, org, project } = seedOwnedProject(db.dbUrl);
const store = join(db.env.KOVRA_RELEASE_DIR, 'chunks');
const hashes = Array.from({ length: CHUNKS }, () => {
  const bytes = randomBytes(CHUNK);
  const hash = sha(bytes);
  mkdirSync(join(store, hash.slice(0, 2), hash.slice(2, 4)), { recursive: true });
  writeFileSync(join(store, hash.slice(0, 2), hash.slice(2, 4), hash), bytes);
  return hash;
});
const list = `ARRAY[${hashes.map((h) => `'${h}'`).join(',')}]::text[]`;
const release = uid(800001);
psql(db.dbUrl, `
  INSERT INTO "Release" (id, "projectId", channel, version, status, executable, "createdById", "publishedAt")
    VALUES ('${release}', '${project}', 'bench', '1', 'PUBLISHED', 'a', '${owner}', now());
  INSERT INTO "ReleaseChunk" (hash, size) SELECT h, ${CHUNK} FROM unnest(${list}) h ON CONFLICT DO NOTHING;
  INSERT INTO "ReleaseChunkRef" ("releaseId", hash) SELECT '${release}', h FROM unnest(${list}) h;`);
// nginx's workers may run as another user: they read the same folders.
openFolders(db.env.KOVRA_SERVER_DATA_DIR);

const server = await startBenchServer(db.env, db.port, { cpus: SERVER_CPUS });
const site = (listen) => `sendfile on;
  server { listen 127.0.0.1:PORT${listen}; location /chunks/ { alias ${store}/; } }`;
const nginx = await startNginx(BENCH_WORK, 'nginx', site(''));
const nginx2 = await startNginx(BENCH_WORK, 'nginx-h2', site(' http2'));
const headers = { Authorization: `Bearer ${token(db.env.JWT_ACCESS_SECRET, owner, 'u1')}` };
const ours = hashes.map((h) => `/organizations/${org}/projects/${project}/releases/chunks/${h}`);
const theirs = hashes.map((h) => `/chunks/${h.slice(0, 2)}/${h.slice(2, 4)}/${h}`);
const check = (r) => {
  if (r.errors || r.status || r.failed) throw new Error(`failed requests: ${JSON.stringify(r)}`);
  return r;
};
describe();
console.log(`release chunk downloads, ${CHUNKS} chunks of 4 MiB, ${CLIENTS} clients:`);
alternate('HTTP/1.1 MB/s', () => check(wrk(server.base, ours, CLIENTS, headers)),
  () => check(wrk(`http://127.0.0.1:${nginx.port}`, theirs, CLIENTS)), (r) => r.mbs, 'MB/s', 'at least 1.0');
alternate('HTTP/2 MB/s', () => check(h2load(server.base, ours, CLIENTS, headers)),
  () => check(h2load(`http://127.0.0.1:${nginx2.port}`, theirs, CLIENTS)), (r) => r.mbs, 'MB/s', 'at least 0.8');
nginx.stop();
nginx2.stop();
await stopBench(db);

function openFolders(dir) {
  chmodSync(dir, 0o755);
  for (const sub of ['releases', 'releases/chunks']) chmodSync(join(dir, sub), 0o755);
}

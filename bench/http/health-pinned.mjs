// The figures of bench/http/health-pinned.sh (see there).
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { benchDatabase, startBenchServer, stopBench } from '../lib/http.mjs';
import { describe, median, ROUNDS, SERVER_CPUS, startNginx, wrk } from '../lib/pinned.mjs';

const { BENCH_WORK } = process.env;
const CONNECTIONS = (process.env.BENCH_CONNECTIONS ?? '64 512 2000').split(/[ ,]+/).filter(Boolean).map(Number);

const db = await benchDatabase('bench_health');
const server = await startBenchServer(db.env, db.port, { cpus: SERVER_CPUS });
const statics = join(BENCH_WORK, 'static');
mkdirSync(statics, { recursive: true });
const answer = await (await fetch(`${server.base}/health`)).text();
writeFileSync(join(statics, 'health'), answer);
const nginx = await startNginx(BENCH_WORK, 'nginx', `server { listen 127.0.0.1:PORT; root ${statics}; }`);
const theirs = `http://127.0.0.1:${nginx.port}`;
describe();
console.log(`GET /health (${answer.length} bytes) against the not-found answer of GET /no/such/route and against ` +
  'nginx serving the same bytes from a static file');

const targets = {
  health: [server.base, '/health'],
  missing: [server.base, '/no/such/route'],
  nginx: [theirs, '/health'],
};
// wrk counts answers other than 2xx and 3xx apart: every answer of the not-found run is one.
const fmt = (r, name) => {
  const bad = [r.errors && `socket errors and time-outs ${r.errors}`, name !== 'missing' && r.status && `non-2xx ${r.status}`];
  const notes = bad.filter(Boolean).join(', ');
  return `${r.rps.toFixed(0)} req/s p99 ${r.p99.toFixed(2)} ms${notes ? ` (${notes})` : ''}`;
};
const summary = [];
for (const connections of CONNECTIONS) {
  const ratios = { health404: [], healthNginx: [], p99: [] };
  for (let round = 1; round <= ROUNDS; round++) {
    // ours, nginx, ours in odd rounds; the other way round in even ones
    const order = round % 2 ? ['health', 'nginx', 'missing'] : ['missing', 'nginx', 'health'];
    const got = {};
    for (const name of order) got[name] = wrk(targets[name][0], [targets[name][1]], connections);
    const r = { health404: got.health.rps / got.missing.rps, healthNginx: got.health.rps / got.nginx.rps, p99: got.health.p99 / got.nginx.p99 };
    for (const k of Object.keys(ratios)) ratios[k].push(r[k]);
    console.log(`  ${connections} connections, round ${round} (${order.join(', ')}):`);
    console.log(`    /health ${fmt(got.health, 'health')}; 404 ${fmt(got.missing, 'missing')}; nginx ${fmt(got.nginx, 'nginx')}`);
    console.log(`    /health/404 ${r.health404.toFixed(2)}, /health/nginx ${r.healthNginx.toFixed(2)}, ` +
      `p99 /health/nginx ${r.p99.toFixed(2)}`);
  }
  const line = `${connections} connections: median /health/404 ${median(ratios.health404).toFixed(2)} (target >= 1.0), ` +
    `/health/nginx ${median(ratios.healthNginx).toFixed(2)}, p99 /health/nginx ${median(ratios.p99).toFixed(2)}` +
    (connections === 2000 ? ' (target <= 1.2)' : '');
  console.log(line);
  summary.push(line);
}
console.log('medians:');
for (const line of summary) console.log(`  ${line}`);
console.log(`rounds ${ROUNDS}; load average now ${execFileSync('cat', ['/proc/loadavg'], { encoding: 'utf8' }).trim()}`);
nginx.stop();
await stopBench(db);

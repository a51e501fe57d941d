// Downloads of the updater from nginx (started here on loopback with a prefix of its own):
// resume by 206 after a killed run, a 200 to a ranged request, 503s retried with the temporary
// file kept, a 404 that removes it, and feeds that name files outside their folder. nginx's
// access log shows what was asked for. The updater runs as updater_tool.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, readFileSync, mkdirSync, existsSync, statSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createHash, randomBytes } from 'node:crypto';
import { holdPorts, spawnNginx } from '../lib/nginx.mjs';

const tool = process.env.KOVRA_UPDATER_TOOL;
const work = mkdtempSync(join(tmpdir(), 'kovra-updater-nginx-'));
chmodSync(work, 0o755);  // nginx's workers may run as another user
const www = join(work, 'www');
let nginx;
let port;
let otherPort;

async function waitFor(check, ms, what) {
  const until = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > until) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

before(async () => {
  const held = await holdPorts(2);
  [port, otherPort] = held.map((s) => s.address().port);
  mkdirSync(www, { recursive: true });
  const conf = join(work, 'nginx.conf');
  const temp = (name) => `${name}_temp_path ${join(work, name)};`;
  writeFileSync(conf, `
daemon off;
worker_processes 1;
pid ${join(work, 'nginx.pid')};
error_log ${join(work, 'error.log')};
events { worker_connections 64; }
http {
  ${temp('client_body')} ${temp('proxy')} ${temp('fastcgi')} ${temp('uwsgi')} ${temp('scgi')}
  log_format probe '$request_uri|$http_range|$http_user_agent|$status';
  types { text/yaml yml; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:${port};
    root ${www};
    access_log ${join(work, 'access.log')} probe;
    location /slow/ { limit_rate 1m; }
    location /norange/ { max_ranges 0; }
    location = /busy/updates/server/Setup-1.0.10.exe { return 503; }
  }
  server {
    listen 127.0.0.1:${otherPort};
    root ${www};
    access_log ${join(work, 'other.log')} probe;
  }
}
`);
  // Its listeners are the sockets held here, from before it starts: the first answer shows that it
  // has started (with both; the other's log stays empty).
  nginx = spawnNginx(['-p', work, '-c', conf], held, { stdio: ['ignore', 'ignore', 'ignore'] });
  await fetch(`http://127.0.0.1:${port}/settled-0`).then((r) => r.arrayBuffer());
});

after(async () => {
  await nginx?.stop();
  rmSync(work, { recursive: true, force: true });
});

const log = (name = 'access.log') => {
  const file = join(work, name);
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((l) => {
    const [uri, range, agent, status] = l.split('|');
    return { uri, range, agent, status };
  });
};

// A feed folder under `prefix` offering `installer` (bytes) as Setup-1.0.10.exe.
function publish(prefix, installer, { files } = {}) {
  const folder = join(www, prefix, 'updates', 'server');
  mkdirSync(folder, { recursive: true });
  const sha512 = createHash('sha512').update(installer).digest('base64');
  writeFileSync(join(folder, 'Setup-1.0.10.exe'), installer);
  const list = files ?? [`  - url: Setup-1.0.10.exe\n    sha512: ${sha512}\n    size: ${installer.length}\n`];
  writeFileSync(join(folder, 'latest.yml'), `version: 1.0.10\nfiles:\n${list.join('')}`);
  return { feed: `http://127.0.0.1:${port}/${prefix}/updates/server/`, sha512 };
}

// One run of the updater; its events and exit code.
// nginx writes a request's log line once it has sent the answer, so the updater may have exited
// before its last request is logged. The one worker handles requests in turn: once a request sent
// after the run is logged, every request of the run is.
let settled = 0;
async function settle() {
  const uri = `/settled-${++settled}`;
  await fetch(`http://127.0.0.1:${port}${uri}`).then((r) => r.arrayBuffer());
  await waitFor(() => log().some((l) => l.uri === uri), 10000, `nginx logs ${uri}`);
}

async function run(feed, cache) {
  const result = await new Promise((resolve) => {
    const child = spawn(tool, ['update', feed, cache, '1.0.9'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('exit', (code) => resolve({ code, events: out.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) }));
  });
  await settle();
  return result;
}

const pending = (cache) => join(cache, 'pending');
const marker = (url, sha512) => JSON.stringify({ url, sha512, sha2: null });

test('a killed download resumes with a range and a 206', async () => {
  const installer = randomBytes(6 << 20);
  const { feed, sha512 } = publish('slow', installer);
  const cache = join(work, 'cache-resume');
  const temp = join(pending(cache), 'temp-Setup-1.0.10.exe');
  const first = spawn(tool, ['update', feed, cache, '1.0.9'], { stdio: 'ignore' });
  await waitFor(() => existsSync(temp) && statSync(temp).size > (1 << 20), 60000, 'first bytes');
  first.kill('SIGKILL');
  await new Promise((r) => first.on('exit', r));
  const kept = statSync(temp).size;
  assert.ok(kept < installer.length);
  assert.equal(readFileSync(join(pending(cache), 'temp-Setup-1.0.10.exe.json'), 'utf8'), marker('Setup-1.0.10.exe', sha512));

  const { code, events } = await run(feed, cache);
  assert.equal(code, 0, JSON.stringify(events));
  const done = events.at(-1);
  assert.equal(done.event, 'downloaded');
  assert.equal(done.resumedFrom, kept);
  assert.equal(done.fromCache, false);
  assert.deepEqual(readFileSync(done.file), installer);
  assert.deepEqual(execFileSync('ls', [pending(cache)], { encoding: 'utf8' }).split('\n').filter(Boolean),
    ['Setup-1.0.10.exe', 'update-info.json']);
  const exe = log().filter((l) => l.uri === '/slow/updates/server/Setup-1.0.10.exe');
  assert.equal(exe.at(-1).range, `bytes=${kept}-`);
  assert.equal(exe.at(-1).status, '206');
  assert.ok(log().every((l) => l.agent === 'kovra-updater/1.0.9' || l.uri.startsWith('/settled-')));
  assert.ok(log().some((l) => l.uri.startsWith('/slow/updates/server/latest.yml?noCache=')));
});

// The temporary file and its marker as an interrupted earlier run left them.
function interrupted(cache, sha512, bytes) {
  mkdirSync(pending(cache), { recursive: true });
  writeFileSync(join(pending(cache), 'temp-Setup-1.0.10.exe'), bytes);
  writeFileSync(join(pending(cache), 'temp-Setup-1.0.10.exe.json'), marker('Setup-1.0.10.exe', sha512));
}

test('a 200 to a ranged request starts the file over', async () => {
  const installer = randomBytes(300000);
  const { feed, sha512 } = publish('norange', installer);
  const cache = join(work, 'cache-norange');
  interrupted(cache, sha512, Buffer.from('not the installer'));
  const { code, events } = await run(feed, cache);
  assert.equal(code, 0, JSON.stringify(events));
  assert.deepEqual(readFileSync(events.at(-1).file), installer);
  const exe = log().filter((l) => l.uri === '/norange/updates/server/Setup-1.0.10.exe');
  assert.deepEqual(exe.map((l) => [l.range, l.status]), [['bytes=17-', '200']]);
});

test('503 is tried three times and keeps the partial file; 404 removes it', async () => {
  const installer = randomBytes(1000);
  const busy = publish('busy', installer);
  const cache = join(work, 'cache-busy');
  interrupted(cache, busy.sha512, installer.subarray(0, 10));
  const started = Date.now();
  const { code, events } = await run(busy.feed, cache);
  const took = Date.now() - started;
  assert.equal(code, 1);
  assert.equal(events.at(-1).error, `Cannot download "${busy.feed}Setup-1.0.10.exe", status 503: Service Unavailable`);
  assert.ok(took >= 2900 && took < 10000, `${took} ms`);  // waits of 1 and 2 s
  assert.equal(log().filter((l) => l.uri === '/busy/updates/server/Setup-1.0.10.exe').length, 3);
  assert.ok(existsSync(join(pending(cache), 'temp-Setup-1.0.10.exe')));
  assert.ok(existsSync(join(pending(cache), 'temp-Setup-1.0.10.exe.json')));

  const gone = publish('gone', installer);
  rmSync(join(www, 'gone', 'updates', 'server', 'Setup-1.0.10.exe'));
  const cache404 = join(work, 'cache-404');
  interrupted(cache404, gone.sha512, installer.subarray(0, 10));
  const r = await run(gone.feed, cache404);
  assert.equal(r.code, 1);
  assert.equal(r.events.at(-1).status, 404);
  assert.equal(log().filter((l) => l.uri === '/gone/updates/server/Setup-1.0.10.exe').length, 1);
  assert.deepEqual(execFileSync('ls', [pending(cache404)], { encoding: 'utf8' }), '');
});

test('a feed that names files outside its folder, or no installer, makes no request for them', async () => {
  const installer = randomBytes(1000);
  const digest = createHash('sha512').update(installer).digest('base64');
  writeFileSync(join(www, 'x.exe'), installer);
  mkdirSync(join(www, 'elsewhere'), { recursive: true });
  writeFileSync(join(www, 'elsewhere', 'a.zip'), installer);
  const cases = [
    [`http://127.0.0.1:${otherPort}/x.exe`, 'Geçersiz dosya yolu'],
    ['../../../x.exe', 'Geçersiz dosya yolu'],
    ['a.zip', 'No files provided'],
  ];
  for (const [i, [url, message]] of cases.entries()) {
    const { feed } = publish(`unsafe${i}`, installer, { files: [`  - url: ${url}\n    sha512: ${digest}\n`] });
    if (url === 'a.zip') writeFileSync(join(www, `unsafe${i}`, 'updates', 'server', 'a.zip'), installer);
    const { code, events } = await run(feed, join(work, `cache-unsafe${i}`));
    assert.equal(code, 1);
    assert.ok(events.at(-1).error.startsWith(message), events.at(-1).error);
    const asked = log().filter((l) => l.uri.startsWith(`/unsafe${i}/`)).map((l) => l.uri.split('?')[0]);
    assert.deepEqual(asked, [`/unsafe${i}/updates/server/latest.yml`], url);
  }
  assert.deepEqual(log('other.log'), []);
  assert.ok(!log().some((l) => l.uri === '/x.exe'));
});

// The server's backup and restore subcommands on real databases: the archive as outside tools
// see it, pg_dump/pg_restore and the portable JSON dump, hostile archives refused while a server
// keeps running, and backups and restores killed half-way.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import {
  chmodSync, chownSync, createWriteStream, existsSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync,
  readlinkSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import { createGzip, gzipSync } from 'node:zlib';
import { randomBytes } from 'node:crypto';
import net from 'node:net';
import { startServer, createDatabase, run, psql, tablePort, tcpSocketsOf, BASE_ENV, SERVER_BIN } from './lib/harness.mjs';

let server;
let work;

const SEED = `
INSERT INTO "User"(id, email, username, "displayName", "passwordHash", "updatedAt", title) VALUES
  ('u1', 'ayse@example.com', 'ayşe', 'Ayşe Öztürk', '$argon2id$x', '2026-01-02 03:04:05.678', NULL),
  ('u2', 'bob@example.com', 'bob', E'Bob "B" \\\\ tab\\there', 'h', '2026-01-02 03:04:05', '日本語');
INSERT INTO "Organization"(id, name, slug, "updatedAt") VALUES ('o1', 'Örnek', 'ornek', '2026-01-02 03:04:05');
INSERT INTO "OrganizationMember"("organizationId", "userId", role, permissions) VALUES ('o1', 'u1', 'OWNER', '{channel.view,"a b"}');
INSERT INTO "Project"(id, name, "ownerId", "updatedAt", "organizationId", slug) VALUES ('p1', 'Proje', 'u1', '2026-01-02 03:04:05', 'o1', 'proje');
INSERT INTO "ChannelCategory"(id, name, "projectId") VALUES ('c1', 'Genel', 'p1');
INSERT INTO "ProjectChannel"(id, name, type, "categoryId") VALUES ('ch1', 'sohbet', 'TEXT', 'c1');
INSERT INTO "ChannelMessage"(id, content, "channelId", "authorId", "parentId", "createdAt")
  SELECT 'reply' || i, 'yanıt ' || i, 'ch1', 'u2', 'root', '2026-01-02 03:04:05.678'::timestamp FROM generate_series(1, 700) i
  UNION ALL SELECT 'root', 'kök', 'ch1', 'u1', NULL, '2026-01-02 03:04:05';
INSERT INTO "ProjectDocument"(id, "projectId", "ownerId", title, content, "updatedAt") VALUES
  ('d1', 'p1', 'u1', 'Belge', '{"$kovra":"buffer","value":"AQID","blocks":[{"$kovra":"bigint","value":"1"}]}', '2026-01-02 03:04:05');
INSERT INTO "Release"(id, "projectId", channel, version, executable, "totalSize", manifest, "createdById") VALUES
  ('r1', 'p1', 'stable', '1.0.0', 'game.exe', 9007199254740993, '{"files":[]}', 'u1');
UPDATE "_kovra_migrations" SET "appliedAt" = date_trunc('milliseconds', "appliedAt");
`;

// Every row of every table of schema public, as text, in one query.
function snapshot(url) {
  return psql(
    `SELECT string_agg(tablename || E'\n' || COALESCE(query_to_xml(format(
       'SELECT string_agg(t::text, E''\n'' ORDER BY t::text) AS r FROM public.%I t', tablename), false, true, '')::text, ''),
       E'\n' ORDER BY tablename) FROM pg_tables WHERE schemaname = 'public'`,
    url,
  );
}

// A path and everything below it, links not followed.
const walk = (path) => [path, ...(lstatSync(path).isDirectory() ? readdirSync(path).flatMap((n) => walk(join(path, n))) : [])];

// A port for the server.json of a server that the restore starts itself, on that port (a port 0
// there is 4000), so that it cannot be one the system chooses and reports: one free now from
// 10100-19999 when the system's range for port 0 and outgoing connections begins above it (no
// other program's port 0 lands there; the shell tests' ports are from 20000 up), any free port
// otherwise.
async function fixedPort() {
  let low = 0;
  try {
    low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
  } catch {}
  const tryPort = (port) => new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(null));
    probe.listen(port, '127.0.0.1', () => {
      const bound = probe.address().port;
      probe.close(() => resolve(bound));
    });
  });
  for (let i = 0; low >= 20000 && i < 200; i++) {
    const port = await tryPort(10100 + Math.floor(Math.random() * 9900));
    if (port !== null) return port;
  }
  return tryPort(0);
}

function commandEnv(overrides = {}) {
  return { ...server.env, ...overrides };
}

before(async () => {
  server = await startServer();
  server.sql(SEED);
  work = mkdtempSync(join(tmpdir(), 'kovra-backup-api-'));
  mkdirSync(join(server.dataDir, 'uploads', 'ç'), { recursive: true });
  writeFileSync(join(server.dataDir, 'uploads', 'ç', 'avatar.png'), 'png');
  writeFileSync(join(server.dataDir, 'uploads', 'n'.repeat(140)), 'long');
});

after(async () => {
  await server?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test('backup with pg_dump, read by outside tools, restored with pg_restore', async () => {
  const file = join(work, 'nested', 'pg.kovrabackup');
  const made = await run(['backup', 'create', file], commandEnv());
  assert.equal(made.code, 0, made.stderr);
  assert.equal(made.stdout, file + '\n');

  const bytes = readFileSync(file);
  assert.deepEqual([...bytes.subarray(0, 10)], [0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff]);
  execFileSync('gzip', ['-t', file]);
  for (const [tool, args] of [
    ['tar', ['-tzf', file]],
    ['bsdtar', ['-tf', file]],
  ]) {
    const names = execFileSync(tool, args, { encoding: 'utf8' }).split('\n');
    assert.deepEqual(names.slice(0, 2), ['manifest.json', 'database.dump'], tool);
    assert.ok(names.includes('uploads/' + 'n'.repeat(140)), tool);
    assert.ok(names.includes('uploads/ç/avatar.png'), tool);
  }
  const manifest = JSON.parse(execFileSync('tar', ['-xzOf', file, 'manifest.json'], { encoding: 'utf8' }));
  assert.equal(manifest.databaseFormat, 'postgres-custom');
  assert.deepEqual(manifest.includes, { uploads: true, releases: false });

  // --with-releases: the release files as well, as the console's backup with its box ticked.
  const releases = join(server.dataDir, 'releases', 'chunks');
  mkdirSync(releases, { recursive: true });
  writeFileSync(join(releases, 'ab12'), 'chunk');
  const full = join(work, 'with-releases.kovrabackup');
  const withReleases = await run(['backup', full, '--with-releases'], commandEnv());
  assert.equal(withReleases.code, 0, withReleases.stderr);
  assert.deepEqual(JSON.parse(execFileSync('tar', ['-xzOf', full, 'manifest.json'], { encoding: 'utf8' })).includes,
    { uploads: true, releases: true });
  assert.equal(execFileSync('tar', ['-xzOf', full, 'releases/chunks/ab12'], { encoding: 'utf8' }), 'chunk');

  const target = createDatabase('bak');
  const dataDir = join(work, 'restored-pg');
  try {
    const restored = await run(['restore', file, '--no-service'], commandEnv({ DATABASE_URL: target.url, KOVRA_SERVER_DATA_DIR: dataDir }));
    assert.equal(restored.code, 0, restored.stderr);
    assert.equal(restored.stdout, 'Yedek başarıyla yüklendi.\n');
    assert.equal(snapshot(target.url), snapshot(server.db.url));
    assert.equal(readFileSync(join(dataDir, 'uploads', 'ç', 'avatar.png'), 'utf8'), 'png');
  } finally {
    target.drop();
  }
});

test('a restore run as root into a folder of another owner leaves everything it wrote to that owner', {
  skip: process.getuid?.() !== 0 && 'needs root: the restore changes owners only when run as root',
}, async () => {
  const file = join(work, 'owned.kovrabackup');
  assert.equal((await run(['backup', file], commandEnv())).code, 0);
  // The service's folder, owned by its user, with uploads of before.
  const [uid, gid] = [65534, 65534];
  const dataDir = mkdtempSync(join(work, 'service-'));
  mkdirSync(join(dataDir, 'uploads', 'eski'), { recursive: true });
  writeFileSync(join(dataDir, 'uploads', 'eski', 'a.png'), 'old');
  for (const path of walk(dataDir)) chownSync(path, uid, gid);
  const target = createDatabase('bak');
  try {
    const restored = await run(['restore', file, '--no-service'], commandEnv({ DATABASE_URL: target.url, KOVRA_SERVER_DATA_DIR: dataDir }));
    assert.equal(restored.code, 0, restored.stderr);
  } finally {
    target.drop();
  }
  const entries = walk(dataDir);
  assert.ok(entries.includes(join(dataDir, 'uploads', 'ç', 'avatar.png')), entries.join('\n'));
  const others = entries.map((path) => [path, lstatSync(path)]).filter(([, st]) => st.uid !== uid || st.gid !== gid)
    .map(([path, st]) => `${path} ${st.uid}:${st.gid}`);
  assert.deepEqual(others, []);
  // The restored uploads with the modes the server gives its own, whatever the restore's umask.
  const modes = walk(join(dataDir, 'uploads')).map((path) => [path, lstatSync(path)])
    .filter(([, st]) => (st.mode & 0o777) !== (st.isDirectory() ? 0o700 : 0o600))
    .map(([path, st]) => `${path} ${(st.mode & 0o777).toString(8)}`);
  assert.deepEqual(modes, []);
});

test('a backup run as root into a data folder of another owner leaves the archive to that owner', {
  skip: process.getuid?.() !== 0 && 'needs root: only root writes into a folder of another user',
}, async () => {
  const [uid, gid] = [65534, 65534];
  const dataDir = mkdtempSync(join(work, 'owned-backup-'));
  chownSync(dataDir, uid, gid);
  try {
    // [target, the folders the backup makes for it, the owner that they and the archive are to have]
    const outside = join(work, 'root-own');
    const cases = [
      [undefined, [join(dataDir, 'backups')], [uid, gid]],
      [join(dataDir, 'kept', 'deep', 'given.kovrabackup'), [join(dataDir, 'kept'), join(dataDir, 'kept', 'deep')], [uid, gid]],
      [join(outside, 'outside.kovrabackup'), [outside], [0, 0]],
    ];
    for (const [given, folders, [owner, group]] of cases) {
      const made = await run(given ? ['backup', given] : ['backup'], commandEnv({ KOVRA_SERVER_DATA_DIR: dataDir }));
      assert.equal(made.code, 0, made.stderr);
      const archive = made.stdout.trim();
      if (given) assert.equal(archive, given);
      for (const path of [archive, ...folders]) {
        const st = lstatSync(path);
        assert.deepEqual([path, st.uid, st.gid], [path, owner, group]);
      }
      assert.equal(statSync(archive).mode & 0o777, 0o600, archive);
    }
  } finally {
    rmSync(dataDir, { recursive: true, force: true });
  }
});

test('a restore run as root where no service answers starts the server again as the data folder\'s owner', {
  skip: process.getuid?.() !== 0 && 'needs root: only root can start the server as another user',
}, async () => {
  const file = join(work, 'restart.kovrabackup');
  assert.equal((await run(['backup', file], commandEnv())).code, 0);
  // A machine without a service manager: the folder of the user "nobody", its server stopped, and
  // a copy of the program where that user can run it.
  const [uid, gid] = [65534, 65534];
  const place = mkdtempSync(join(tmpdir(), 'kovra-restart-'));
  chmodSync(place, 0o755);
  const program = join(place, 'kovra-server');
  execFileSync('cp', [SERVER_BIN, program]);
  const dataDir = join(place, 'data');
  mkdirSync(dataDir, { mode: 0o700 });
  const target = createDatabase('bak');
  const port = await fixedPort();
  writeFileSync(join(dataDir, 'server.json'), JSON.stringify({
    databaseUrl: target.url, port, accessSecret: randomBytes(16).toString('hex'), refreshSecret: randomBytes(16).toString('hex'),
  }), { mode: 0o600 });
  chownSync(dataDir, uid, gid);
  chownSync(join(dataDir, 'server.json'), uid, gid);
  // The file a start by hand keeps the server's id in, holding that of the server of before.
  const pidFile = join(place, 'kovra-server.pid');
  writeFileSync(pidFile, '999999999\n');
  let pid;
  try {
    // The restore's environment holds the secrets and folders of another server.
    const restored = await run(['restore', file], {
      KOVRA_SERVER_DATA_DIR: dataDir, DATABASE_URL: target.url, KOVRA_SERVER_EXE: program, KOVRA_SERVER_NO_SERVICE: '1',
      HOST: '127.0.0.1', HOME: '/root', JWT_ACCESS_SECRET: 'root-access', JWT_REFRESH_SECRET: 'root-refresh', PORT: '1',
      KOVRA_UPLOAD_DIR: join(place, 'elsewhere'), LANG: 'C.UTF-8', KOVRA_SERVER_PID_FILE: pidFile,
    });
    assert.equal(restored.code, 0, restored.stderr);
    const said = restored.stdout.match(/^Yedek başarıyla yüklendi\.\nSunucu süreç olarak yeniden başlatıldı: kullanıcı (\S+) \(veri klasörünün sahibi\), süreç (\d+)\.\nSüreç numarası (.+) dosyasına yazıldı\.\n$/);
    assert.ok(said, restored.stdout);
    pid = Number(said[2]);
    // Where a stop by hand looks for it.
    assert.equal(said[3], pidFile);
    assert.equal(readFileSync(pidFile, 'utf8'), `${pid}\n`);
    let health;
    for (const deadline = Date.now() + 60000; !health && Date.now() < deadline; ) {
      health = await fetch(`http://127.0.0.1:${port}/health`).then((r) => r.json()).catch(() => undefined);
      if (!health) await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(health?.status, 'ok', readFileSync(join(dataDir, 'server.log'), 'utf8'));
    // The answer is the restarted server's own, not that of another program on the port.
    assert.ok(tcpSocketsOf(pid).some((s) => s.state === '0A' && s.local.endsWith(`:${tablePort(port)}`)), `${pid} listens on ${port}`);
    // As the unit runs it: the owner's user and group, no environment of root's, the root folder.
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    assert.match(status, new RegExp(`^Uid:\\t${uid}\\t${uid}\\t${uid}\\t${uid}$`, 'm'));
    assert.match(status, new RegExp(`^Gid:\\t${gid}\\t${gid}\\t${gid}\\t${gid}$`, 'm'));
    assert.equal(said[1], execFileSync('id', ['-nu', String(uid)], { encoding: 'utf8' }).trim());
    // Started as a start by hand starts it: the managed start, which reads server.json itself, with
    // the environment that start gives it and nothing else (no secret, no folder of the restore's).
    assert.deepEqual(readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0'), [program, '--kovra-server', '']);
    const home = execFileSync('getent', ['passwd', String(uid)], { encoding: 'utf8' }).trim().split(':')[5];
    const environ = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').filter(Boolean).sort();
    assert.deepEqual(environ, [`HOME=${home}`, 'HOST=127.0.0.1', `KOVRA_SERVER_DATA_DIR=${dataDir}`, 'PATH=/usr/bin:/bin']);
    assert.equal(readlinkSync(`/proc/${pid}/cwd`), '/');
    // Its umask is the unit's: the release store's folders it made are its own alone.
    assert.equal(statSync(join(dataDir, 'releases', 'chunks')).mode & 0o777, 0o700);
    assert.match(readFileSync(join(dataDir, 'server.log'), 'utf8'), /\] Sürüm: \d+\.\d+\.\d+; uygulanan göç: \d+\n/);
    // Nothing in the folder is root's, also what the restarted server made there.
    const rootOwned = walk(dataDir).filter((path) => lstatSync(path).uid === 0);
    assert.deepEqual(rootOwned, []);
  } finally {
    if (pid) {
      try {
        process.kill(pid, 'SIGTERM');
        // Its parent has ended: once ended it is gone, or a zombie where nobody reaps it.
        const running = () => { try { return !/^State:\tZ/m.test(readFileSync(`/proc/${pid}/status`, 'utf8')); } catch { return false; } };
        for (const deadline = Date.now() + 20000; running() && Date.now() < deadline; ) {
          await new Promise((r) => setTimeout(r, 50));
        }
      } catch {}
    }
    target.drop();
    rmSync(place, { recursive: true, force: true });
  }
});

test('backup and restore with the portable JSON dump when no client tool is found', async () => {
  const empty = mkdtempSync(join(work, 'no-tools-'));
  const noTools = { PATH: empty, KOVRA_PG_BIN: empty, KOVRA_PG_INSTALLS: empty };
  const file = join(work, 'json.kovrabackup');
  const made = await run(['backup', file], commandEnv(noTools));
  assert.equal(made.code, 0, made.stderr);
  const manifest = JSON.parse(execFileSync('tar', ['-xzOf', file, 'manifest.json'], { encoding: 'utf8' }));
  assert.equal(manifest.databaseFormat, 'kovra-postgres-json-v1');

  const target = createDatabase('bak');
  const bare = createDatabase('bak');
  try {
    const env = commandEnv({ ...noTools, DATABASE_URL: target.url, KOVRA_SERVER_DATA_DIR: join(work, 'restored-json') });
    assert.equal((await run(['migrate'], env)).code, 0);
    const restored = await run(['backup', 'restore', file, '--no-service'], env);
    assert.equal(restored.code, 0, restored.stderr);
    assert.equal(snapshot(target.url), snapshot(server.db.url));

    // Into a database without the schema: reported, not a silent empty restore.
    const refused = await run(['restore', file, '--no-service'], { ...env, DATABASE_URL: bare.url });
    assert.equal(refused.code, 1);
    assert.equal(refused.stderr, 'Error: Hedef veritabanında Kovra Server tabloları yok; önce veritabanı şemasını oluştur (migrate).\n');
  } finally {
    target.drop();
    bare.drop();
  }
});

// ---------------------------------------------------------------------------------------------
// Hostile archives

function tarHeader(name, type = '0', size = 0, link = '') {
  const h = Buffer.alloc(512);
  h.write(name, 0, 100, 'utf8');
  h.write(type === '5' ? '0000755\0' : '0000644\0', 100, 'latin1');
  h.write('0000000\0', 108, 'latin1');
  h.write('0000000\0', 116, 'latin1');
  h.write(size.toString(8).padStart(11, '0') + '\0', 124, 'latin1');
  h.write('00000000000\0', 136, 'latin1');
  h.write(type, 156, 'latin1');
  h.write(link, 157, 100, 'utf8');
  h.write('ustar\0' + '00', 257, 'latin1');
  h.fill(' ', 148, 156);
  let sum = 0;
  for (const b of h) sum += b;
  h.write(sum.toString(8).padStart(6, '0') + '\0 ', 148, 'latin1');
  return h;
}

function tarMembers(members) {
  const parts = [];
  for (const { name, type = '0', content = '', link = '' } of members) {
    const data = Buffer.from(content);
    parts.push(tarHeader(name, type, data.length, link), data, Buffer.alloc((512 - (data.length % 512)) % 512));
  }
  return Buffer.concat(parts);
}

const REQUIRED = [
  { name: 'manifest.json', content: '{"format":1,"product":"Kovra Server"}' },
  { name: 'database.dump', content: 'dump' },
];

function archiveOf(name, members) {
  const file = join(work, name);
  writeFileSync(file, gzipSync(Buffer.concat([tarMembers(members), Buffer.alloc(1024)])));
  return file;
}

// 2,000,001 members, streamed: the two required ones and tiny folders. The headers differ only
// in their names, so each checksum is the template's plus the name's bytes.
async function archiveWithTooManyMembers() {
  const file = join(work, 'too-many.kovrabackup');
  const gzip = createGzip({ level: 1 });
  const done = gzip.pipe(createWriteStream(file));
  gzip.write(tarMembers(REQUIRED));
  const template = tarHeader('', '5');
  template.fill(' ', 148, 156);
  let base = 0;
  for (const b of template) base += b;
  const count = 2_000_001 - REQUIRED.length;
  const batch = 4096;
  for (let start = 0; start < count; start += batch) {
    const n = Math.min(batch, count - start);
    const chunk = Buffer.alloc(512 * n);
    for (let k = 0; k < n; k++) {
      const h = chunk.subarray(512 * k, 512 * (k + 1));
      template.copy(h);
      const name = Buffer.from(`uploads/${start + k}`);
      name.copy(h);
      let sum = base;
      for (const b of name) sum += b;
      h.write(sum.toString(8).padStart(6, '0') + '\0 ', 148, 'latin1');
    }
    if (!gzip.write(chunk)) await once(gzip, 'drain');
  }
  gzip.end(Buffer.alloc(1024));
  await once(done, 'finish');
  return file;
}

test('hostile archives are refused before the running server is stopped', async () => {
  // A server.json that lets the restore command find and stop this server, had it tried.
  writeFileSync(
    join(server.dataDir, 'server.json'),
    JSON.stringify({
      databaseUrl: server.db.url,
      port: server.port,
      accessSecret: server.env.JWT_ACCESS_SECRET,
      refreshSecret: server.env.JWT_REFRESH_SECRET,
    }),
  );
  const tooSmall = join(work, 'small.kovrabackup');
  writeFileSync(tooSmall, gzipSync(Buffer.from('tiny')).subarray(0, 20));
  const cases = [
    ['symbolic link', archiveOf('symlink.kovrabackup', [...REQUIRED, { name: 'uploads/l', type: '2', link: '/etc' }]),
      'Sembolik bağlantı içeren yedekler güvenlik nedeniyle yüklenemez.'],
    ['hard link', archiveOf('hardlink.kovrabackup', [...REQUIRED, { name: 'uploads/h', type: '1', link: 'database.dump' }]),
      'Sembolik bağlantı içeren yedekler güvenlik nedeniyle yüklenemez.'],
    ['parent folder', archiveOf('dotdot.kovrabackup', [...REQUIRED, { name: 'uploads/../../evil', content: 'x' }]),
      'Yedek güvenli olmayan bir dosya yolu içeriyor.'],
    ['absolute name', archiveOf('absolute.kovrabackup', [...REQUIRED, { name: '/tmp/evil', content: 'x' }]),
      'Yedek güvenli olmayan bir dosya yolu içeriyor.'],
    ['unexpected member', archiveOf('unexpected.kovrabackup', [...REQUIRED, { name: 'server.json', content: '{}' }]),
      'Yedekte beklenmeyen içerik var: server.json'],
    ['device', archiveOf('device.kovrabackup', [...REQUIRED, { name: 'uploads/tty', type: '3' }]),
      'Yedekte beklenmeyen içerik var: uploads/tty'],
    ['missing dump', archiveOf('missing.kovrabackup', [REQUIRED[0], { name: 'uploads', type: '5' }]),
      'Yedekte manifest veya veritabanı dökümü eksik.'],
    ['too small', tooSmall, 'Yedek dosyası geçersiz veya desteklenen boyut sınırını aşıyor.'],
    ['too many entries', await archiveWithTooManyMembers(), 'Yedek içeriği geçersiz veya çok fazla dosya içeriyor.'],
  ];
  const before = snapshot(server.db.url);
  for (const [what, file, message] of cases) {
    const refused = await run(['restore', file], commandEnv());
    assert.equal(refused.code, 1, what);
    assert.equal(refused.stderr, `Error: ${message}\n`, what);
    const health = await fetch(server.url('/health'));
    assert.ok(health.status > 0, what);
  }
  assert.equal(server.child.exitCode, null);
  assert.equal(snapshot(server.db.url), before);
  assert.ok(!existsSync(join(server.dataDir, 'uploads', 'l')));
  // The stop hook writes its line to server.log; it never ran.
  const log = existsSync(join(server.dataDir, 'server.log')) ? readFileSync(join(server.dataDir, 'server.log'), 'utf8') : '';
  assert.doesNotMatch(log, /durduruldu/);
});

// ---------------------------------------------------------------------------------------------
// Killed half-way

// Waits for `check` to give a true value and returns it; fails after `ms`.
async function waitFor(check, what, ms = 60000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`not within ${ms} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// The live (not ended) child processes of `pid`, with their program names.
function childrenOf(pid) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;
    }
    const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(ppid) === pid && state !== 'Z') {
      found.push({ pid: Number(name), name: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    }
  }
  return found;
}

function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] !== 'Z';
  } catch {
    return false;
  }
}

// A command of the server program left running in the background.
function startCommand(args, env) {
  const child = spawn(SERVER_BIN, args, { env: { ...BASE_ENV, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  child.output = () => output;
  return child;
}

async function killOutright(child) {
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGKILL');
    await once(child, 'exit');
  }
}

// A psql session that holds a lock until it is ended (its statements end with SELECT 'held').
async function holdLock(url, sql) {
  const session = spawn('psql', [url, '-X', '-At', '-v', 'ON_ERROR_STOP=1'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  session.stdout.on('data', (d) => (output += d));
  session.stderr.on('data', (d) => (output += d));
  session.stdin.write(`${sql}; SELECT 'held';\n`);
  await waitFor(() => output.includes('held') || session.exitCode !== null, 'the lock');
  assert.match(output, /held/, output);
  return {
    async release() {
      session.stdin.end('\\q\n');
      if (session.exitCode === null) await once(session, 'exit');
    },
  };
}

// A tool's session waiting for a lock on the database `name`.
function toolWaiting(name, tool) {
  return psql(
    `SELECT count(*) FROM pg_stat_activity WHERE datname = '${name}' AND application_name = '${tool}' AND wait_event_type = 'Lock'`,
  ).trim() !== '0';
}

function toolSessions(name, tool) {
  return Number(psql(`SELECT count(*) FROM pg_stat_activity WHERE datname = '${name}' AND application_name = '${tool}'`).trim());
}

// The schema as pg_dump writes it, without the random key of its \restrict lines.
function schema(url) {
  return execFileSync(join(process.env.KOVRA_PG_BIN || '', 'pg_dump'), ['--schema-only', '--no-owner', url], { encoding: 'utf8' })
    .replace(/^\\(un)?restrict .*$/gm, '');
}

function entries(dir, prefix = '') {
  return readdirSync(dir).filter((n) => n.startsWith(prefix)).sort();
}

const unfinished = (archive) =>
  `Yarım kalmış bir yedek yükleme var: ${archive}. Veritabanı ile uploads ve releases klasörleri birbirini ` +
  `tutmayabilir; bu durumda sunucu çalıştırılmaz. Aynı yedeği yeniden yükle (konsolda "Yedek yükle" ya da ` +
  `kovra-server restore '${archive}').`;

// The next start of every kind over an unfinished restore says so and serves nothing; the next
// command also clears what the killed process left in the temporary folder.
async function nextStartsRefuse(env, archive, what) {
  const message = unfinished(archive);
  for (const args of [['--kovra-server'], [], ['migrate']]) {
    const refused = await run(args, env);
    assert.equal(refused.code, 1, `${what}: ${args}`);
    assert.equal(refused.stderr, message + '\n', `${what}: ${args}`);
  }
  const backup = await run(['backup', join(work, 'never.kovrabackup')], env);
  assert.equal(backup.code, 1, what);
  assert.equal(backup.stderr, `Error: ${message}\n`, what);
  assert.ok(!existsSync(join(work, 'never.kovrabackup')), what);
  assert.deepEqual(entries(env.TMPDIR, 'kovra-'), [], `${what}: the killed restore's temporary folder`);
}

test('a restore killed during pg_restore or before its folders leaves no mixed state unsaid and no tool running', async () => {
  // The archive: the seeded schema and a table whose values pass a gate that waits while the test
  // holds an advisory lock, so that the load can be held in its middle at will.
  const source = createDatabase('src');
  const target = createDatabase('old');
  const dataDir = mkdtempSync(join(work, 'killed-restore-'));
  const tmp = mkdtempSync(join(work, 'tmp-'));
  try {
    const sourceEnv = commandEnv({ DATABASE_URL: source.url, KOVRA_SERVER_DATA_DIR: mkdtempSync(join(work, 'src-')), TMPDIR: tmp });
    assert.equal((await run(['migrate'], sourceEnv)).code, 0);
    psql(SEED, source.url);
    psql(
      `CREATE FUNCTION kovra_test_gate() RETURNS boolean LANGUAGE sql VOLATILE AS
         'SELECT pg_advisory_xact_lock_shared(51) IS NOT NULL';
       CREATE DOMAIN kovra_gated AS text CHECK (kovra_test_gate());
       CREATE TABLE kovra_gate (v kovra_gated); INSERT INTO kovra_gate VALUES ('x')`,
      source.url,
    );
    const archive = join(work, 'gated.kovrabackup');
    mkdirSync(join(sourceEnv.KOVRA_SERVER_DATA_DIR, 'uploads'));
    writeFileSync(join(sourceEnv.KOVRA_SERVER_DATA_DIR, 'uploads', 'new.png'), 'new');
    const made = await run(['backup', archive], sourceEnv);
    assert.equal(made.code, 0, made.stderr);

    // The installation before: its own rows and uploads.
    const env = commandEnv({ DATABASE_URL: target.url, KOVRA_SERVER_DATA_DIR: dataDir, TMPDIR: tmp });
    assert.equal((await run(['migrate'], env)).code, 0);
    psql(
      `INSERT INTO "User"(id, email, username, "displayName", "passwordHash", "updatedAt") VALUES
         ('old', 'old@example.com', 'eski', 'Eski', 'h', '2025-01-01 00:00:00');
       INSERT INTO "Session"(id, "tokenHash", "userId", "expiresAt") VALUES ('so', 't', 'old', '2030-01-01 00:00:00');
       INSERT INTO "Organization"(id, name, slug, "updatedAt") VALUES ('oo', 'Eski', 'eski', '2025-01-01 00:00:00');
       INSERT INTO "Project"(id, name, "ownerId", "updatedAt", "organizationId", slug) VALUES ('po', 'Eski', 'old', '2025-01-01', 'oo', 'eski');
       INSERT INTO "ChannelCategory"(id, name, "projectId") VALUES ('co', 'Genel', 'po');
       INSERT INTO "ProjectChannel"(id, name, type, "categoryId") VALUES ('cho', 'sohbet', 'TEXT', 'co');
       INSERT INTO "ChannelMessage"(id, content, "channelId", "authorId") VALUES ('mo', 'eski ileti', 'cho', 'old')`,
      target.url,
    );
    mkdirSync(join(dataDir, 'uploads'));
    writeFileSync(join(dataDir, 'uploads', 'old.png'), 'old');
    const rowsBefore = snapshot(target.url);
    const schemaBefore = schema(target.url);

    // 1. Killed while pg_restore loads, every table before the gate already reloaded in its
    // transaction.
    const gate = await holdLock(target.url, 'SELECT pg_advisory_lock(51)');
    const first = startCommand(['restore', archive, '--no-service'], env);
    await waitFor(() => toolWaiting(target.name, 'pg_restore') || first.exitCode !== null, 'pg_restore at the gate');
    assert.equal(first.exitCode, null, first.output());
    const [tool] = childrenOf(first.pid).filter((c) => c.name === 'pg_restore');
    assert.ok(tool, 'no pg_restore under the restore');
    assert.ok(existsSync(join(dataDir, 'restore-in-progress.json')));
    assert.equal(statSync(join(dataDir, 'restore-in-progress.json')).mode & 0o777, 0o600);
    await killOutright(first);
    await waitFor(() => !alive(tool.pid), 'pg_restore ending with the restore', 30000);
    await gate.release();
    await waitFor(() => toolSessions(target.name, 'pg_restore') === 0, "the killed load's session ending");
    assert.equal(snapshot(target.url), rowsBefore, 'the old rows, all of them');
    assert.equal(schema(target.url), schemaBefore, 'the old schema');
    assert.deepEqual(entries(join(dataDir, 'uploads')), ['old.png']);
    assert.equal(entries(tmp, 'kovra-restore-').length, 1, 'the killed restore left its folder');
    await nextStartsRefuse(env, archive, 'killed in pg_restore');

    // 2. Killed after the database step, before the folders: a pg_restore that stays once it has
    // loaded everything.
    const bin = mkdtempSync(join(work, 'bin-'));
    writeFileSync(
      join(bin, 'pg_restore'),
      `#!/bin/sh
if [ "$1" = --version ]; then exec "$REAL_PG_BIN/pg_restore" --version; fi
"$REAL_PG_BIN/pg_restore" "$@" || exit $?
echo loaded > "$LOADED_FILE"
exec sleep 600
`,
    );
    chmodSync(join(bin, 'pg_restore'), 0o755);
    const loaded = join(work, 'loaded');
    const second = startCommand(['restore', archive, '--no-service'], {
      ...env,
      KOVRA_PG_BIN: bin,
      REAL_PG_BIN: process.env.KOVRA_PG_BIN,
      LOADED_FILE: loaded,
    });
    await waitFor(() => existsSync(loaded) || second.exitCode !== null, 'the database step done');
    assert.equal(second.exitCode, null, second.output());
    const waiting = await waitFor(() => childrenOf(second.pid).find((c) => c.name === 'sleep'), 'the tool waiting');
    await killOutright(second);
    await waitFor(() => !alive(waiting.pid), 'the tool ending with the restore', 30000);
    assert.equal(snapshot(target.url), snapshot(source.url), 'the database is the archive\'s, whole');
    assert.deepEqual(entries(join(dataDir, 'uploads')), ['old.png'], 'the folders are those of before');
    await nextStartsRefuse(env, archive, 'killed before the folders');

    // Loading the same archive again mends it and clears the record.
    const rerun = await run(['restore', archive, '--no-service'], env);
    assert.equal(rerun.code, 0, rerun.stderr);
    assert.ok(!existsSync(join(dataDir, 'restore-in-progress.json')));
    assert.deepEqual(entries(join(dataDir, 'uploads')), ['new.png']);
    assert.equal(snapshot(target.url), snapshot(source.url));
    const after = await run(['backup', join(work, 'after.kovrabackup')], env);
    assert.equal(after.code, 0, after.stderr);
  } finally {
    target.drop();
    source.drop();
  }
});

test('a backup killed or failing half-way leaves no dump and no partial archive', async () => {
  const dataDir = mkdtempSync(join(work, 'killed-backup-'));
  const tmp = mkdtempSync(join(work, 'tmp-'));
  const env = commandEnv({ KOVRA_SERVER_DATA_DIR: dataDir, TMPDIR: tmp });
  const out = mkdtempSync(join(work, 'out-'));
  const target = join(out, 'yedek.kovrabackup');
  writeFileSync(target, 'earlier archive');
  const untouched = (what) => {
    assert.equal(readFileSync(target, 'utf8'), 'earlier archive', what);
    assert.deepEqual(entries(out), ['yedek.kovrabackup'], what);
  };
  mkdirSync(join(dataDir, 'uploads'));

  // 1. Killed while pg_dump waits for a table.
  const lock = await holdLock(server.db.url, 'BEGIN; LOCK TABLE "User" IN ACCESS EXCLUSIVE MODE');
  const first = startCommand(['backup', target], env);
  await waitFor(() => toolWaiting(server.db.name, 'pg_dump') || first.exitCode !== null, 'pg_dump at the lock');
  assert.equal(first.exitCode, null, first.output());
  const [tool] = childrenOf(first.pid).filter((c) => c.name === 'pg_dump');
  assert.ok(tool, 'no pg_dump under the backup');
  const [folder] = entries(tmp, 'kovra-backup-');
  assert.equal(statSync(join(tmp, folder, 'database.dump')).mode & 0o777, 0o600, 'the dump is the owner\'s alone');
  await killOutright(first);
  await waitFor(() => !alive(tool.pid), 'pg_dump ending with the backup', 30000);
  await lock.release();
  untouched('killed in pg_dump');

  // 2. Killed while the archive is written: caught reading an uploaded file of 64 GiB (sparse, it
  // takes no room) that no machine archives in the time it takes to see it open.
  const huge = join(dataDir, 'uploads', 'huge.bin');
  execFileSync('truncate', ['-s', '64G', huge]);
  const second = startCommand(['backup', target], env);
  const reading = () => {
    try {
      return readdirSync(`/proc/${second.pid}/fd`).some((fd) => {
        try {
          return readlinkSync(`/proc/${second.pid}/fd/${fd}`) === huge;
        } catch {
          return false;
        }
      });
    } catch {
      return false;
    }
  };
  await waitFor(() => reading() || second.exitCode !== null, 'the archive half written');
  assert.equal(second.exitCode, null, second.output());
  await killOutright(second);
  rmSync(huge);
  untouched('killed while the archive is written');
  // The second backup's start swept the first one's folder; its own is left with its dump.
  const left = entries(tmp, 'kovra-backup-');
  assert.equal(left.length, 1);
  assert.notEqual(left[0], folder);
  assert.ok(existsSync(join(tmp, left[0], 'database.dump')));

  // 3. A target whose file system takes no more than a megabyte: the archive fails to fit.
  writeFileSync(join(dataDir, 'uploads', 'big.bin'), randomBytes(2 * 1024 * 1024));
  const full = await new Promise((resolve) => {
    const child = spawn('sh', ['-c', `trap '' XFSZ; exec prlimit --fsize=1048576 "$0" "$@"`, SERVER_BIN, 'backup', target], {
      env: { ...BASE_ENV, ...env },
    });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.on('close', (code) => resolve({ code, stderr }));
  });
  assert.equal(full.code, 1, full.stderr);
  assert.match(full.stderr, /File too large/);
  untouched('a full file system');

  // That command swept what the killed one left, and the failed one removed its own.
  assert.deepEqual(entries(tmp, 'kovra-'), []);
});

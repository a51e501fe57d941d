// The server's backup and restore subcommands on real databases: the archive as outside tools
// see it, pg_dump/pg_restore and the portable JSON dump, and hostile archives refused while a
// server keeps running.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createWriteStream, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import { createGzip, gzipSync } from 'node:zlib';
import { startServer, createDatabase, run, psql } from './lib/harness.mjs';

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

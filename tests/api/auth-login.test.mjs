// POST /auth/login: field checks, identifier rules, passwords (also against an independent
// Argon2 implementation), remember-me and the organization join.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { startServer, request } from './lib/harness.mjs';
import { PASSWORD, registerUser } from './lib/users.mjs';

let server;
let ayse;

const INVALID = '{"code":"INVALID_CREDENTIALS","message":"E-posta/kullanıcı adı veya parola hatalı."}';
const validation = (field) =>
  `{"code":"VALIDATION_ERROR","message":"Girdi alanlarını kontrol edin.","field":"${field}"}`;

// Debian's python3-argon2 lives with the system interpreter.
const PYTHON = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
function python(script, ...args) {
  return execFileSync(PYTHON, ['-c', script, ...args], { encoding: 'utf8' }).trim();
}

function login(body, headers = {}) {
  return request(server, 'POST', '/auth/login', { body, headers });
}

before(async () => {
  server = await startServer();
  ayse = (await registerUser(server, { email: 'Ayse@Example.com', username: 'AyseK', displayName: 'Ayşe' })).user;
});
after(async () => {
  await server?.stop();
});

test('field checks name the first failing key', async () => {
  const cases = [
    [{ raw: '' }, 'identifier'],
    [{ raw: '[]' }, 'identifier'],
    [{ body: { identifier: 5, password: 5 } }, 'identifier'],
    [{ body: { identifier: 'a' } }, 'password'],
    [{ body: { identifier: 'a', password: 'b', rememberMe: 'false' } }, 'rememberMe'],
    [{ body: { identifier: 'a', password: 'b', code: 123456 } }, 'code'],
    [{ body: { identifier: 'AyseK', password: PASSWORD, code: 123456 } }, 'code'],
  ];
  for (const [init, field] of cases) {
    const res = await request(server, 'POST', '/auth/login', init);
    assert.equal(res.status, 400, JSON.stringify(init));
    assert.equal(res.text, validation(field), JSON.stringify(init));
  }
  const bad = await request(server, 'POST', '/auth/login', { raw: '{"identifier":x}' });
  assert.equal(bad.status, 400);
  assert.equal(bad.text, '{"message":"expected value at line 1 column 15","error":"Bad Request","statusCode":400}');
});

test('identifiers: trimmed, e-mail lower-cased, user name exact', async () => {
  // a user name in lower case is found with one form of the identifier for both columns
  const mehmet = (await registerUser(server, { email: 'Mehmet.Kaya@Example.com', username: 'mehmet' })).user;
  const cases = [
    [' \tAyseK  ', ayse],
    ['ayse@example.com', ayse],
    ['AYSE@EXAMPLE.COM', ayse],
    ['aysek', null],
    ['nobody', null],
    ['\u00a0mehmet ', mehmet],
    ['MEHMET', null],
    ['mehmet.kaya@example.com', mehmet],
    [' Mehmet.KAYA@example.com\n', mehmet],
    [' \u2003 ', null],
  ];
  for (const [identifier, user] of cases) {
    const res = await login({ identifier, password: PASSWORD });
    assert.equal(res.status, user ? 201 : 401, identifier);
    if (!user) assert.equal(res.text, INVALID);
    else assert.equal(res.json.user.id, user.id);
  }
});

test('long identifiers with capitals find the user name as typed, then the e-mail in lower case', async () => {
  // As long as the route's body limit lets them be.
  const long = 7 * 1024;
  const byName = (await registerUser(server, { username: 'uzunad' })).user;
  const byMail = (await registerUser(server, { username: 'uzuneposta' })).user;
  server.sql(`UPDATE "User" SET "username" = repeat('Q', ${long}) WHERE "id" = '${byName.id}'`);
  server.sql(`UPDATE "User" SET "email" = repeat('e', ${long}) || '@example.com' WHERE "id" = '${byMail.id}'`);
  const cases = [
    [` ${'Q'.repeat(long)} `, byName],
    ['q'.repeat(long), null],
    [`${'E'.repeat(long)}@Example.COM`, byMail],
    [`${'e'.repeat(long)}@example.com`, byMail],
    ['Z'.repeat(long), null],
  ];
  for (const [identifier, user] of cases) {
    const res = await login({ identifier, password: PASSWORD });
    assert.equal(res.status, user ? 201 : 401, identifier.slice(0, 8));
    if (!user) assert.equal(res.text, INVALID);
    else assert.equal(res.json.user.id, user.id);
  }
  // Past the login body limit an identifier is refused unread, as a body over the server's limit is.
  const over = await login({ identifier: 'Q'.repeat(70 * 1024), password: PASSWORD });
  assert.deepEqual([over.status, over.text], [413, 'Failed to buffer the request body: length limit exceeded']);
});

test('passwords are compared as sent', async () => {
  for (const password of [PASSWORD + ' ', ' ' + PASSWORD, 'parola123', '']) {
    const res = await login({ identifier: 'AyseK', password });
    assert.equal(res.status, 401, JSON.stringify(password));
    assert.equal(res.text, INVALID);
  }
});

test('a sign-in that names no account takes as long as one with a wrong password', async () => {
  // The server's processor time, which a busy machine does not add to as it adds to the wall
  // time of a request: a missing account answered without hashing would cost a small fraction of
  // a hash. (/proc/PID/stat: utime and stime, the 14th and 15th fields, after the name's ")".)
  const cpu = () => {
    const stat = readFileSync(`/proc/${server.child.pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]);
  };
  const cost = async (identifier) => {
    const t0 = cpu();
    const res = await login({ identifier, password: 'Yanlis123' });
    assert.equal(res.text, INVALID, identifier);
    return cpu() - t0;
  };
  // Alternated, so that whatever else the server does meets both kinds alike.
  let wrong = 0;
  let missing = 0;
  for (let i = 0; i < 6; i++) {
    wrong += await cost('AyseK');
    missing += await cost(`kimse_yok_${i}`);
  }
  assert.ok(wrong > 0, 'a wrong password costs processor time');
  assert.ok(missing > wrong / 2, `processor ticks: wrong passwords ${wrong}, missing accounts ${missing}`);
});

test('a successful login answers the token pair and opens a session of the asked length', async () => {
  const cases = [
    [{}, '30 days'],
    [{ rememberMe: true }, '30 days'],
    [{ rememberMe: null }, '30 days'],
    [{ rememberMe: false }, '1 day'],
  ];
  for (const [extra, length] of cases) {
    const res = await login({ identifier: 'AyseK', password: PASSWORD, code: 'ignored', ...extra });
    assert.equal(res.status, 201, res.text);
    assert.deepEqual(Object.keys(res.json), ['user', 'accessToken', 'refreshToken']);
    assert.deepEqual(res.json.user, {
      id: ayse.id, email: 'ayse@example.com', username: 'AyseK', displayName: 'Ayşe', status: 'OFFLINE',
      title: null, avatarUrl: null, twoFactorEnabled: false, serverPermissions: [],
    });
    const row = server.sql(`SELECT "expiresAt" - "createdAt", "createdAt" = "lastUsedAt" FROM "Session" ORDER BY "createdAt" DESC, "id" LIMIT 1`);
    assert.equal(row.trim(), `${length}|t`, JSON.stringify(extra));
  }
});

test('login records the client version and joins the oldest organization', async () => {
  server.sql(`INSERT INTO "Organization" ("id", "name", "slug", "createdAt", "updatedAt") VALUES
    ('org-new', 'Yeni', 'yeni', now(), now()), ('org-old', 'Eski', 'eski', now() - interval '1 day', now())`);
  const res = await login({ identifier: 'AyseK', password: PASSWORD }, { 'x-kovra-client-version': '1.4.2' });
  assert.equal(res.status, 201);
  assert.equal(server.sql(`SELECT "lastClientVersion" FROM "User" WHERE "id" = '${ayse.id}'`).trim(), '1.4.2');
  assert.equal(server.sql(`SELECT "organizationId", "role" FROM "OrganizationMember" WHERE "userId" = '${ayse.id}'`).trim(),
    'org-old|MEMBER');
  await login({ identifier: 'AyseK', password: PASSWORD });
  assert.equal(server.sql(`SELECT count(*) FROM "OrganizationMember" WHERE "userId" = '${ayse.id}'`).trim(), '1');
});

test('server permissions in the user object follow the stored rows and settings', async () => {
  const permsOf = async () => (await login({ identifier: 'AyseK', password: PASSWORD })).json.user.serverPermissions;
  server.sql(`INSERT INTO "ServerPermission" ("userId", "permission") VALUES
    ('${ayse.id}', 'server.ban'), ('${ayse.id}', 'unknown.code'), ('${ayse.id}', 'project.create')`);
  assert.deepEqual(await permsOf(), ['project.create', 'server.ban']);
  server.sql(`DELETE FROM "ServerPermission" WHERE "userId" = '${ayse.id}'`);
  server.sql(`UPDATE "InstanceSetting" SET "value" = 'everyone' WHERE "key" = 'projectCreation'`);
  assert.deepEqual(await permsOf(), ['project.create']);
  server.sql(`UPDATE "InstanceSetting" SET "value" = 'permission' WHERE "key" = 'projectCreation'`);
  server.sql(`INSERT INTO "ServerPermission" ("userId", "permission") VALUES ('${ayse.id}', 'server.admin')`);
  assert.deepEqual(await permsOf(), ['project.create', 'server.view_all', 'server.manage_users', 'server.ban',
    'server.manage_projects', 'server.settings', 'server.admin']);
  server.sql(`DELETE FROM "ServerPermission" WHERE "userId" = '${ayse.id}'`);
});

test('stored hashes interoperate with an independent Argon2 implementation', async () => {
  const stored = server.sql(`SELECT "passwordHash" FROM "User" WHERE "id" = '${ayse.id}'`).trim();
  assert.match(stored, /^\$argon2id\$v=19\$m=65536,t=3,p=4\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$/);
  const verifyScript = `import sys
from argon2 import PasswordHasher
try:
    print(PasswordHasher().verify(sys.argv[1], sys.argv[2]))
except Exception as e:
    print(type(e).__name__)`;
  assert.equal(python(verifyScript, stored, PASSWORD), 'True');
  assert.equal(python(verifyScript, stored, PASSWORD + 'x'), 'VerifyMismatchError');

  // Hashes the other implementation makes, with other parameters and variants, log in.
  const makeScript = `import sys
from argon2 import PasswordHasher, Type
t, m, p, kind = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
print(PasswordHasher(time_cost=t, memory_cost=m, parallelism=p, type=getattr(Type, kind)).hash(sys.argv[1]))`;
  for (const [t, m, p, kind] of [[3, 65536, 4, 'ID'], [2, 19456, 1, 'ID'], [2, 8192, 2, 'I'], [1, 4096, 1, 'D']]) {
    const foreign = python(makeScript, 'Başka1234', String(t), String(m), String(p), kind);
    server.sql(`UPDATE "User" SET "passwordHash" = '${foreign}' WHERE "id" = '${ayse.id}'`);
    const ok = await login({ identifier: 'AyseK', password: 'Başka1234' });
    assert.equal(ok.status, 201, foreign);
    const wrong = await login({ identifier: 'AyseK', password: 'Başka12345' });
    assert.equal(wrong.status, 401, foreign);
    // A successful check never rewrites the stored text.
    assert.equal(server.sql(`SELECT "passwordHash" FROM "User" WHERE "id" = '${ayse.id}'`).trim(), foreign);
  }
  server.sql(`UPDATE "User" SET "passwordHash" = '${stored}' WHERE "id" = '${ayse.id}'`);
});

test('stored texts that are not password hashes answer 500, unusable ones 401', async () => {
  const stored = server.sql(`SELECT "passwordHash" FROM "User" WHERE "id" = '${ayse.id}'`).trim();
  const cases = [
    ['', 500],
    ['plain-text-password', 500],
    ['$argon2id$v=19$m=65536,t=3,p=4$c29tZXNhbHQ', 401],
    ['$bcrypt$v=19$m=65536,t=3,p=4$c29tZXNhbHRzYWx0$' + 'A'.repeat(43), 401],
  ];
  try {
    for (const [text, status] of cases) {
      server.sql(`UPDATE "User" SET "passwordHash" = '${text}' WHERE "id" = '${ayse.id}'`);
      const res = await login({ identifier: 'AyseK', password: PASSWORD });
      assert.equal(res.status, status, text);
      if (status === 500) assert.equal(res.text, '{"statusCode":500,"message":"Internal server error"}');
      else assert.equal(res.text, INVALID);
    }
  } finally {
    server.sql(`UPDATE "User" SET "passwordHash" = '${stored}' WHERE "id" = '${ayse.id}'`);
  }
  assert.ok(!server.output().includes(PASSWORD), 'the log never shows a password');
});

test('a ban without a usable reason', async () => {
  server.sql(`INSERT INTO "ServerBan" ("userId", "reason") VALUES ('${ayse.id}', NULL)`);
  try {
    const res = await login({ identifier: 'AyseK', password: PASSWORD });
    assert.equal(res.status, 403);
    assert.equal(res.text, '{"code":"SERVER_BANNED","message":"Bu sunucudan yasaklandın.","context":{"safe":true},"reason":null}');
  } finally {
    server.sql(`DELETE FROM "ServerBan" WHERE "userId" = '${ayse.id}'`);
  }
});

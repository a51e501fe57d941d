// Registration (policy, access code, invite codes, order of checks), first-run setup and health.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, startSibling, request, settingsFile } from './lib/harness.mjs';
import { PASSWORD } from './lib/users.mjs';

let server;
let seq = 0;

function form(extra = {}) {
  seq += 1;
  return {
    email: `kisi${seq}@example.com`,
    username: `kisi_${seq}`,
    displayName: `Kişi ${seq}`,
    password: PASSWORD,
    passwordConfirm: PASSWORD,
    ...extra,
  };
}

function register(body, srv = server) {
  return request(srv, 'POST', '/auth/register', { body });
}

const safe = (code, message, field) =>
  `{"code":"${code}","message":"${message}","field":"${field}","context":{"safe":true}}`;
const ACCESS_REQUIRED = safe('ACCESS_CODE_REQUIRED', 'Bu sunucu özel: kayıt olmak için katılım kodunu gir.', 'accessCode');
const INVITE_ONLY = safe('REGISTRATION_INVITE_ONLY',
  'Bu sunucuda kayıt yalnız davetle açık; bir projenin davet kodunu gir.', 'inviteCode');

function setPolicy(value) {
  server.sql(`UPDATE "InstanceSetting" SET "value" = '${value}' WHERE "key" = 'registrationPolicy'`);
}

before(async () => {
  server = await startServer();
  server.sql(`INSERT INTO "User" ("id", "email", "username", "displayName", "passwordHash", "updatedAt")
              VALUES ('inviter', 'inviter@example.com', 'inviter', 'Davet Eden', 'x', now())`);
  server.sql(`INSERT INTO "Organization" ("id", "name", "slug", "updatedAt") VALUES ('org-1', 'Kuruluş', 'kurulus', now())`);
  server.sql(`INSERT INTO "Project" ("id", "name", "ownerId", "updatedAt", "organizationId", "slug")
              VALUES ('proj-1', 'Proje', 'inviter', now(), 'org-1', 'proje'),
                     ('proj-gone', 'Silinmiş', 'inviter', now(), 'org-1', 'silinmis')`);
  server.sql(`UPDATE "Project" SET "deletedAt" = now() WHERE "id" = 'proj-gone'`);
  server.sql(`INSERT INTO "ProjectInvite" ("id", "code", "projectId", "createdById", "expiresAt", "maxUses", "useCount", "revoked") VALUES
    ('inv-ok', 'KOVRA-1A2B3C4D', 'proj-1', 'inviter', NULL, NULL, 0, false),
    ('inv-one', 'KOVRA-00000001', 'proj-1', 'inviter', NULL, 1, 0, false),
    ('inv-full', 'KOVRA-0000FFFF', 'proj-1', 'inviter', NULL, 2, 2, false),
    ('inv-revoked', 'KOVRA-DEADBEEF', 'proj-1', 'inviter', NULL, NULL, 0, true),
    ('inv-expired', 'KOVRA-0000EEEE', 'proj-1', 'inviter', now() - interval '1 minute', NULL, 0, false),
    ('inv-gone', 'KOVRA-0000DDDD', 'proj-gone', 'inviter', NULL, NULL, 0, false)`);
  server.sql(`INSERT INTO "OrganizationInvite" ("id", "code", "organizationId", "createdById", "revokedAt")
              VALUES ('oinv', 'TEAM-CODE', 'org-1', 'inviter', now())`);
});
after(async () => {
  await server?.stop();
});

test('health and setup on a fresh server, then the first administrator', async () => {
  const health = await request(server, 'GET', '/health');
  assert.equal(health.status, 200);
  // Without KOVRA_SERVER_VERSION: the version of the build, as every server of an installation.
  assert.equal(health.text, '{"status":"ok","version":"1.0.9"}');
  assert.equal((await request(server, 'GET', '/setup/status')).text, '{"installed":false}');

  const invalid = await request(server, 'POST', '/setup/admin', { body: form({ email: 'not-an-address' }) });
  assert.equal(invalid.text, '{"code":"VALIDATION_ERROR","message":"Girdi alanlarını kontrol edin.","field":"email"}');

  const admin = await request(server, 'POST', '/setup/admin', {
    body: form({ inviteCode: 'KOVRA-1A2B3C4D', accessCode: 'whatever' }),
  });
  assert.equal(admin.status, 201, admin.text);
  assert.deepEqual(Object.keys(admin.json), ['user', 'accessToken', 'refreshToken']);
  assert.equal(admin.json.user.serverPermissions.length, 7);
  const id = admin.json.user.id;
  assert.equal(server.sql(`SELECT "role" FROM "User" WHERE "id" = '${id}'`).trim(), 'ADMIN');
  assert.equal(server.sql(`SELECT count(*) FROM "ProjectMember" WHERE "userId" = '${id}'`).trim(), '0');
  assert.equal(server.sql(`SELECT "expiresAt" - "createdAt" FROM "Session" WHERE "userId" = '${id}'`).trim(), '30 days');
  assert.equal((await request(server, 'GET', '/setup/status')).text, '{"installed":true}');

  // Installed: field checks still come first, then the refusal.
  const again = await request(server, 'POST', '/setup/admin', { body: form({ username: 'a b' }) });
  assert.equal(again.json.code, 'VALIDATION_ERROR');
  const before = server.sql('SELECT count(*) FROM "User"').trim();
  const refused = await request(server, 'POST', '/setup/admin', { body: form() });
  assert.equal(refused.status, 409);
  assert.equal(refused.text, '{"code":"ALREADY_INSTALLED","message":"Kovra kurulumu zaten tamamlanmış."}');
  assert.equal(server.sql('SELECT count(*) FROM "User"').trim(), before);
  assert.equal((await request(server, 'POST', '/setup/admin', { raw: '{' })).status, 400);
});

test('a new account: 201, normalised columns, token pair, no join without a code', async () => {
  const res = await register(form({ email: '  Yeni.Kisi@Example.COM ', username: ' YeniKisi ', displayName: '  Yeni Kişi  ' }));
  // The texts are checked as sent; the user name's message wins over the silent e-mail rule.
  assert.equal(res.status, 400);
  assert.equal(res.json.field, 'username');
  assert.match(res.json.message, /^Kullanıcı adı boşluk içeremez/);

  const ok = await register(form({ email: 'Yeni.Kisi@Example.COM', username: 'YeniKisi', displayName: '  Yeni Kişi  ' }),);
  assert.equal(ok.status, 201, ok.text);
  assert.deepEqual(Object.keys(ok.json), ['user', 'accessToken', 'refreshToken']);
  assert.equal(ok.json.user.email, 'yeni.kisi@example.com');
  assert.equal(ok.json.user.username, 'YeniKisi');
  assert.equal(ok.json.user.displayName, 'Yeni Kişi');
  assert.equal(ok.json.user.status, 'OFFLINE');
  const row = server.sql(`SELECT "role", "statusPreference", "createdAt" = "updatedAt", "twoFactorEnabled"
                          FROM "User" WHERE "id" = '${ok.json.user.id}'`).trim();
  assert.equal(row, 'USER|ONLINE|t|f');

  for (const [extra, code, field] of [
    [{ email: 'YENI.KISI@example.com' }, 'EMAIL_TAKEN', 'email'],
    [{ username: 'yenikisi' }, 'USERNAME_TAKEN', 'username'],
  ]) {
    const taken = await register(form(extra));
    assert.equal(taken.status, 409);
    assert.equal(taken.json.code, code);
    assert.equal(taken.json.field, field);
    assert.deepEqual(Object.keys(taken.json), ['code', 'message', 'field']);
  }
});

test('password confirmation is compared as sent, after the policy and invite checks', async () => {
  const mismatch = await register(form({ passwordConfirm: PASSWORD + ' ' }));
  assert.equal(mismatch.status, 400);
  assert.equal(mismatch.text, '{"code":"PASSWORD_MISMATCH","message":"Parolalar eşleşmiyor.","field":"passwordConfirm"}');

  setPolicy('invite');
  try {
    const invite = await register(form({ passwordConfirm: 'different' }));
    assert.equal(invite.status, 403);
    assert.equal(invite.text, INVITE_ONLY);
    const wrongInvite = await register(form({ passwordConfirm: 'different', inviteCode: 'NOPE' }));
    assert.equal(wrongInvite.status, 404);
  } finally {
    setPolicy('open');
  }
});

test('registration policy: only the exact text "invite" restricts', async () => {
  for (const [value, status] of [['invite', 403], ['Invite', 201], ['closed', 201], ['open', 201]]) {
    setPolicy(value);
    const res = await register(form());
    assert.equal(res.status, status, value);
    if (status === 403) assert.equal(res.text, INVITE_ONLY);
  }
  setPolicy('open');
  server.sql(`DELETE FROM "InstanceSetting" WHERE "key" = 'registrationPolicy'`);
  assert.equal((await register(form())).status, 201, 'a missing row counts as open');
  server.sql(`INSERT INTO "InstanceSetting" ("key", "value") VALUES ('registrationPolicy', 'open')`);
});

test('invite codes: resolution errors carry the field, a good code joins', async () => {
  const cases = [
    ['NOPE-NOPE', 404, 'INVITE_NOT_FOUND', 'Davet kodu bulunamadı.'],
    ['KOVRA-DEADBEEF', 400, 'INVITE_REVOKED', 'Bu davet kodu iptal edilmiş.'],
    ['KOVRA-0000EEEE', 400, 'INVITE_EXPIRED', 'Bu davetin süresi dolmuş.'],
    ['KOVRA-0000FFFF', 400, 'INVITE_FULL', 'Bu davetin kullanım sınırı dolmuş.'],
    ['KOVRA-0000DDDD', 404, 'INVITE_NOT_FOUND', 'Davet kodu bulunamadı.'],
    [' team-code ', 400, 'INVITE_REVOKED', 'Eski ekip davet kodları artık geçerli değil; projenin davet kodunu iste.'],
  ];
  const users = server.sql('SELECT count(*) FROM "User"').trim();
  for (const [code, status, errorCode, message] of cases) {
    const res = await register(form({ inviteCode: code }));
    assert.equal(res.status, status, code);
    assert.equal(res.text, `{"code":"${errorCode}","message":"${message}","field":"inviteCode"}`, code);
  }
  assert.equal(server.sql('SELECT count(*) FROM "User"').trim(), users, 'no account before the invite resolves');

  setPolicy('invite');
  try {
    const res = await register(form({ inviteCode: ' kovra-1a2b\u00a03c4d\t' }));
    assert.equal(res.status, 201, res.text);
    assert.deepEqual(Object.keys(res.json), ['user', 'accessToken', 'refreshToken', 'joined']);
    assert.equal(JSON.stringify(res.json.joined), '{"projectId":"proj-1","organizationId":"org-1"}');
    const id = res.json.user.id;
    assert.equal(server.sql(`SELECT "role", "inviteId" FROM "ProjectMember" WHERE "userId" = '${id}'`).trim(), 'MEMBER|inv-ok');
    assert.equal(server.sql(`SELECT "role" FROM "OrganizationMember" WHERE "userId" = '${id}'`).trim(), 'MEMBER');
    assert.equal(server.sql(`SELECT "useCount" FROM "ProjectInvite" WHERE "id" = 'inv-ok'`).trim(), '1');

    const last = await register(form({ inviteCode: 'KOVRA-00000001' }));
    assert.equal(last.status, 201);
    const spent = await register(form({ inviteCode: 'KOVRA-00000001' }));
    assert.equal(spent.json.code, 'INVITE_FULL');
  } finally {
    setPolicy('open');
  }
});

test('a private server asks for its access code unless an invite code comes', async () => {
  const sibling = await startSibling(server, { ini: settingsFile('[server]\naccess = private\naccess_code = Gizli-Kod\n') });
  const privateRegister = async (body) => {
    const res = await fetch(sibling.url('/auth/register'), { method: 'POST', body: JSON.stringify(body) });
    return { status: res.status, text: await res.text() };
  };
  try {
    for (const [extra, status, text] of [
      [{}, 403, ACCESS_REQUIRED],
      [{ accessCode: 'gizli-kod' }, 403, ACCESS_REQUIRED],
      [{ accessCode: 'Gizli-Kod', passwordConfirm: 'x' }, 400, null],
      [{ accessCode: ' \tGizli-Kod  ' }, 201, null],
      [{ inviteCode: 'NOPE' }, 404, null],
      [{ inviteCode: '   ' }, 403, ACCESS_REQUIRED],
      [{ inviteCode: 'Gizli-Kod' }, 201, null],
    ]) {
      const res = await privateRegister(form(extra));
      assert.equal(res.status, status, `${JSON.stringify(extra)}: ${res.text}`);
      if (text) assert.equal(res.text, text);
    }
    // The access code typed as an invite code is no invite code under the invite-only policy.
    setPolicy('invite');
    const res = await privateRegister(form({ inviteCode: ' Gizli-Kod ' }));
    assert.equal(res.text, INVITE_ONLY);
  } finally {
    setPolicy('open');
    await sibling.stop();
  }

  const blank = await startSibling(server, { ini: settingsFile('[server]\naccess = private\naccess_code = "   "\n') });
  try {
    const res = await fetch(blank.url('/auth/register'), { method: 'POST', body: JSON.stringify(form()) });
    assert.equal(res.status, 201, 'a blank access code asks for nothing');
  } finally {
    await blank.stop();
  }
});

test('methods the direct routes do not list get 405 with their Allow text', async () => {
  for (const [method, path, allow] of [['POST', '/health', 'GET,HEAD'], ['GET', '/auth/login', 'POST'],
    ['PUT', '/auth/profile', 'PATCH'], ['DELETE', '/setup/status', 'GET,HEAD']]) {
    const res = await request(server, method, path);
    assert.equal(res.status, 405, `${method} ${path}`);
    assert.equal(res.headers.get('allow'), allow);
  }
});

test('parallel registrations with a single-use invite: one account, the refused ones write nothing', async () => {
  server.sql(`INSERT INTO "ProjectInvite" ("id", "code", "projectId", "createdById", "maxUses", "useCount", "revoked")
              VALUES ('inv-race', 'KOVRA-0000AAAA', 'proj-1', 'inviter', 1, 0, false)`);
  const count = (table) => Number(server.sql(`SELECT count(*) FROM "${table}"`).trim());
  const before = { users: count('User'), sessions: count('Session'), orgMembers: count('OrganizationMember') };
  const forms = Array.from({ length: 10 }, () => form({ inviteCode: 'KOVRA-0000AAAA' }));
  const answers = await Promise.all(forms.map((f) => register(f)));

  const won = answers.filter((a) => a.status === 201);
  assert.equal(won.length, 1, answers.map((a) => a.text).join('\n'));
  for (const a of answers.filter((x) => x.status !== 201)) {
    assert.equal(a.status, 400);
    assert.equal(a.text, '{"code":"INVITE_FULL","message":"Bu davetin kullanım sınırı dolmuş.","field":"inviteCode"}');
  }
  assert.deepEqual(
    { users: count('User'), sessions: count('Session'), orgMembers: count('OrganizationMember') },
    { users: before.users + 1, sessions: before.sessions + 1, orgMembers: before.orgMembers + 1 },
  );
  const winner = won[0].json.user.id;
  assert.equal(server.sql(`SELECT string_agg("userId", ',') FROM "ProjectMember" WHERE "inviteId" = 'inv-race'`).trim(), winner);
  assert.equal(server.sql(`SELECT "useCount" FROM "ProjectInvite" WHERE "id" = 'inv-race'`).trim(), '1');
  // A refused registrant has no account to sign in with.
  const loser = forms.find((f) => f.email !== won[0].json.user.email);
  const login = await request(server, 'POST', '/auth/login', { body: { identifier: loser.email, password: PASSWORD } });
  assert.equal(login.status, 401);
});

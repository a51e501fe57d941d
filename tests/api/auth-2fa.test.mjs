// Two-factor codes: setup, enable, disable, the login's code step and the refusal of a replayed
// code. Codes come from Debian's oathtool.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { request } from './lib/harness.mjs';
import { serverPerFile } from './lib/suite.mjs';
import { PASSWORD, registerUser } from './lib/users.mjs';

// The first wait after a streak of wrong codes is short here, so that its end can be waited for;
// it is long enough for the next sign-in, password hash and all, to arrive on a busy machine.
const server = serverPerFile({ env: { KOVRA_TEST_TWO_FACTOR_WAIT_MS: '12000' } });
let seq = 0;

const INVALID_400 = '{"code":"TWO_FACTOR_INVALID","message":"Doğrulama kodu geçersiz.","field":"code","context":{"safe":true}}';
const INVALID_401 = INVALID_400;
const REQUIRED = '{"code":"TWO_FACTOR_REQUIRED","message":"Doğrulama kodunu gir.","field":"code","context":{"safe":true}}';
const CODE_FIELD = '{"code":"VALIDATION_ERROR","message":"Girdi alanlarını kontrol edin.","field":"code"}';

// The code of the step that holds `unixSeconds`.
function codeAt(secret, unixSeconds) {
  return execFileSync('oathtool', ['--totp', '-b', secret, '-N', `@${Math.floor(unixSeconds)}`], { encoding: 'utf8' }).trim();
}
const nowSeconds = () => Date.now() / 1000;

async function newUser() {
  seq += 1;
  const username = `iki_${seq}`;
  const email = `iki.${seq}@example.com`;
  const answer = await registerUser(server, { email, username, displayName: 'İki Adım' });
  return { id: answer.user.id, username, email, auth: { authorization: `Bearer ${answer.accessToken}` } };
}

const post = (path, user, init = {}) => request(server, 'POST', path, { ...init, headers: { ...user.auth, ...(init.headers || {}) } });
const login = (user, code) => request(server, 'POST', '/auth/login', {
  body: { identifier: user.username, password: PASSWORD, ...(code === undefined ? {} : { code }) },
});

async function setup(user) {
  const res = await post('/auth/2fa/setup', user);
  assert.equal(res.status, 201, res.text);
  assert.deepEqual(Object.keys(res.json), ['secret', 'otpauth']);
  return res.json.secret;
}

test('setup answers a fresh Base32 secret and its otpauth link; the row stays off', async () => {
  const user = await newUser();
  const first = await setup(user);
  const second = await setup(user);
  for (const secret of [first, second]) assert.match(secret, /^[A-Z2-7]{32}$/);
  assert.notEqual(first, second);
  const res = await post('/auth/2fa/setup', user);
  assert.equal(res.json.otpauth,
    `otpauth://totp/Kovra:iki.${seq}%40example.com?secret=${res.json.secret}&issuer=Kovra&algorithm=SHA1&digits=6&period=30`);
  assert.equal(server.sql(`SELECT "twoFactorEnabled", "twoFactorSecret" FROM "User" WHERE "id" = '${user.id}'`).trim(),
    `f|${res.json.secret}`);
  // Pending: the login asks for no code.
  assert.equal((await login(user)).status, 201);
});

test('enable: body check, not started, wrong or stale secret, then on', async () => {
  const user = await newUser();
  for (const body of [{ code: 123456 }, { code: '12345' }, { code: '123 456' }, {}]) {
    const res = await post('/auth/2fa/enable', user, { body });
    assert.equal(res.status, 400, JSON.stringify(body));
    assert.equal(res.text, CODE_FIELD);
  }
  const notStarted = await post('/auth/2fa/enable', user, { body: { code: '123456' } });
  assert.equal(notStarted.status, 400);
  assert.equal(notStarted.text, '{"code":"TWO_FACTOR_NOT_STARTED","message":"Önce kurulumu başlat."}');

  const stale = await setup(user);
  const secret = await setup(user);
  const t = nowSeconds();
  const staleRes = await post('/auth/2fa/enable', user, { body: { code: codeAt(stale, t) } });
  if (codeAt(stale, t) !== codeAt(secret, t)) {
    assert.equal(staleRes.status, 400);
    assert.equal(staleRes.text, INVALID_400);
  }
  const far = await post('/auth/2fa/enable', user, { body: { code: codeAt(secret, t - 90) } });
  assert.equal(far.text, INVALID_400, 'a code three steps back');
  const letters = await post('/auth/2fa/enable', user, { body: { code: '12345a' } });
  assert.equal(letters.text, INVALID_400);

  const on = await post('/auth/2fa/enable', user, { body: { code: codeAt(secret, t) } });
  assert.equal(on.status, 201, on.text);
  assert.equal(on.text, '{"twoFactorEnabled":true}');
  const refused = await post('/auth/2fa/setup', user);
  assert.equal(refused.status, 409);
  assert.equal(refused.text, '{"code":"TWO_FACTOR_ALREADY_ON","message":"İki adımlı doğrulama zaten açık."}');
  const me = await request(server, 'GET', '/auth/me', { headers: user.auth });
  assert.equal(me.json.twoFactorEnabled, true);
});

test('login with codes on, and a code is never accepted twice', async () => {
  const user = await newUser();
  const secret = await setup(user);
  const t = nowSeconds();
  const current = codeAt(secret, t);
  const next = codeAt(secret, t + 30);
  assert.equal((await post('/auth/2fa/enable', user, { body: { code: current } })).status, 201);

  for (const code of [undefined, null, '']) {
    const res = await login(user, code);
    assert.equal(res.status, 401, JSON.stringify(code));
    assert.equal(res.text, REQUIRED);
  }
  const wrongPassword = await request(server, 'POST', '/auth/login', { body: { identifier: user.username, password: 'x' } });
  assert.equal(wrongPassword.json.code, 'INVALID_CREDENTIALS', 'the password is checked before the code');

  const replayed = await login(user, current);
  assert.equal(replayed.status, 401, 'the code that enabled the codes');
  assert.equal(replayed.text, INVALID_401);

  const spaced = `${next.slice(0, 3)} ${next.slice(3)}`;
  const ok = await login(user, spaced);
  assert.equal(ok.status, 201, ok.text);
  assert.equal(ok.json.user.twoFactorEnabled, true);

  const again = await login(user, next);
  assert.equal(again.status, 401, 'the same code a second time');
  assert.equal(again.text, INVALID_401);
});

test('five wrong codes in a row: that account\'s code check answers 429 for a while, then the right code works', async () => {
  const user = await newUser();
  const bystander = await newUser();
  const secrets = [];
  for (const u of [user, bystander]) {
    const secret = await setup(u);
    assert.equal((await post('/auth/2fa/enable', u, { body: { code: codeAt(secret, nowSeconds()) } })).status, 201);
    secrets.push(secret);
  }
  const [secret, bystanderSecret] = secrets;
  const t = nowSeconds();
  const window = [-30, 0, 30, 60].map((d) => codeAt(secret, t + d));
  const wrong = ['000000', '111111', '222222'].find((c) => !window.includes(c));
  for (let i = 0; i < 5; i++) {
    const res = await login(user, wrong);
    assert.deepEqual([res.status, res.text], [401, INVALID_401], `wrong code ${i + 1}`);
  }
  const waiting = await login(user, codeAt(secret, nowSeconds() + 30));
  assert.equal(waiting.status, 429, waiting.text);
  const seconds = waiting.headers.get('retry-after');
  assert.match(seconds, /^([1-9]|1[0-2])$/);
  assert.deepEqual(waiting.json, {
    code: 'TOO_MANY_REQUESTS', message: `Çok fazla hatalı doğrulama kodu girildi; ${seconds} saniye sonra yeniden dene.`,
    field: 'code', context: { safe: true },
  });
  await server.logged(`WARN kovra_server::signin: kullanıcı ${user.id}: art arda hatalı doğrulama kodları`);
  assert.ok(!server.output().includes(wrong), 'the code itself is not logged');
  // Another account's check goes on meanwhile.
  assert.equal((await login(bystander, codeAt(bystanderSecret, nowSeconds() + 30))).status, 201);

  // The wait ends, and the right code signs in.
  const started = Date.now();
  let after;
  do {
    await new Promise((r) => setTimeout(r, 200));
    after = await login(user, codeAt(secret, nowSeconds() + 30));
  } while (after.status === 429 && Date.now() - started < 30000);
  assert.equal(after.status, 201, after.text);
});

test('wrong codes: switching codes off keeps a count of its own, switching them on counts with the sign-in', async () => {
  const tooMany = (res, what) => {
    assert.equal(res.status, 429, `${what}: ${res.text}`);
    const seconds = res.headers.get('retry-after');
    assert.match(seconds, /^([1-9]|1[0-2])$/, what);
    assert.deepEqual(res.json, {
      code: 'TOO_MANY_REQUESTS', message: `Çok fazla hatalı doğrulama kodu girildi; ${seconds} saniye sonra yeniden dene.`,
      field: 'code', context: { safe: true },
    }, what);
  };
  const wrongFor = (secret) => {
    const t = nowSeconds();
    const window = [-30, 0, 30, 60].map((d) => codeAt(secret, t + d));
    return ['000000', '111111', '222222'].find((c) => !window.includes(c));
  };

  // Codes on: five wrong codes to switch them off (as a holder of the user's access token could
  // send) make that route wait, even for the right code, and the codes stay on; the owner still
  // signs in with the right code.
  const user = await newUser();
  const secret = await setup(user);
  assert.equal((await post('/auth/2fa/enable', user, { body: { code: codeAt(secret, nowSeconds()) } })).status, 201);
  const wrong = wrongFor(secret);
  for (let i = 0; i < 5; i++) {
    const res = await post('/auth/2fa/disable', user, { body: { code: wrong } });
    assert.deepEqual([res.status, res.text], [400, INVALID_400], `disable, wrong code ${i + 1}`);
  }
  tooMany(await post('/auth/2fa/disable', user, { body: { code: codeAt(secret, nowSeconds() + 30) } }), 'disable');
  assert.equal(server.sql(`SELECT "twoFactorEnabled" FROM "User" WHERE "id" = '${user.id}'`).trim(), 't');
  const owner = await login(user, codeAt(secret, nowSeconds() + 30));
  assert.equal(owner.status, 201, `the owner's sign-in after wrong switch-off codes: ${owner.text}`);
  // The sign-in's count is its own in turn: four wrong codes there and one at the switch-off do
  // not make five.
  const other = await newUser();
  const otherSecret = await setup(other);
  assert.equal((await post('/auth/2fa/enable', other, { body: { code: codeAt(otherSecret, nowSeconds()) } })).status, 201);
  const otherWrong = wrongFor(otherSecret);
  for (let i = 0; i < 4; i++) assert.equal((await login(other, otherWrong)).status, 401, `login, wrong code ${i + 1}`);
  assert.equal((await post('/auth/2fa/disable', other, { body: { code: otherWrong } })).status, 400);
  assert.equal((await login(other, codeAt(otherSecret, nowSeconds() + 30))).status, 201, 'four at the sign-in');

  // A pending secret: five wrong codes to enable, then the right one waits too.
  const pending = await newUser();
  const pendingSecret = await setup(pending);
  const pendingWrong = wrongFor(pendingSecret);
  for (let i = 0; i < 5; i++) {
    const res = await post('/auth/2fa/enable', pending, { body: { code: pendingWrong } });
    assert.deepEqual([res.status, res.text], [400, INVALID_400], `enable, wrong code ${i + 1}`);
  }
  tooMany(await post('/auth/2fa/enable', pending, { body: { code: codeAt(pendingSecret, nowSeconds()) } }), 'enable');
  assert.equal(server.sql(`SELECT "twoFactorEnabled" FROM "User" WHERE "id" = '${pending.id}'`).trim(), 'f');
});

test('disable: needs a fresh code when on, answers false at once otherwise', async () => {
  const off = await newUser();
  const res = await post('/auth/2fa/disable', off, { body: { code: 'abcdef' } });
  assert.equal(res.status, 201);
  assert.equal(res.text, '{"twoFactorEnabled":false}');
  const pendingSecret = await setup(off);
  assert.equal((await post('/auth/2fa/disable', off, { body: { code: '000000' } })).text, '{"twoFactorEnabled":false}');
  assert.equal(server.sql(`SELECT "twoFactorSecret" FROM "User" WHERE "id" = '${off.id}'`).trim(), pendingSecret,
    'a pending secret stays');

  const user = await newUser();
  const secret = await setup(user);
  const t = nowSeconds();
  const current = codeAt(secret, t);
  assert.equal((await post('/auth/2fa/enable', user, { body: { code: current } })).status, 201);
  assert.equal((await post('/auth/2fa/disable', user, { body: { code: '1234567' } })).text, CODE_FIELD);
  const replay = await post('/auth/2fa/disable', user, { body: { code: current } });
  assert.equal(replay.status, 400);
  assert.equal(replay.text, INVALID_400);
  const done = await post('/auth/2fa/disable', user, { body: { code: codeAt(secret, t + 30) } });
  assert.equal(done.status, 201, done.text);
  assert.equal(done.text, '{"twoFactorEnabled":false}');
  assert.equal(server.sql(`SELECT "twoFactorEnabled", "twoFactorSecret" IS NULL FROM "User" WHERE "id" = '${user.id}'`).trim(), 'f|t');
  assert.equal((await login(user)).status, 201, 'no code asked any more');
});

test('the two-factor routes need a signed-in caller', async () => {
  for (const path of ['/auth/2fa/setup', '/auth/2fa/enable', '/auth/2fa/disable']) {
    const res = await request(server, 'POST', path, { body: { code: '123456' } });
    assert.equal(res.status, 401, path);
    assert.equal(res.text, '{"code":"UNAUTHORIZED","message":"Oturum gerekli."}');
  }
  assert.ok(!/[A-Z2-7]{32}/.test(server.output()), 'no secret in the log');
});

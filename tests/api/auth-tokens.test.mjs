// Access and refresh tokens over HTTP: interoperability with jsonwebtoken, the bearer header,
// refresh sessions, logout and server bans.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, createHmac, randomUUID } from 'node:crypto';
import { readdirSync } from 'node:fs';
import jwt from 'jsonwebtoken';
import { io } from 'socket.io-client';
import { psql, startServer, startSibling, request } from './lib/harness.mjs';
import { validation } from './lib/answers.mjs';
import { CONNECT_TIMEOUT, dropped } from './lib/stream.mjs';
import { PASSWORD, registerUser } from './lib/users.mjs';

let server;
let alice; // { id, accessToken, refreshToken }

async function register(username, extra = {}) {
  const answer = await registerUser(server, { username, ...extra });
  return { id: answer.user.id, accessToken: answer.accessToken, refreshToken: answer.refreshToken };
}

function me(token, srv = server) {
  return request(srv, 'GET', '/auth/me', token === undefined ? {} : { headers: { authorization: token } });
}

const b64url = (s) => Buffer.from(s).toString('base64url');
function handSigned(headerText, payloadText, secret, hash = 'sha256') {
  const input = `${b64url(headerText)}.${b64url(payloadText)}`;
  return `${input}.${createHmac(hash, secret).update(input).digest('base64url')}`;
}

const UNAUTHORIZED_REQUIRED = '{"code":"UNAUTHORIZED","message":"Oturum gerekli."}';
const UNAUTHORIZED_INVALID = '{"code":"UNAUTHORIZED","message":"Oturum geçersiz."}';
const SESSION_EXPIRED = '{"code":"SESSION_EXPIRED","message":"Oturum süresi doldu."}';

before(async () => {
  server = await startServer();
  alice = await register('alice');
});
after(async () => {
  await server?.stop();
});

test('server-made access tokens verify with jsonwebtoken and carry exactly four claims', () => {
  const [headerPart] = alice.accessToken.split('.');
  assert.equal(Buffer.from(headerPart, 'base64url').toString(), '{"typ":"JWT","alg":"HS256"}');
  const claims = jwt.verify(alice.accessToken, server.env.JWT_ACCESS_SECRET, { algorithms: ['HS256'] });
  assert.deepEqual(Object.keys(claims), ['sub', 'username', 'iat', 'exp']);
  assert.equal(claims.sub, alice.id);
  assert.equal(claims.username, 'alice');
  assert.equal(claims.exp - claims.iat, 900);
  assert.ok(Math.abs(claims.iat - Date.now() / 1000) < 60);

  const refresh = jwt.verify(alice.refreshToken, server.env.JWT_REFRESH_SECRET, { algorithms: ['HS256'] });
  assert.deepEqual(Object.keys(refresh), ['sub', 'nonce', 'iat', 'exp']);
  assert.match(refresh.nonce, /^[A-Za-z0-9_-]{64}$/);
  assert.equal(refresh.exp - refresh.iat, 2592000);
});

test('tokens signed by jsonwebtoken are accepted with HS256, HS384 and HS512', async () => {
  const now = Math.floor(Date.now() / 1000);
  for (const algorithm of ['HS256', 'HS384', 'HS512']) {
    const token = jwt.sign({ sub: alice.id, username: 'alice', iat: now, exp: now + 60, role: 'ADMIN' },
      server.env.JWT_ACCESS_SECRET, { algorithm });
    const res = await me(`Bearer ${token}`);
    assert.equal(res.status, 200, `${algorithm}: ${res.text}`);
    assert.equal(res.json.id, alice.id);
  }
});

test('foreign, tampered, expired and malformed tokens are refused', async () => {
  const secret = server.env.JWT_ACCESS_SECRET;
  const now = Math.floor(Date.now() / 1000);
  const claims = (extra = {}) => JSON.stringify({ sub: alice.id, username: 'alice', iat: now, exp: now + 60, ...extra });
  const header = '{"alg":"HS256","typ":"JWT"}';
  const good = handSigned(header, claims(), secret);
  const cases = {
    'alg none': jwt.sign({ sub: alice.id, username: 'alice', exp: now + 60 }, null, { algorithm: 'none' }),
    'wrong secret': jwt.sign({ sub: alice.id, username: 'alice', exp: now + 60 }, 'not-the-secret'),
    'tampered payload': `${good.split('.')[0]}.${b64url(claims({ sub: 'someone-else' }))}.${good.split('.')[2]}`,
    'expired': jwt.sign({ sub: alice.id, username: 'alice', iat: now - 100, exp: now - 10 }, secret),
    'negative exp': handSigned(header, claims({ exp: -1 }), secret),
    'repeated sub': handSigned(header,
      `{"sub":"${alice.id}","sub":"${alice.id}","username":"alice","iat":${now},"exp":${now + 60}}`, secret),
    'repeated exp': handSigned(header,
      `{"sub":"${alice.id}","username":"alice","iat":${now},"exp":${now + 60},"exp":${now + 60}}`, secret),
    'username missing': handSigned(header, JSON.stringify({ sub: alice.id, iat: now, exp: now + 60 }), secret),
    'username not text': handSigned(header, claims({ username: 5 }), secret),
    'exp as text': handSigned(header, claims({ exp: String(now + 60) }), secret),
    'exp as a fraction': handSigned(header, claims({ exp: now + 60.5 }), secret),
    'iat as a double': handSigned(header, claims().replace(`"iat":${now}`, `"iat":${now}.0`), secret),
    'RS256 header': handSigned('{"alg":"RS256"}', claims(), secret),
    'refresh token': alice.refreshToken,
    'garbage': 'a.b.c',
  };
  for (const [name, token] of Object.entries(cases)) {
    const res = await me(`Bearer ${token}`);
    assert.equal(res.status, 401, name);
    assert.equal(res.text, UNAUTHORIZED_INVALID, name);
  }
});

test('the authorization header: prefix, blanks and bytes', async () => {
  const t = alice.accessToken;
  const cases = [
    [undefined, 401, UNAUTHORIZED_REQUIRED],
    ['', 401, UNAUTHORIZED_REQUIRED],
    ['Bearer', 401, UNAUTHORIZED_REQUIRED],
    ['bearer   ', 401, UNAUTHORIZED_REQUIRED],
    [`Bearer ${t}`, 200],
    [`bEARER \t  ${t}`, 200],
    [`Bearer${t}`, 200],
    [t, 200],
    [`Token ${t}`, 401, UNAUTHORIZED_INVALID],
  ];
  for (const [value, status, body] of cases) {
    const res = await me(value);
    assert.equal(res.status, status, `header ${JSON.stringify(value)}: ${res.text}`);
    if (body) assert.equal(res.text, body);
  }
  // fetch refuses to send bytes above 0x7F in a header value, so a raw request carries them.
  const raw = await rawRequest(`GET /auth/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${t}\xe7\r\nConnection: close\r\n\r\n`);
  assert.match(raw, /^HTTP\/1\.1 401/);
  assert.ok(raw.endsWith(UNAUTHORIZED_REQUIRED), raw);
});

test('a token whose user is gone is refused as one that does not verify, writes nothing, and works again once the user is back', async () => {
  // A restore of an older backup brings back a database without the users made since; their
  // tokens still verify for their 15 minutes.
  const ghost = await register('hayalet');
  const peer = await register('komsu');
  assert.equal((await me(`Bearer ${ghost.accessToken}`)).status, 200);
  server.sql(`CREATE TABLE ghost_copy AS SELECT * FROM "User" WHERE id = '${ghost.id}'`);
  server.sql(`DELETE FROM "User" WHERE id = '${ghost.id}'`);
  // A user found a moment ago is remembered for a second at most.
  const deadline = Date.now() + 10000;
  while ((await me(`Bearer ${ghost.accessToken}`)).status !== 401 && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 100));
  }
  const stored = () => {
    try {
      return readdirSync(server.env.KOVRA_UPLOAD_DIR).length;
    } catch {
      return 0;
    }
  };
  const filesBefore = stored();
  const calls = [
    ['GET', '/auth/me'],
    ['PATCH', '/auth/profile', { displayName: 'Yeni Ad' }],
    ['POST', '/auth/2fa/setup'],
    ['POST', '/auth/2fa/enable', { code: '123456' }],
    ['POST', '/auth/2fa/disable', { code: '123456' }],
    ['POST', `/blocks/${peer.id}`],
    ['POST', '/friends/requests', { userId: peer.id }],
    ['POST', '/uploads', { data: 'data:text/plain;base64,QUJD', name: 'a.txt' }],
    ['GET', '/friends'],
    ['GET', '/organizations'],
    ['GET', `/projects/${randomUUID()}/members`], // the project scope's own check
  ];
  for (const [method, path, body] of calls) {
    const res = await request(server, method, path, { body, headers: { authorization: `Bearer ${ghost.accessToken}` } });
    assert.deepEqual([res.status, res.text], [401, UNAUTHORIZED_INVALID], `${method} ${path}`);
  }
  assert.equal(stored(), filesBefore);
  const rows = server.sql(`SELECT (SELECT count(*) FROM "UserBlock" WHERE "blockerId" = '${ghost.id}'),
      (SELECT count(*) FROM "Friendship" WHERE "requesterId" = '${ghost.id}')`).trim();
  assert.equal(rows, '0|0');

  // "/stream" refuses the socket as it refuses a bad token, and the client does not try again.
  const socket = io(`${server.base}/stream`, { auth: { token: ghost.accessToken }, transports: ['websocket'], forceNew: true, timeout: CONNECT_TIMEOUT });
  try {
    const heard = [];
    socket.onAny((name) => heard.push(name));
    const reason = await dropped(socket);
    assert.deepEqual([reason, heard, socket.active], ['io server disconnect', [], false]);
  } finally {
    socket.close();
  }

  // Nothing about the user is remembered: back in the table, the same token is good again.
  server.sql(`INSERT INTO "User" SELECT * FROM ghost_copy; DROP TABLE ghost_copy`);
  const back = await me(`Bearer ${ghost.accessToken}`);
  assert.deepEqual([back.status, back.json?.id], [200, ghost.id]);
});

async function rawRequest(text) {
  const net = await import('node:net');
  return new Promise((resolve, reject) => {
    const socket = net.connect(server.port, '127.0.0.1', () => socket.end(Buffer.from(text, 'latin1')));
    let out = '';
    socket.on('data', (d) => (out += d.toString('utf8')));
    socket.on('end', () => resolve(out));
    socket.on('error', reject);
  });
}

test('refresh keeps the refresh token, makes a new access token and records the client version', async () => {
  const bob = await register('bob');
  server.sql(`UPDATE "User" SET "username" = 'bobby' WHERE "id" = '${bob.id}'`);
  const res = await request(server, 'POST', '/auth/refresh', {
    body: { refreshToken: bob.refreshToken },
    headers: { 'x-kovra-client-version': ' 2.1.0-beta+3 ' },
  });
  assert.equal(res.status, 201, res.text);
  assert.deepEqual(Object.keys(res.json), ['user', 'accessToken', 'refreshToken']);
  assert.equal(res.json.refreshToken, bob.refreshToken);
  assert.deepEqual(Object.keys(res.json.user), ['id', 'email', 'username', 'displayName', 'status', 'title',
    'avatarUrl', 'twoFactorEnabled', 'serverPermissions']);
  assert.equal(jwt.decode(res.json.accessToken).username, 'bobby');
  assert.equal(server.sql(`SELECT "lastClientVersion" FROM "User" WHERE "id" = '${bob.id}'`).trim(), '2.1.0-beta+3');
  const [created, lastUsed] = server.sql(
    `SELECT "createdAt" = "lastUsedAt", "expiresAt" - "createdAt" FROM "Session" WHERE "userId" = '${bob.id}'`
  ).trim().split('|');
  assert.equal(created, 't');
  assert.equal(lastUsed, '30 days');

  // An unacceptable version leaves the column alone and the refresh still succeeds.
  const again = await request(server, 'POST', '/auth/refresh', {
    body: { refreshToken: bob.refreshToken },
    headers: { 'x-kovra-client-version': 'not a version' },
  });
  assert.equal(again.status, 201);
  assert.equal(server.sql(`SELECT "lastClientVersion" FROM "User" WHERE "id" = '${bob.id}'`).trim(), '2.1.0-beta+3');
});

test('refresh body checks and refused tokens', async () => {
  const validation = '{"code":"VALIDATION_ERROR","message":"Girdi alanlarını kontrol edin.","field":"refreshToken"}';
  const cases = [
    [{ raw: '' }, 400, validation],
    [{ raw: '[1,2]' }, 400, validation],
    [{ body: { refreshToken: 42 } }, 400, validation],
    [{ raw: '{"refreshToken":' }, 400, '{"message":"EOF while parsing a value at line 1 column 16","error":"Bad Request","statusCode":400}'],
    [{ body: { refreshToken: '' } }, 401, SESSION_EXPIRED],
    [{ body: { refreshToken: alice.accessToken } }, 401, SESSION_EXPIRED],
    [{ body: { refreshToken: jwt.sign({ sub: alice.id, nonce: 'n', exp: 4102444800 }, server.env.JWT_REFRESH_SECRET) } }, 401, SESSION_EXPIRED],
  ];
  for (const [init, status, text] of cases) {
    const res = await request(server, 'POST', '/auth/refresh', init);
    assert.equal(res.status, status, JSON.stringify(init));
    assert.equal(res.text, text, JSON.stringify(init));
  }
});

test('logout deletes exactly the session of its token; a later refresh fails', async () => {
  const carol = await register('carol');
  const second = await request(server, 'POST', '/auth/login', { body: { identifier: 'carol', password: PASSWORD, rememberMe: false } });
  assert.equal(second.status, 201);
  const count = () => Number(server.sql(`SELECT count(*) FROM "Session" WHERE "userId" = '${carol.id}'`).trim());
  assert.equal(count(), 2);
  const hash = createHash('sha256').update(second.json.refreshToken).digest('hex');
  assert.equal(server.sql(`SELECT "expiresAt" - "createdAt" FROM "Session" WHERE "tokenHash" = '${hash}'`).trim(), '1 day');

  for (const init of [{}, { body: {} }, { body: { refreshToken: '' } }, { body: { refreshToken: null } },
    { body: { refreshToken: 'nothing-like-it' } }]) {
    const res = await request(server, 'POST', '/auth/logout', init);
    assert.equal(res.status, 201);
    assert.equal(res.text, '{"success":true}');
  }
  // A token of another type ends no session: refused, so that the client does not take it for done.
  for (const refreshToken of [5, [second.json.refreshToken], { token: second.json.refreshToken }]) {
    const res = await request(server, 'POST', '/auth/logout', { body: { refreshToken } });
    assert.deepEqual([res.status, res.json], [400, validation('refreshToken')], JSON.stringify(refreshToken));
  }
  assert.equal(count(), 2);

  const out = await request(server, 'POST', '/auth/logout', { body: { refreshToken: carol.refreshToken } });
  assert.equal(out.text, '{"success":true}');
  assert.equal(count(), 1);
  const refused = await request(server, 'POST', '/auth/refresh', { body: { refreshToken: carol.refreshToken } });
  assert.equal(refused.status, 401);
  assert.equal(refused.text, SESSION_EXPIRED);
  const still = await request(server, 'POST', '/auth/refresh', { body: { refreshToken: second.json.refreshToken } });
  assert.equal(still.status, 201);
});

test('an expired session row no longer refreshes', async () => {
  const dave = await register('dave');
  server.sql(`UPDATE "Session" SET "expiresAt" = "createdAt" - interval '1 second' WHERE "userId" = '${dave.id}'`);
  const res = await request(server, 'POST', '/auth/refresh', { body: { refreshToken: dave.refreshToken } });
  assert.equal(res.text, SESSION_EXPIRED);
});

test('a server-banned user: 401 on the bearer check, SESSION_EXPIRED on refresh, 403 with reason at login', async () => {
  const eve = await register('eve');
  server.sql(`INSERT INTO "ServerBan" ("userId", "reason") VALUES ('${eve.id}', '  spam  ')`);
  const sibling = await startSibling(server); // the ban set is read at start-up
  try {
    const meRes = await fetch(sibling.url('/auth/me'), { headers: { authorization: `Bearer ${eve.accessToken}` } });
    assert.equal(meRes.status, 401);
    assert.equal(await meRes.text(), '{"code":"SERVER_BANNED","message":"Bu sunucudan yasaklandın."}');

    const expired = jwt.sign({ sub: eve.id, username: 'eve', iat: 1, exp: 2 }, server.env.JWT_ACCESS_SECRET);
    const expiredRes = await fetch(sibling.url('/auth/me'), { headers: { authorization: `Bearer ${expired}` } });
    assert.equal(await expiredRes.text(), UNAUTHORIZED_INVALID);

    const refreshRes = await fetch(sibling.url('/auth/refresh'), {
      method: 'POST', body: JSON.stringify({ refreshToken: eve.refreshToken }),
    });
    assert.equal(refreshRes.status, 401);
    assert.equal(await refreshRes.text(), SESSION_EXPIRED);

    const wrong = await request(server, 'POST', '/auth/login', { body: { identifier: 'eve', password: 'Wrong1234' } });
    assert.equal(wrong.status, 401);
    assert.equal(wrong.json.code, 'INVALID_CREDENTIALS');
    const login = await request(server, 'POST', '/auth/login', { body: { identifier: 'eve', password: PASSWORD } });
    assert.equal(login.status, 403);
    assert.equal(login.text,
      '{"code":"SERVER_BANNED","message":"Bu sunucudan yasaklandın. Gerekçe: spam","context":{"safe":true},"reason":"  spam  "}');
  } finally {
    await sibling.stop();
  }
});

test('a refresh while the database is unreachable is the internal error, and the same token refreshes once it is back', async () => {
  const own = await startServer();
  const name = own.db.name;
  const cut = (allow) => {
    psql(`ALTER DATABASE "${name}" ALLOW_CONNECTIONS ${allow}`);
    if (!allow) psql(`SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '${name}' AND pid <> pg_backend_pid()`);
  };
  try {
    const { refreshToken, user } = await registerUser(own, { username: 'kesinti' });
    const refresh = () => request(own, 'POST', '/auth/refresh', { body: { refreshToken } });
    assert.equal((await refresh()).status, 201);

    cut(false);
    for (let i = 0; i < 3; i++) {
      const during = await refresh();
      assert.deepEqual([during.status, during.text], [500, '{"statusCode":500,"message":"Internal server error"}'], `try ${i + 1}`);
    }
    await own.logged('kovra_server::error');
    cut(true);

    // The pool may still hand out a connection that died; the session itself is untouched.
    const started = Date.now();
    let back;
    do {
      back = await refresh();
      if (back.status === 500) await new Promise((r) => setTimeout(r, 100));
    } while (back.status === 500 && Date.now() - started < 20000);
    assert.equal(back.status, 201, back.text);
    assert.equal(back.json.refreshToken, refreshToken);
    assert.equal(back.json.user.id, user.id);
  } finally {
    cut(true);
    await own.stop();
  }
});

// GET /auth/me and PATCH /auth/profile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, request } from './lib/harness.mjs';
import { registerUser } from './lib/users.mjs';

let server;
let user;
const USER_KEYS = ['id', 'email', 'username', 'displayName', 'status', 'title', 'avatarUrl', 'twoFactorEnabled'];
const validation = (field) =>
  `{"code":"VALIDATION_ERROR","message":"Girdi alanlarını kontrol edin.","field":"${field}"}`;

const patch = (body, init = {}) =>
  request(server, 'PATCH', '/auth/profile', { body, headers: { authorization: `Bearer ${user.token}` }, ...init });
const row = () =>
  server.sql(`SELECT "displayName", coalesce("title", '<null>'), coalesce("avatarUrl", '<null>') FROM "User" WHERE "id" = '${user.id}'`)
    .replace(/\n$/, '');

function upload(name, bytes, type) {
  const dir = server.env.KOVRA_UPLOAD_DIR;
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, name), Buffer.alloc(bytes));
  if (type !== undefined) writeFileSync(join(dir, `${name}.json`), typeof type === 'string' ? JSON.stringify({ type }) : type.raw);
  return `/uploads/${name}`;
}

before(async () => {
  server = await startServer();
  const answer = await registerUser(server, { email: 'profil@example.com', username: 'profil', displayName: 'Profil' });
  user = { id: answer.user.id, token: answer.accessToken };
});
after(async () => {
  await server?.stop();
});

test('GET /auth/me answers the user with serverPermissions last', async () => {
  const res = await request(server, 'GET', '/auth/me', { headers: { authorization: `Bearer ${user.token}` } });
  assert.equal(res.status, 200);
  assert.equal(res.text, JSON.stringify({
    id: user.id, email: 'profil@example.com', username: 'profil', displayName: 'Profil', status: 'OFFLINE',
    title: null, avatarUrl: null, twoFactorEnabled: false, serverPermissions: [],
  }));
  const anonymous = await request(server, 'GET', '/auth/me');
  assert.equal(anonymous.status, 401);
  assert.equal(anonymous.text, '{"code":"UNAUTHORIZED","message":"Oturum gerekli."}');
});

test('profile updates: trimming, clearing, keeping', async () => {
  const steps = [
    [{}, 'Profil|<null>|<null>'],
    [{ displayName: '  Yeni Ad  ', title: '  Geliştirici ', avatarUrl: ' https://example.com/a.png ' },
      'Yeni Ad|Geliştirici| https://example.com/a.png '],
    [{ displayName: null, title: null, avatarUrl: null, other: 1 }, 'Yeni Ad|Geliştirici| https://example.com/a.png '],
    [{ title: '   ' }, 'Yeni Ad|<null>| https://example.com/a.png '],
    [{ title: 'Ünvan', avatarUrl: '' }, 'Yeni Ad|Ünvan|<null>'],
    [{ title: '' }, 'Yeni Ad|<null>|<null>'],
    [{ displayName: '  ' }, '|<null>|<null>'],
    [{ displayName: 'Ad\u{1F600}' }, 'Ad\u{1F600}|<null>|<null>'],
  ];
  for (const [body, expected] of steps) {
    const before = server.sql(`SELECT "updatedAt" FROM "User" WHERE "id" = '${user.id}'`);
    await new Promise((r) => setTimeout(r, 5));
    const res = await patch(body);
    assert.equal(res.status, 200, `${JSON.stringify(body)}: ${res.text}`);
    assert.deepEqual(Object.keys(res.json), USER_KEYS);
    assert.equal(row(), expected, JSON.stringify(body));
    assert.notEqual(server.sql(`SELECT "updatedAt" FROM "User" WHERE "id" = '${user.id}'`), before);
  }
  const last = await patch({});
  assert.equal(last.json.title, null);
  assert.equal(last.json.avatarUrl, null);
});

test('profile field checks', async () => {
  await patch({ displayName: 'Sabit' });
  const cases = [
    [{ displayName: 'A' }, 'displayName'],
    [{ displayName: 'a'.repeat(41) }, 'displayName'],
    [{ displayName: 5 }, 'displayName'],
    [{ title: 't'.repeat(61) }, 'title'],
    [{ title: false }, 'title'],
    [{ avatarUrl: 7 }, 'avatarUrl'],
    [{ displayName: 'A', title: 't'.repeat(61) }, 'displayName'],
  ];
  for (const [body, field] of cases) {
    const res = await patch(body);
    assert.equal(res.status, 400, JSON.stringify(body));
    assert.equal(res.text, validation(field));
  }
  assert.equal((await patch({ displayName: 'a'.repeat(40), title: 't'.repeat(60) })).status, 200);
  const bad = await patch(undefined, { raw: '{"title":' });
  assert.equal(bad.status, 400);
  assert.equal(bad.json.error, 'Bad Request');
  const anonymous = await request(server, 'PATCH', '/auth/profile', { body: {} });
  assert.equal(anonymous.status, 401);
});

test('avatar uploads are checked for size and type', async () => {
  await patch({ displayName: 'Resimli', avatarUrl: '' });
  const limit = 8 * 1024 * 1024;
  const cases = [
    [upload('ok.png', limit, 'image/png'), 200],
    [upload('big.png', limit + 1, 'image/png'), 400, '{"code":"IMAGE_TOO_LARGE","message":"Görsel 8 MB sınırını aşıyor."}'],
    [upload('big.pdf', limit + 1, 'application/pdf'), 400, '{"code":"IMAGE_TOO_LARGE","message":"Görsel 8 MB sınırını aşıyor."}'],
    [upload('doc.pdf', 10, 'application/pdf'), 400, '{"code":"IMAGE_INVALID","message":"Yalnız görsel dosyaları kullanılabilir."}'],
    [upload('upper.png', 10, 'IMAGE/PNG'), 400, '{"code":"IMAGE_INVALID","message":"Yalnız görsel dosyaları kullanılabilir."}'],
    [upload('numeric.png', 10, { raw: '{"type":5}' }), 200],
    [upload('array.png', 10, { raw: '[1]' }), 200],
    [upload('nometa.png', 10), 200],
    ['/uploads/missing.png', 200],
    ['/uploads/../big.png', 200],
    ['/uploads', 200],
    ['https://example.com/big.png', 200],
  ];
  for (const [avatarUrl, status, text] of cases) {
    const res = await patch({ displayName: 'Değişmeli', avatarUrl });
    assert.equal(res.status, status, avatarUrl);
    if (text) {
      assert.equal(res.text, text);
      assert.match(row(), /^Resimli\|/, 'a refused avatar changes nothing');
    } else {
      assert.equal(res.json.avatarUrl, avatarUrl);
      await patch({ displayName: 'Resimli' });
    }
  }
});

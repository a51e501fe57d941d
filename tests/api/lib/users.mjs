// Users for the API tests: registered through the accounts routes, or written into "User" with an
// access token signed by the server's secret.
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { request } from './harness.mjs';
import { q } from './sql.mjs';

export const PASSWORD = 'Parola123';

// POST /auth/register with the password given twice; `email` defaults to <username>@example.com
// and `displayName` to the username. Fails the test unless the answer is 201; returns its body
// ({ user, accessToken, refreshToken, ... }).
export async function registerUser(server, { username, email = `${username}@example.com`, displayName = username, ...extra }) {
  const res = await request(server, 'POST', '/auth/register', {
    body: { email, username, displayName, password: PASSWORD, passwordConfirm: PASSWORD, ...extra },
  });
  assert.equal(res.status, 201, res.text);
  return res.json;
}

// The INSERT of a "User" row (password hash 'x'); `avatarUrl` and `statusPreference` only when given.
export function userInsert({ id, email, username, displayName, avatarUrl, statusPreference }) {
  const columns = ['id', 'email', 'username', '"displayName"', '"passwordHash"', '"updatedAt"'];
  const values = [q(id), q(email), q(username), q(displayName), "'x'", 'now()'];
  if (avatarUrl !== undefined) {
    columns.push('"avatarUrl"');
    values.push(q(avatarUrl));
  }
  if (statusPreference !== undefined) {
    columns.push('"statusPreference"');
    values.push(q(statusPreference));
  }
  return `INSERT INTO "User" (${columns.join(', ')}) VALUES (${values.join(', ')})`;
}

const b64url = (s) => Buffer.from(s).toString('base64url');

// An HS256 access token as the server issues them; `lifetime` in seconds (negative: expired).
export function signAccessToken(secret, sub, username = 'kisi', lifetime = 900) {
  const iat = Math.floor(Date.now() / 1000);
  const header = b64url(JSON.stringify({ typ: 'JWT', alg: 'HS256' }));
  const payload = b64url(JSON.stringify({ sub, username, iat, exp: iat + lifetime }));
  const sig = createHmac('sha256', secret).update(`${header}.${payload}`).digest('base64url');
  return `${header}.${payload}.${sig}`;
}

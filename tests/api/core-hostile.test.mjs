// Hostile text at the API: U+0000, which no database text can hold, in bodies, paths and query
// strings gets the exact answer of the field or route, never a 500; the server goes on answering.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import { PASSWORD } from './lib/users.mjs';
import { api, seedTeam, seedUser, sql, validation, PROJECT_NOT_FOUND } from './perm-lib.mjs';

const server = serverPerFile();

test('U+0000 in a text field, a path parameter or a query string', async () => {
  const w = seedTeam(server);
  const org = `/organizations/${w.org}`;
  const channel = `${org}/projects/${w.project.id}/channels/${w.project.channels[0]}`;
  const account = { email: 'nul@example.com', username: 'nul_user', displayName: 'Nul', password: PASSWORD, passwordConfirm: PASSWORD };
  const cases = [
    // [what, method, path, body, user, status, answer]
    ['login identifier', 'POST', '/auth/login', { identifier: 'a\u0000b', password: 'x' }, null, 400, validation('identifier')],
    ['registration user name', 'POST', '/auth/register', { ...account, username: 'nul\u0000' }, null, 400, validation('username')],
    ['message content', 'POST', `${channel}/messages`, { content: 'merhaba\u0000' }, 'member', 400, validation('content')],
    ['text deep inside a member', 'POST', `${channel}/messages`, { content: 'ok', attachments: [{ name: ['\u0000'] }] },
      'member', 400, validation('attachments')],
    ['a key inside a member', 'POST', `${channel}/messages`, { content: 'ok', mentions: { '\u0000': 1 } }, 'member', 400,
      validation('mentions')],
    ['invite code', 'POST', '/organizations/join', { code: 'KOVRA-\u0000AB' }, 'member', 400, validation('code')],
    ['search phrase', 'GET', `${channel}/search?q=ab%00cd`, undefined, 'member', 200, []],
    ['project in the query', 'GET', `${org}/user-groups?projectId=%00`, undefined, 'member', 404, PROJECT_NOT_FOUND],
  ];
  for (const [what, method, path, body, who, status, answer] of cases) {
    const res = await api(server, method, path, { user: who ? w[who] : undefined, body });
    assert.deepEqual([res.status, res.json], [status, answer], what);
  }
  // A path parameter with U+0000 names nothing: the route answers as for an id it does not know.
  const unknown = '00000000-0000-4000-8000-000000000000';
  w.admin = seedUser(server);
  sql(server, `UPDATE "User" SET "role" = 'ADMIN' WHERE "id" = '${w.admin.id}'`);
  const paths = [
    ['project', 'GET', (id) => `/projects/${id}/user-groups`, 'member', [404, PROJECT_NOT_FOUND]],
    ['group', 'DELETE', (id) => `/projects/${w.project.id}/user-groups/${id}`, 'owner',
      [404, { code: 'USER_GROUP_NOT_FOUND', message: 'Grup bulunamadı.' }]],
    ['channel', 'GET', (id) => `${org}/projects/${w.project.id}/channels/${id}/messages`, 'member'],
    ['message', 'DELETE', (id) => `${channel}/messages/${id}`, 'member'],
    ['invite preview', 'GET', (id) => `/invites/${id}`, null],
    ['invite join', 'POST', (id) => `/invites/${id}/join`, 'member'],
    ['session revoke', 'POST', (id) => `/server/users/${id}/sessions/revoke`, 'admin'],
    ['two-factor reset', 'POST', (id) => `/server/users/${id}/2fa/reset`, 'admin'],
    ['ban', 'PUT', (id) => `/server/users/${id}/ban`, 'admin', undefined, { reason: 'x' }],
    ['unban', 'DELETE', (id) => `/server/users/${id}/ban`, 'admin'],
    ['server permissions', 'PUT', (id) => `/server/users/${id}/permissions`, 'admin', undefined, { permissions: [] }],
    ['project delete', 'DELETE', (id) => `/server/projects/${id}`, 'admin'],
    ['project entry', 'POST', (id) => `/server/projects/${id}/enter`, 'admin'],
    ['project transfer', 'POST', (id) => `/server/projects/${id}/transfer`, 'admin', undefined, { userId: w.member.id }],
    ['project restore', 'POST', (id) => `/server/projects/${id}/restore`, 'admin'],
    ['project purge', 'DELETE', (id) => `/server/projects/${id}/purge`, 'admin'],
  ];
  for (const [what, method, path, who, answer, body] of paths) {
    const user = who ? w[who] : undefined;
    const expected = await api(server, method, path(unknown), { user, body });
    if (answer) assert.deepEqual([expected.status, expected.json], answer, what);
    assert.ok(expected.status >= 400 && expected.status < 500, `${what}: ${expected.status} ${expected.text}`);
    for (const id of ['%00', 'a%00b']) {
      const res = await api(server, method, path(id), { user, body });
      assert.deepEqual([res.status, res.json], [expected.status, expected.json], `${what} ${id}`);
    }
  }
  // Nothing reached the database as a failure, and the server still answers.
  assert.doesNotMatch(server.output(), /kovra_server::error|Internal server error/);
  assert.equal((await api(server, 'GET', '/health')).status, 200);
  const groups = await api(server, 'GET', `/projects/${w.project.id}/user-groups`, { user: w.member });
  assert.deepEqual([groups.status, groups.json], [200, []]);
});

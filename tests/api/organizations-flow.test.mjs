// From a fresh server to a second member: the administrator sets up, creates an organization and a
// project, and a new user registers with the project's invite code and finds the project.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { request } from './lib/harness.mjs';
import { serverPerFile } from './lib/suite.mjs';
import { registerUser } from './lib/users.mjs';

const server = serverPerFile();

const bearer = (token) => ({ authorization: `Bearer ${token}` });

test('set up, create, invite, register, see', async () => {
  const admin = await request(server, 'POST', '/setup/admin', {
    body: { email: 'yonetici@example.com', username: 'yonetici', displayName: 'Yönetici', password: 'Parola123', passwordConfirm: 'Parola123' },
  });
  assert.equal(admin.status, 201, admin.text);
  const adminToken = admin.json.accessToken;

  const org = await request(server, 'POST', '/organizations', { body: { name: 'Stüdyo', slug: 'studyo' }, headers: bearer(adminToken) });
  assert.equal(org.status, 201, org.text);
  const orgs = await request(server, 'GET', '/organizations', { headers: bearer(adminToken) });
  assert.deepEqual(orgs.json, [{ id: org.json.id, name: 'Stüdyo', slug: 'studyo', role: 'OWNER' }]);

  const project = await request(server, 'POST', `/organizations/${org.json.id}/projects`, {
    body: { name: 'İlk Oyun', slug: 'ilk-oyun' }, headers: bearer(adminToken),
  });
  assert.equal(project.status, 201, project.text);
  const code = server.sql(`SELECT code FROM "ProjectInvite" WHERE "projectId" = '${project.json.id}'`).trim();
  assert.match(code, /^KOVRA-[0-9A-F]{8}$/);

  const seen = await request(server, 'GET', `/invites/${code.toLowerCase()}`);
  assert.equal(seen.status, 200);
  assert.equal(seen.json.valid, true);
  assert.equal(seen.json.project.name, 'İlk Oyun');
  assert.equal(seen.json.project.memberCount, 1);

  const user = await registerUser(server, { email: 'uye@example.com', username: 'uye', displayName: 'Üye', inviteCode: code });
  assert.deepEqual(user.joined, { projectId: project.json.id, organizationId: org.json.id });
  const token = user.accessToken;

  const mine = await request(server, 'GET', `/organizations/${org.json.id}/projects`, { headers: bearer(token) });
  assert.equal(mine.status, 200);
  assert.deepEqual(mine.json.map((p) => p.id), [project.json.id]);
  const myOrgs = await request(server, 'GET', '/organizations', { headers: bearer(token) });
  assert.deepEqual(myOrgs.json.map((o) => [o.id, o.role]), [[org.json.id, 'MEMBER']]);
  const tree = await request(server, 'GET', `/organizations/${org.json.id}/projects/${project.json.id}/channels`, { headers: bearer(token) });
  assert.equal(tree.status, 200);
  assert.deepEqual(tree.json.map((c) => c.name), ['GENEL', 'ÇALIŞMA', 'TOPLANTI']);
  assert.equal((await request(server, 'GET', `/invites/${code}`)).json.useCount, 1);
});

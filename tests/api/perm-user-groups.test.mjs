// User-group routes under the three scope prefixes: listing, creation, update, deletion, members.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import {
  api, seedTeam, seedUser, addMember, prefixes, keys, sql, denied, validation,
  GROUP_HANDLE_MESSAGE, PROJECT_NOT_FOUND,
} from './perm-lib.mjs';

const server = serverPerFile();

const GROUP_KEYS = ['id', 'handle', 'name', 'description', 'color', 'createdAt', 'updatedAt', 'roles', 'createdBy', 'members'];
const GROUP_NOT_FOUND = { code: 'USER_GROUP_NOT_FOUND', message: 'Grup bulunamadı.' };
const GROUPS_DENIED = denied('Kullanıcı gruplarını yönet');

function world() {
  const team = seedTeam(server);
  return { ...team, p: prefixes(team.project) };
}

test('listing and creation: order, shape, handle clashes, validation before the permission', async () => {
  const w = world();
  for (const prefix of Object.values(w.p)) {
    const empty = await api(server, 'GET', `${prefix}/user-groups`, { user: w.member });
    assert.deepEqual([empty.status, empty.json], [200, []]);
  }
  const created = await api(server, 'POST', `${w.p.project}/user-groups`,
    { user: w.owner, body: { handle: 'zeta', name: ' Zeta ', description: null, color: ' #fff ' } });
  assert.equal(created.status, 201);
  assert.deepEqual(keys(created.json), GROUP_KEYS);
  assert.deepEqual([created.json.name, created.json.description, created.json.color, created.json.roles, created.json.members],
    ['Zeta', null, '#fff', [], []]);
  assert.deepEqual(created.json.createdBy, { id: w.owner.id, displayName: w.owner.displayName });
  await api(server, 'POST', `${w.p.org}/user-groups`, { user: w.owner, body: { handle: 'alpha', name: 'Alpha' } });
  const listed = await api(server, 'GET', `${w.p.orgProject}/user-groups`, { user: w.member });
  assert.deepEqual(listed.json.map((g) => g.handle), ['alpha', 'zeta']);

  const taken = await api(server, 'POST', `${w.p.project}/user-groups`, { user: w.owner, body: { handle: 'zeta', name: 'Z' + 'z' } });
  assert.deepEqual([taken.status, taken.json], [409, { code: 'HANDLE_TAKEN', message: 'Bu etiket zaten kullanılıyor.', field: 'handle' }]);

  // a member's user name in another letter case collides; a stranger's does not
  const tag = w.project.id.slice(0, 6);
  const devs = seedUser(server, `Devs${tag}`);
  addMember(server, w.project, devs);
  seedUser(server, `qa${tag}`);
  const clash = await api(server, 'POST', `${w.p.project}/user-groups`, { user: w.owner, body: { handle: `devs${tag}`, name: 'Devs' } });
  assert.deepEqual([clash.status, clash.json],
    [409, { code: 'HANDLE_IS_USER', message: 'Bu etiket bir kullanıcı adıyla çakışıyor.', field: 'handle' }]);
  const free = await api(server, 'POST', `${w.p.project}/user-groups`, { user: w.owner, body: { handle: `qa${tag}`, name: 'QA' } });
  assert.equal(free.status, 201);

  const bad = await api(server, 'POST', `${w.p.project}/user-groups`, { user: w.member, body: { handle: 'Ab', name: 'x' } });
  assert.deepEqual([bad.status, bad.json], [400, validation('handle', GROUP_HANDLE_MESSAGE)]);
  const refused = await api(server, 'POST', `${w.p.project}/user-groups`, { user: w.member, body: { handle: 'ab', name: 'Ab' } });
  assert.equal(refused.status, 403);
  assert.equal(refused.text, JSON.stringify(GROUPS_DENIED));
  const outsider = seedUser(server);
  assert.deepEqual((await api(server, 'GET', `${w.p.project}/user-groups`, { user: outsider })).json, PROJECT_NOT_FOUND);
});

test('update: partial, the current handle, clearing texts, nulls fail, a member name is allowed', async () => {
  const w = world();
  const g = (await api(server, 'POST', `${w.p.project}/user-groups`,
    { user: w.owner, body: { handle: 'devs', name: 'Devs', description: 'd' } })).json;
  await api(server, 'POST', `${w.p.project}/user-groups`, { user: w.owner, body: { handle: 'ops', name: 'Ops' } });
  const path = `${w.p.project}/user-groups/${g.id}`;

  await new Promise((r) => setTimeout(r, 5));
  const same = await api(server, 'PATCH', path, { user: w.owner, body: {} });
  assert.equal(same.status, 200);
  assert.notEqual(same.json.updatedAt, g.updatedAt);
  assert.equal((await api(server, 'PATCH', path, { user: w.owner, body: { handle: 'devs' } })).status, 200);
  const taken = await api(server, 'PATCH', path, { user: w.owner, body: { handle: 'ops' } });
  assert.deepEqual([taken.status, taken.json.code], [409, 'HANDLE_TAKEN']);
  const asUser = await api(server, 'PATCH', path, { user: w.owner, body: { handle: w.member.username.toLowerCase() } });
  assert.equal(asUser.status, 200);
  const cleared = await api(server, 'PATCH', path, { user: w.owner, body: { description: '   ', name: 'Yeni' } });
  assert.deepEqual([cleared.json.description, cleared.json.name], [null, 'Yeni']);
  for (const key of ['handle', 'name', 'description', 'color']) {
    const nulled = await api(server, 'PATCH', path, { user: w.owner, body: { [key]: null } });
    assert.deepEqual([nulled.status, nulled.json], [400, validation(key)], key);
  }
  const other = world();
  const foreign = (await api(server, 'POST', `${other.p.project}/user-groups`, { user: other.owner, body: { handle: 'x1', name: 'X1' } })).json;
  const notHere = await api(server, 'PATCH', `${w.p.project}/user-groups/${foreign.id}`, { user: w.owner, body: {} });
  assert.deepEqual([notHere.status, notHere.json], [404, GROUP_NOT_FOUND]);
  const bad = await api(server, 'PATCH', path, { user: w.member, body: { color: 'c'.repeat(21) } });
  assert.deepEqual([bad.status, bad.json], [400, validation('color')]);
});

test('members: the list rules, only project members are added, removal of anyone answers the group', async () => {
  const w = world();
  const g = (await api(server, 'POST', `${w.p.project}/user-groups`, { user: w.owner, body: { handle: 'devs', name: 'Devs' } })).json;
  const members = `${w.p.project}/user-groups/${g.id}/members`;
  const stranger = seedUser(server);
  const cases = [
    [{}, 400], [{ userIds: 'x' }, 400], [{ userIds: [5] }, 400], [{ userIds: Array(201).fill(w.member.id) }, 400],
    [{ userIds: [] }, 409], [{ userIds: [stranger.id] }, 409],
  ];
  for (const [body, status] of cases) {
    const r = await api(server, 'POST', members, { user: w.owner, body });
    assert.equal(r.status, status, JSON.stringify(body).slice(0, 60));
    assert.deepEqual(r.json, status === 400 ? validation('userIds')
      : { code: 'NO_MEMBERS', message: 'Eklenecek proje üyesi bulunamadı.' });
  }
  const many = Array.from({ length: 199 }, (_, i) => `nobody-${i}`).concat([w.member.id]);
  const added = await api(server, 'POST', members, { user: w.owner, body: { userIds: many } });
  assert.deepEqual([added.status, added.json.members.map((m) => m.id)], [201, [w.member.id]]);
  const firstAdded = sql(server, `SELECT "addedAt" FROM "UserGroupMember" WHERE "groupId" = '${g.id}'`);
  const again = await api(server, 'POST', members, { user: w.owner, body: { userIds: [w.member.id, w.owner.id, w.owner.id] } });
  assert.deepEqual(again.json.members.map((m) => m.id), [w.member.id, w.owner.id]);
  assert.equal(sql(server, `SELECT "addedAt" FROM "UserGroupMember" WHERE "groupId" = '${g.id}' AND "userId" = '${w.member.id}'`), firstAdded);
  // the bad list is refused before the permission is looked at
  assert.equal((await api(server, 'POST', members, { user: w.member, body: { userIds: 3 } })).status, 400);
  const refused = await api(server, 'POST', members, { user: w.member, body: { userIds: [] } });
  assert.deepEqual([refused.status, refused.json], [403, GROUPS_DENIED]);

  const removed = await api(server, 'DELETE', `${members}/${w.member.id}`, { user: w.owner });
  assert.deepEqual([removed.status, removed.json.members.map((m) => m.id)], [200, [w.owner.id]]);
  const absent = await api(server, 'DELETE', `${members}/${stranger.id}`, { user: w.owner });
  assert.deepEqual([absent.status, absent.json.members.length], [200, 1]);
  const noGroup = await api(server, 'DELETE', `${w.p.project}/user-groups/nope/members/${stranger.id}`, { user: w.owner });
  assert.deepEqual([noGroup.status, noGroup.json], [404, GROUP_NOT_FOUND]);
});

test('deletion: the answer, a second deletion, links and overrides', async () => {
  const w = world();
  const g = (await api(server, 'POST', `${w.p.project}/user-groups`, { user: w.owner, body: { handle: 'devs', name: 'Devs' } })).json;
  const role = (await api(server, 'POST', `${w.p.project}/roles`, { user: w.owner, body: { handle: 'dev', name: 'Dev' } })).json;
  await api(server, 'POST', `${w.p.project}/roles/${role.id}/groups/${g.id}`, { user: w.owner });
  const withRole = await api(server, 'GET', `${w.p.project}/user-groups`, { user: w.owner });
  assert.deepEqual(withRole.json[0].roles, [{ id: role.id, handle: 'dev', name: 'Dev', color: null }]);

  const refused = await api(server, 'DELETE', `${w.p.project}/user-groups/${g.id}`, { user: w.member });
  assert.deepEqual([refused.status, refused.json], [403, GROUPS_DENIED]);
  const removed = await api(server, 'DELETE', `${w.p.org}/user-groups/${g.id}`, { user: w.owner });
  assert.equal(removed.status, 200);
  assert.equal(removed.text, JSON.stringify({ id: g.id, removed: true }));
  assert.equal(sql(server, `SELECT count(*) FROM "RoleGroup" WHERE "groupId" = '${g.id}'`), '0');
  const second = await api(server, 'DELETE', `${w.p.project}/user-groups/${g.id}`, { user: w.owner });
  assert.deepEqual([second.status, second.json], [404, GROUP_NOT_FOUND]);
  // the handle is free again at once
  assert.equal((await api(server, 'POST', `${w.p.project}/user-groups`, { user: w.owner, body: { handle: 'devs', name: 'Devs' } })).status, 201);
});

test('members of a group that carries a role: changing them also needs member.roles', async () => {
  const w = world();
  const manager = seedUser(server);
  addMember(server, w.project, manager, { allow: ['usergroup.manage'] });
  const group = async (handle) =>
    (await api(server, 'POST', `${w.p.project}/user-groups`, { user: w.owner, body: { handle, name: handle } })).json;
  const admins = await group('admins');
  const plain = await group('plain');
  const boss = (await api(server, 'POST', `${w.p.project}/roles`, { user: w.owner, body: { handle: 'boss', name: 'Boss' } })).json;
  sql(server, `UPDATE "Role" SET permissions = ARRAY['member.roles'] WHERE id = '${boss.id}'`);
  assert.equal((await api(server, 'POST', `${w.p.project}/roles/${boss.id}/groups/${admins.id}`, { user: w.owner })).status, 201);
  await api(server, 'POST', `${w.p.project}/user-groups/${admins.id}/members`, { user: w.owner, body: { userIds: [w.member.id] } });

  const ROLES_DENIED = denied('Rol ve yetki ata');
  const cases = [
    ['add himself to the group with a role', 'POST', `/user-groups/${admins.id}/members`, { userIds: [manager.id] }, 403],
    ['remove someone from it', 'DELETE', `/user-groups/${admins.id}/members/${w.member.id}`, undefined, 403],
    ['add himself to a group without a role', 'POST', `/user-groups/${plain.id}/members`, { userIds: [manager.id] }, 201],
    ['remove himself from it again', 'DELETE', `/user-groups/${plain.id}/members/${manager.id}`, undefined, 200],
  ];
  for (const [what, method, path, body, status] of cases) {
    for (const prefix of [w.p.project, w.p.org]) {
      const res = await api(server, method, prefix + path, { user: manager, body });
      assert.equal(res.status, status, `${what} under ${prefix}`);
      if (status === 403) assert.equal(res.text, JSON.stringify(ROLES_DENIED), what);
    }
  }
  const members = (g) => sql(server, `SELECT string_agg("userId", ',' ORDER BY "userId") FROM "UserGroupMember" WHERE "groupId" = '${g.id}'`);
  assert.equal(members(admins), w.member.id);
  assert.equal(members(plain), '');
  // Without the role he gained nothing: the everyone role stays as it was.
  const everyone = await api(server, 'PATCH', `${w.p.project}/roles/${w.project.everyone}/permissions`,
    { user: manager, body: { permissions: ['member.roles'] } });
  assert.equal(everyone.status, 403);

  // Holding member.roles as well, the manager may change the group.
  sql(server, `UPDATE "ProjectMember" SET permissions = ARRAY['usergroup.manage', 'member.roles']
               WHERE "projectId" = '${w.project.id}' AND "userId" = '${manager.id}'`);
  const allowed = await api(server, 'POST', `${w.p.project}/user-groups/${admins.id}/members`, { user: manager, body: { userIds: [manager.id] } });
  assert.equal(allowed.status, 201);
  assert.equal(members(admins), [w.member.id, manager.id].sort().join(','));
});

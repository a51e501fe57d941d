// Role routes under the three scope prefixes: listing, creation, update, permissions, deletion,
// members and group links, with their errors in the order the routes check them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import {
  api, seedTeam, seedUser, seedOrganization, seedProject, addMember, prefixes, keys, sql, denied, validation,
  GENERIC, ROLE_HANDLE_MESSAGE, PROJECT_NOT_FOUND, ALL_PERMISSIONS, DEFAULT_EVERYONE,
} from './perm-lib.mjs';

const server = serverPerFile();

const ROLE_KEYS = ['id', 'handle', 'name', 'description', 'color', 'everyone', 'founder', 'permissions', 'createdAt',
  'updatedAt', 'members', 'groups'];
const ROLE_NOT_FOUND = { code: 'ROLE_NOT_FOUND', message: 'Rol bulunamadı.' };
const ROLES_DENIED = denied('Rol ve yetki ata');

function world() {
  const team = seedTeam(server);
  const outsider = seedUser(server);
  return { ...team, outsider, p: prefixes(team.project) };
}

test('listing: founder, everyone, then by handle; every member may list; the same under every prefix', async () => {
  const w = world();
  await api(server, 'POST', `${w.p.project}/roles`, { user: w.owner, body: { handle: 'zeta', name: 'Zeta' } });
  await api(server, 'POST', `${w.p.project}/roles`, { user: w.owner, body: { handle: 'alpha', name: 'Alpha' } });
  for (const prefix of Object.values(w.p)) {
    for (const user of [w.owner, w.member]) {
      const r = await api(server, 'GET', `${prefix}/roles`, { user });
      assert.equal(r.status, 200);
      assert.deepEqual(r.json.map((x) => x.handle), ['kurucu', 'everyone', 'alpha', 'zeta']);
    }
  }
  const r = await api(server, 'GET', `${w.p.project}/roles`, { user: w.member });
  const [founder, everyone] = r.json;
  assert.deepEqual(keys(founder), ROLE_KEYS);
  assert.equal(founder.founder, true);
  assert.deepEqual(founder.permissions, ALL_PERMISSIONS);
  assert.deepEqual(founder.members.map((m) => [m.id, ...keys(m)]),
    [[w.owner.id, 'id', 'username', 'displayName', 'avatarUrl', 'status']]);
  assert.deepEqual(everyone.permissions, DEFAULT_EVERYONE);
  assert.equal(everyone.createdAt, '2026-01-01T00:00:00.000Z');

  assert.deepEqual((await api(server, 'GET', `${w.p.project}/roles`, { user: w.outsider })).json, PROJECT_NOT_FOUND);
  assert.equal((await api(server, 'GET', `${w.p.project}/roles`)).status, 401);
  const other = world();
  const mixed = await api(server, 'GET', `/organizations/${other.org}/projects/${w.project.id}/roles`, { user: w.owner });
  assert.equal(mixed.status, 404);
  assert.deepEqual(mixed.json, PROJECT_NOT_FOUND);
  const put = await api(server, 'PUT', `${w.p.project}/roles`, { user: w.owner });
  assert.equal(put.status, 405);
  assert.equal(put.headers.get('allow'), 'GET,HEAD,POST');
});

test('creation: the answer, a taken handle, validation before the permission, the scope', async () => {
  const w = world();
  const r = await api(server, 'POST', `${w.p.project}/roles`,
    { user: w.owner, body: { handle: 'dev', name: 'Dev', description: '   ', color: null, permissions: ['admin.panel'] } });
  assert.equal(r.status, 201);
  assert.deepEqual(keys(r.json), ROLE_KEYS);
  assert.deepEqual([r.json.handle, r.json.name, r.json.description, r.json.color, r.json.everyone, r.json.founder],
    ['dev', 'Dev', null, null, false, false]);
  assert.deepEqual([r.json.permissions, r.json.members, r.json.groups], [[], [], []]);
  assert.equal(r.json.createdAt, r.json.updatedAt);
  assert.match(r.json.createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);

  const again = await api(server, 'POST', `${w.p.project}/roles`, { user: w.owner, body: { handle: 'dev', name: 'Dev' } });
  assert.equal(again.status, 409);
  assert.deepEqual(again.json, { code: 'HANDLE_TAKEN', message: 'Bu rol kimliği zaten kullanılıyor.', field: 'handle' });
  const builtIn = await api(server, 'POST', `${w.p.org}/roles`, { user: w.owner, body: { handle: 'kurucu', name: 'K2' } });
  assert.equal(builtIn.status, 409);

  const blanks = await api(server, 'POST', `${w.p.orgProject}/roles`, { user: w.owner, body: { handle: 'bl', name: '  ' } });
  assert.equal(blanks.status, 201);
  assert.equal(blanks.json.name, '');

  const cases = [
    [{ name: 'Dev' }, validation('handle', ROLE_HANDLE_MESSAGE)],
    [{ handle: 'Ab', name: 'x' }, validation('handle', ROLE_HANDLE_MESSAGE)],
    [{ handle: 'a', name: 'x' }, validation('handle')],
    [{ handle: 'ab' }, validation('name')],
    [{ handle: 'ab', name: 'Ab', description: 'd'.repeat(161) }, validation('description')],
    [{ handle: 'ab', name: 'Ab', color: 5 }, validation('color')],
  ];
  for (const [body, answer] of cases) {
    // the member lacks member.roles: a bad body is still a 400
    const bad = await api(server, 'POST', `${w.p.project}/roles`, { user: w.member, body });
    assert.equal(bad.status, 400, JSON.stringify(body));
    assert.deepEqual(bad.json, answer);
  }
  const refused = await api(server, 'POST', `${w.p.project}/roles`, { user: w.member, body: { handle: 'ok', name: 'Ok' } });
  assert.equal(refused.status, 403);
  assert.equal(refused.text, JSON.stringify(ROLES_DENIED));
  const outsider = await api(server, 'POST', `${w.p.project}/roles`, { user: w.outsider, body: { handle: 'ok', name: 'Ok' } });
  assert.deepEqual([outsider.status, outsider.json], [404, PROJECT_NOT_FOUND]);
  const notJson = await api(server, 'POST', `${w.p.project}/roles`, { user: w.owner, raw: '{"handle":' ,
    headers: { 'content-type': 'application/json' } });
  assert.equal(notJson.status, 400);
});

test('the organization prefix acts on the oldest project that grants member.roles', async () => {
  const owner = seedUser(server);
  const org = seedOrganization(server, owner);
  const older = seedProject(server, org, owner, { createdAt: '2025-01-01' });
  const newer = seedProject(server, org, owner, { createdAt: '2026-01-01' });
  const lead = seedUser(server);
  addMember(server, older, lead);
  addMember(server, newer, lead, { allow: ['member.roles'] });

  const created = await api(server, 'POST', `/organizations/${org}/roles`, { user: lead, body: { handle: 'ops', name: 'Ops' } });
  assert.equal(created.status, 201);
  assert.equal(sql(server, `SELECT "projectId" FROM "Role" WHERE id = '${created.json.id}'`), newer.id);
  const named = await api(server, 'POST', `/organizations/${org}/roles`,
    { user: lead, body: { handle: 'ops2', name: 'Ops' }, headers: { 'x-kovra-project': older.id } });
  assert.deepEqual([named.status, named.json], [403, ROLES_DENIED]);
  // the listing moves nowhere: it shows the oldest project's roles
  const listed = await api(server, 'GET', `/organizations/${org}/roles`, { user: lead });
  assert.deepEqual(listed.json.map((r) => r.handle), ['kurucu', 'everyone']);
  // a role of the oldest project is not found in the project the deletion acts on
  const oldRole = await api(server, 'POST', `/projects/${older.id}/roles`, { user: owner, body: { handle: 'old', name: 'Old' } });
  const del = await api(server, 'DELETE', `/organizations/${org}/roles/${oldRole.json.id}`, { user: lead });
  assert.deepEqual([del.status, del.json], [404, ROLE_NOT_FOUND]);
});

test('update: partial, the built-in roles keep their handles, nulls fail, other projects are not found', async () => {
  const w = world();
  const dev = (await api(server, 'POST', `${w.p.project}/roles`,
    { user: w.owner, body: { handle: 'dev', name: 'Dev', color: '#fff', description: 'd' } })).json;
  await api(server, 'POST', `${w.p.project}/roles`, { user: w.owner, body: { handle: 'ops', name: 'Ops' } });
  const path = `${w.p.project}/roles/${dev.id}`;

  await new Promise((r) => setTimeout(r, 5));
  const same = await api(server, 'PATCH', path, { user: w.owner, body: {} });
  assert.equal(same.status, 200);
  assert.deepEqual({ ...same.json, updatedAt: dev.updatedAt }, dev);
  assert.notEqual(same.json.updatedAt, dev.updatedAt);

  const renamed = await api(server, 'PATCH', path, { user: w.owner, body: { handle: 'devs', name: ' Devs ', color: '' } });
  assert.deepEqual([renamed.status, renamed.json.handle, renamed.json.name, renamed.json.color, renamed.json.description],
    [200, 'devs', 'Devs', null, 'd']);
  const taken = await api(server, 'PATCH', path, { user: w.owner, body: { handle: 'ops' } });
  assert.deepEqual([taken.status, taken.json.code, taken.json.field], [409, 'HANDLE_TAKEN', 'handle']);
  const upper = await api(server, 'PATCH', path, { user: w.owner, body: { handle: 'DEV' } });
  assert.deepEqual([upper.status, upper.json], [400, validation('handle', ROLE_HANDLE_MESSAGE)]);
  // A null text clears nothing: it is the field's validation error, and the role stays.
  const kept = sql(server, `SELECT row_to_json(r) FROM "Role" r WHERE id = '${dev.id}'`);
  for (const key of ['handle', 'name', 'description', 'color']) {
    const nulled = await api(server, 'PATCH', path, { user: w.owner, body: { [key]: null } });
    assert.deepEqual([nulled.status, nulled.json], [400, validation(key)], key);
  }
  assert.equal(sql(server, `SELECT row_to_json(r) FROM "Role" r WHERE id = '${dev.id}'`), kept);

  const everyone = `${w.p.project}/roles/${w.project.everyone}`;
  assert.equal((await api(server, 'PATCH', everyone, { user: w.owner, body: { handle: 'everyone', name: 'Hepsi' } })).status, 200);
  const protectedRename = await api(server, 'PATCH', everyone, { user: w.owner, body: { handle: 'herkes' } });
  assert.deepEqual([protectedRename.status, protectedRename.json],
    [409, { code: 'EVERYONE_PROTECTED', message: 'Herkes rolü yeniden adlandırılamaz.' }]);
  const founderRename = await api(server, 'PATCH', `${w.p.project}/roles/${w.project.founder}`, { user: w.owner, body: { handle: 'k' + 'x' } });
  assert.deepEqual(founderRename.json, { code: 'FOUNDER_PROTECTED', message: 'Kurucu rolü yeniden adlandırılamaz.' });

  const other = world();
  for (const route of [`${w.p.project}/roles/${other.project.founder}`, `${w.p.project}/roles/${other.project.founder}/permissions`]) {
    const r = await api(server, 'PATCH', route, { user: w.owner, body: {} });
    assert.deepEqual([r.status, r.json], [404, ROLE_NOT_FOUND], route);
  }
  const noRight = await api(server, 'PATCH', path, { user: w.member, body: { name: 'x' } });
  assert.deepEqual([noRight.status, noRight.json], [400, validation('name')]);
  assert.equal((await api(server, 'PATCH', path, { user: w.member, body: {} })).status, 403);
});

test('permissions: cleaned and replaced; the founder role is fixed; the everyone role is not', async () => {
  const w = world();
  const dev = (await api(server, 'POST', `${w.p.project}/roles`, { user: w.owner, body: { handle: 'dev', name: 'Dev' } })).json;
  const path = `${w.p.org}/roles/${dev.id}/permissions`;
  const set = await api(server, 'PATCH', path,
    { user: w.owner, body: { permissions: ['message.send', 'bogus', 'message.send', 'admin.panel', 7] } });
  assert.deepEqual([set.status, set.json.permissions], [200, ['message.send', 'admin.panel']]);
  // A value that is no list is a client's mistake: refused, and the role keeps its permissions.
  for (const permissions of ['message.send', { 0: 'message.send' }, 1]) {
    const wrong = await api(server, 'PATCH', path, { user: w.owner, body: { permissions } });
    assert.deepEqual([wrong.status, wrong.json], [400, validation('permissions')], JSON.stringify(permissions));
  }
  assert.deepEqual((await api(server, 'GET', `${w.p.project}/roles`, { user: w.owner })).json.find((r) => r.id === dev.id).permissions,
    ['message.send', 'admin.panel']);
  const cleared = await api(server, 'PATCH', path, { user: w.owner, body: {} });
  assert.deepEqual(cleared.json.permissions, []);
  assert.equal((await api(server, 'PATCH', path, { user: w.owner, body: { permissions: ['message.send'] } })).status, 200);
  assert.deepEqual((await api(server, 'PATCH', path, { user: w.owner, body: { permissions: null } })).json.permissions, []);
  const founder = await api(server, 'PATCH', `${w.p.project}/roles/${w.project.founder}/permissions`,
    { user: w.owner, body: { permissions: [] } });
  assert.deepEqual([founder.status, founder.json],
    [409, { code: 'FOUNDER_PROTECTED', message: 'Kurucu rolünün yetkileri değiştirilemez.' }]);
  const everyone = await api(server, 'PATCH', `${w.p.project}/roles/${w.project.everyone}/permissions`,
    { user: w.owner, body: { permissions: ['channel.view'] } });
  assert.deepEqual(everyone.json.permissions, ['channel.view']);
  // the member's effective permissions follow at once
  const listed = await api(server, 'GET', `${w.p.project}/roles`, { user: w.member });
  assert.equal(listed.status, 200);
  const refused = await api(server, 'PATCH', path, { user: w.member, body: { permissions: [] } });
  assert.deepEqual([refused.status, refused.json], [403, ROLES_DENIED]);
});

test('deletion: built-in roles refused, the answer, a second deletion, the permission before the role', async () => {
  const w = world();
  const dev = (await api(server, 'POST', `${w.p.project}/roles`, { user: w.owner, body: { handle: 'dev', name: 'Dev' } })).json;
  await api(server, 'POST', `${w.p.project}/roles/${dev.id}/members/${w.member.id}`, { user: w.owner });
  sql(server, `INSERT INTO "ChannelPermission" (id, "channelId", "targetType", "targetId", allow, "updatedAt")
               VALUES (gen_random_uuid()::text, '${w.project.channels[0]}', 'ROLE', '${dev.id}', '{message.send}', now())`);

  const founder = await api(server, 'DELETE', `${w.p.project}/roles/${w.project.founder}`, { user: w.owner });
  assert.deepEqual([founder.status, founder.json], [409, { code: 'FOUNDER_PROTECTED', message: 'Kurucu rolü silinemez.' }]);
  const everyone = await api(server, 'DELETE', `${w.p.project}/roles/${w.project.everyone}`, { user: w.owner });
  assert.deepEqual(everyone.json, { code: 'EVERYONE_PROTECTED', message: 'Herkes rolü silinemez.' });

  const removed = await api(server, 'DELETE', `${w.p.orgProject}/roles/${dev.id}`, { user: w.owner });
  assert.equal(removed.status, 200);
  assert.equal(removed.text, JSON.stringify({ id: dev.id, removed: true }));
  assert.equal(sql(server, `SELECT count(*) FROM "RoleMember" WHERE "roleId" = '${dev.id}'`), '0');
  // an override that names the deleted role stays behind
  assert.equal(sql(server, `SELECT count(*) FROM "ChannelPermission" WHERE "targetId" = '${dev.id}'`), '1');
  const second = await api(server, 'DELETE', `${w.p.project}/roles/${dev.id}`, { user: w.owner });
  assert.deepEqual([second.status, second.json], [404, ROLE_NOT_FOUND]);
  const noRight = await api(server, 'DELETE', `${w.p.project}/roles/does-not-exist`, { user: w.member });
  assert.deepEqual([noRight.status, noRight.json], [403, ROLES_DENIED]);
});

test('members and group links: add, repeat, remove, and the checks in their order', async () => {
  const w = world();
  const dev = (await api(server, 'POST', `${w.p.project}/roles`, { user: w.owner, body: { handle: 'dev', name: 'Dev' } })).json;
  const second = seedUser(server);
  addMember(server, w.project, second);
  const members = `${w.p.project}/roles/${dev.id}/members`;

  const first = await api(server, 'POST', `${members}/${w.member.id}`, { user: w.owner });
  assert.equal(first.status, 201);
  const added = await api(server, 'POST', `${members}/${second.id}`, { user: w.owner });
  assert.deepEqual(added.json.members.map((m) => m.id), [w.member.id, second.id]);
  const repeat = await api(server, 'POST', `${members}/${w.member.id}`, { user: w.owner });
  assert.deepEqual([repeat.status, repeat.json.members.map((m) => m.id)], [201, [w.member.id, second.id]]);
  assert.deepEqual(keys(added.json.members[0]), ['id', 'username', 'displayName', 'avatarUrl', 'status']);

  const stranger = await api(server, 'POST', `${members}/${w.outsider.id}`, { user: w.owner });
  assert.deepEqual([stranger.status, stranger.json], [404, { code: 'MEMBER_NOT_FOUND', message: 'Üye bulunamadı.' }]);
  const everyone = await api(server, 'POST', `${w.p.project}/roles/${w.project.everyone}/members/whoever`, { user: w.owner });
  assert.deepEqual([everyone.status, everyone.json],
    [409, { code: 'EVERYONE_PROTECTED', message: 'Herkes rolü elle düzenlenemez.' }]);
  const founderOut = await api(server, 'DELETE', `${w.p.project}/roles/${w.project.founder}/members/${w.owner.id}`, { user: w.owner });
  assert.deepEqual(founderOut.json, { code: 'FOUNDER_PROTECTED', message: 'Kurucu rolü elle düzenlenemez.' });
  const other = world();
  const foreign = await api(server, 'POST', `${w.p.project}/roles/${other.project.founder}/members/${w.outsider.id}`, { user: w.owner });
  assert.deepEqual([foreign.status, foreign.json], [404, ROLE_NOT_FOUND]);

  const removed = await api(server, 'DELETE', `${members}/${w.member.id}`, { user: w.owner });
  assert.deepEqual([removed.status, removed.json.members.map((m) => m.id)], [200, [second.id]]);
  const notHolder = await api(server, 'DELETE', `${members}/${w.outsider.id}`, { user: w.owner });
  assert.deepEqual([notHolder.status, notHolder.json.members.length], [200, 1]);

  // group links
  const group = (await api(server, 'POST', `${w.p.project}/user-groups`, { user: w.owner, body: { handle: 'qa', name: 'QA' } })).json;
  await api(server, 'POST', `${w.p.project}/user-groups/${group.id}/members`, { user: w.owner, body: { userIds: [w.member.id] } });
  const groups = `${w.p.project}/roles/${dev.id}/groups`;
  const linked = await api(server, 'POST', `${groups}/${group.id}`, { user: w.owner });
  assert.equal(linked.status, 201);
  assert.deepEqual(linked.json.groups, [{ id: group.id, handle: 'qa', name: 'QA', color: null, _count: { members: 1 }, memberCount: 1 }]);
  const relinked = await api(server, 'POST', `${groups}/${group.id}`, { user: w.owner });
  assert.deepEqual([relinked.status, relinked.json.groups.length], [201, 1]);
  const otherGroup = (await api(server, 'POST', `${other.p.project}/user-groups`, { user: other.owner, body: { handle: 'qa', name: 'QA' } })).json;
  const foreignGroup = await api(server, 'POST', `${groups}/${otherGroup.id}`, { user: w.owner });
  assert.deepEqual([foreignGroup.status, foreignGroup.json], [404, { code: 'USER_GROUP_NOT_FOUND', message: 'Grup bulunamadı.' }]);
  const founderLink = await api(server, 'POST', `${w.p.project}/roles/${w.project.founder}/groups/${group.id}`, { user: w.owner });
  assert.deepEqual(founderLink.json, { code: 'FOUNDER_PROTECTED', message: 'Kurucu rolü gruba bağlanamaz.' });
  const unlinked = await api(server, 'DELETE', `${groups}/${group.id}`, { user: w.owner });
  assert.deepEqual([unlinked.status, unlinked.json.groups], [200, []]);
  const unknown = await api(server, 'DELETE', `${groups}/no-such-group`, { user: w.owner });
  assert.equal(unknown.status, 200);
  const noRight = await api(server, 'POST', `${groups}/${group.id}`, { user: w.member });
  assert.deepEqual([noRight.status, noRight.json], [403, ROLES_DENIED]);
});

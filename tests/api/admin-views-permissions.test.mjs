// The permission matrix of the administration panel and the caller's own permissions, in a
// project and across an organization.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import {
  api, seedTeam, seedUser, seedOrganization, seedProject, addMember, joinOrganization, prefixes, keys, sql,
  setEveryone, denied, seedRole, seedGroup, seedOverride, seedChannel, seedCategory,
  ALL_PERMISSIONS, DEFAULT_EVERYONE, PROJECT_NOT_FOUND,
} from './admin-views-fixture.mjs';

const server = serverPerFile();

const ORGANIZATION_NOT_FOUND = { code: 'ORGANIZATION_NOT_FOUND', message: 'Kuruluş bulunamadı.' };
const MY_KEYS = ['projectId', 'owner', 'permissions', 'roles', 'allow', 'deny', 'channels'];
const ROLE_KEYS = ['id', 'handle', 'name', 'color', 'everyone', 'founder', 'permissions'];

// An owner with a denied key (ignored), a plain member holding member.roles through odd lists, a
// role held directly, through a group and both ways, and two members who joined at one instant.
function matrixWorld() {
  const w = seedTeam(server);
  const { project, owner, member } = w;
  sql(server, `UPDATE "ProjectMember" SET "deniedPermissions" = ARRAY['channel.view', 'nope', 'channel.view']
               WHERE "projectId" = '${project.id}' AND "userId" = '${owner.id}';
               UPDATE "ProjectMember" SET permissions = ARRAY['member.roles', 'bogus', 'member.roles', 'task.create'],
                 "deniedPermissions" = ARRAY['message.send', 'MESSAGE.SEND']
               WHERE "projectId" = '${project.id}' AND "userId" = '${member.id}'`);
  const [a, b] = [seedUser(server), seedUser(server)].sort((x, y) => (x.id < y.id ? -1 : 1));
  const c = seedUser(server);
  addMember(server, project, c);
  for (const u of [b, a]) addMember(server, project, u, { joinedAt: '2030-01-01' });
  const devs = seedGroup(server, project, { handle: 'devs', name: 'Devs', color: '#0f0', members: [a, b] });
  const alpha = seedGroup(server, project, { handle: 'alpha' });
  const mods = seedRole(server, project, { handle: 'mods', permissions: ['member.kick', 'bad', 'member.kick'],
    members: [c, b], groups: [devs] });
  sql(server, `INSERT INTO "RoleMember" ("roleId", "userId") VALUES ('${project.everyone}', '${c.id}')`);
  return { ...w, a, b, c, devs, alpha, mods, p: prefixes(project) };
}

test('permission matrix: members, roles and groups with their counts, under every prefix', async () => {
  const w = matrixWorld();
  const answers = [];
  for (const prefix of Object.values(w.p)) {
    const r = await api(server, 'GET', `${prefix}/admin/permissions`, { user: w.member });
    assert.equal(r.status, 200, prefix);
    answers.push(r.text);
  }
  assert.equal(new Set(answers).size, 1);
  const m = JSON.parse(answers[0]);
  assert.deepEqual(keys(m), ['projectId', 'catalog', 'members', 'groups', 'roles']);
  assert.equal(m.projectId, w.project.id);
  assert.deepEqual(m.catalog.map((e) => e.id), ALL_PERMISSIONS);
  assert.deepEqual(keys(m.catalog[0]), ['id', 'group', 'label', 'hint', 'channel']);

  const order = [w.owner, w.member, w.c, w.a, w.b];
  assert.deepEqual(m.members.map((x) => x.id), order.map((u) => u.id));
  const byId = Object.fromEntries(m.members.map((x) => [x.id, x]));
  assert.deepEqual(keys(byId[w.owner.id]),
    ['id', 'username', 'displayName', 'avatarUrl', 'owner', 'roleIds', 'allow', 'deny', 'effective']);
  assert.deepEqual(byId[w.owner.id], {
    id: w.owner.id, username: w.owner.username, displayName: w.owner.displayName, avatarUrl: null, owner: true,
    roleIds: [w.project.founder], allow: [], deny: ['channel.view'], effective: ALL_PERMISSIONS,
  });
  const member = byId[w.member.id];
  assert.deepEqual([member.owner, member.roleIds, member.allow, member.deny],
    [false, [], ['member.roles', 'task.create'], ['message.send']]);
  assert.deepEqual(member.effective, [...DEFAULT_EVERYONE.filter((k) => k !== 'message.send'), 'member.roles']);
  for (const u of [w.a, w.b, w.c]) assert.deepEqual(byId[u.id].roleIds, [w.mods], u.username);
  assert.ok(byId[w.a.id].effective.includes('member.kick'));

  assert.deepEqual(m.groups, [
    { id: w.alpha, handle: 'alpha', name: 'alpha', color: null, memberCount: 0 },
    { id: w.devs, handle: 'devs', name: 'Devs', color: '#0f0', memberCount: 2 },
  ]);
  assert.deepEqual(m.roles.map((r) => r.handle), ['kurucu', 'everyone', 'mods']);
  assert.deepEqual(keys(m.roles[0]),
    ['id', 'handle', 'name', 'color', 'description', 'everyone', 'founder', 'permissions', 'memberCount', 'memberIds', 'groups']);
  const [founder, everyone, mods] = m.roles;
  assert.deepEqual([founder.memberCount, founder.memberIds, founder.groups], [1, [w.owner.id], []]);
  // the everyone role counts the member list, whatever its own rows say
  assert.deepEqual([everyone.memberCount, everyone.memberIds], [5, order.map((u) => u.id)]);
  assert.deepEqual(mods, {
    id: w.mods, handle: 'mods', name: 'mods', color: null, description: null, everyone: false, founder: false,
    permissions: ['member.kick'], memberCount: 3, memberIds: [w.c.id, w.b.id],
    groups: [{ id: w.devs, handle: 'devs', name: 'Devs', color: '#0f0', memberCount: 2 }],
  });
});

test('permission matrix: refusals, and a project without roles', async () => {
  const w = matrixWorld();
  const plain = seedUser(server);
  addMember(server, w.project, plain);
  const refused = await api(server, 'GET', `${w.p.org}/admin/permissions`, { user: plain });
  assert.equal(refused.status, 403);
  assert.equal(refused.text, JSON.stringify(denied('Rol ve yetki ata')));
  const outsider = seedUser(server);
  const unknown = await api(server, 'GET', `${w.p.project}/admin/permissions`, { user: outsider });
  assert.deepEqual([unknown.status, unknown.json], [404, PROJECT_NOT_FOUND]);

  const bare = seedTeam(server);
  sql(server, `DELETE FROM "Role" WHERE "projectId" = '${bare.project.id}'`);
  const r = await api(server, 'GET', `/projects/${bare.project.id}/admin/permissions`, { user: bare.owner });
  assert.deepEqual([r.status, r.json.roles, r.json.members.map((x) => x.roleIds)], [200, [], [[], []]]);
  assert.deepEqual(r.json.members[1].effective, []);
});

test('my permissions in a project: roles in resolver order, channel lists after overrides', async () => {
  const w = seedTeam(server);
  const { project, owner, member } = w;
  const [general, other] = project.channels;
  const mods = seedRole(server, project, { handle: 'mods', color: '#f00', permissions: ['member.kick'], members: [member] });
  const gone = seedChannel(server, project, { name: 'gone', deletedAt: '2026-02-01' });
  const shelf = seedCategory(server, project, { name: 'RAF', deletedAt: '2026-02-01' });
  const shelved = seedChannel(server, project, { name: 'raf', category: shelf });
  seedOverride(server, other, 'USER', member.id, { deny: ['channel.view'] });
  sql(server, `UPDATE "ProjectMember" SET "deniedPermissions" = ARRAY['task.create']
               WHERE "projectId" = '${project.id}' AND "userId" = '${owner.id}'`);

  const other1 = seedTeam(server);  // a project the header names: the path wins
  addMember(server, other1.project, member);
  const mine = await api(server, 'GET', `/projects/${project.id}/permissions/me?projectId=${other1.project.id}`,
    { user: member, headers: { 'x-kovra-project': other1.project.id } });
  assert.equal(mine.status, 200);
  assert.deepEqual(keys(mine.json), MY_KEYS);
  assert.equal(mine.json.projectId, project.id);
  assert.deepEqual(mine.json.roles.map((r) => [r.handle, r.everyone]), [['everyone', true], ['mods', false]]);
  assert.deepEqual(keys(mine.json.roles[1]), ROLE_KEYS);
  assert.deepEqual(mine.json.roles[1], { id: mods, handle: 'mods', name: 'mods', color: '#f00', everyone: false,
    founder: false, permissions: ['member.kick'] });
  assert.deepEqual(mine.json.permissions, [...DEFAULT_EVERYONE, 'member.kick']);
  assert.deepEqual(keys(mine.json.channels).sort(), [general, other, shelved].sort());
  assert.ok(!keys(mine.json.channels).includes(gone));
  assert.deepEqual(mine.json.channels[general], DEFAULT_EVERYONE.concat('member.kick'));
  assert.ok(!mine.json.channels[other].includes('channel.view'));

  const own = await api(server, 'GET', `/projects/${project.id}/permissions/me`, { user: owner });
  assert.deepEqual([own.json.owner, own.json.permissions, own.json.deny], [true, ALL_PERMISSIONS, []]);
  for (const list of Object.values(own.json.channels)) assert.deepEqual(list, ALL_PERMISSIONS);

  // a personal deny of channel.view is lifted only where the member's own override allows it
  const blind = seedUser(server);
  addMember(server, project, blind, { deny: ['channel.view'] });
  seedOverride(server, general, 'USER', blind.id, { allow: ['channel.view'] });
  const views = (await api(server, 'GET', `/projects/${project.id}/permissions/me`, { user: blind })).json.channels;
  assert.deepEqual([views[general].includes('channel.view'), views[other].includes('channel.view')], [true, false]);

  const outsider = seedUser(server);
  const refused = await api(server, 'GET', `/projects/${project.id}/permissions/me`, { user: outsider });
  assert.deepEqual([refused.status, refused.json], [404, PROJECT_NOT_FOUND]);
  sql(server, `DELETE FROM "ProjectChannel" WHERE "categoryId" IN
                 (SELECT id FROM "ChannelCategory" WHERE "projectId" = '${other1.project.id}')`);
  const empty = await api(server, 'GET', `/projects/${other1.project.id}/permissions/me`, { user: member });
  assert.deepEqual(empty.json.channels, {});
});

test('my permissions in an organization: both forms and their refusals', async () => {
  const founder = seedUser(server);
  const org = seedOrganization(server, founder);
  const older = seedProject(server, org, founder, { createdAt: '2026-01-01' });
  const newer = seedProject(server, org, founder, { createdAt: '2026-01-02' });
  const caller = seedUser(server);
  addMember(server, older, caller);
  addMember(server, newer, caller);
  setEveryone(server, older, ['channel.view', 'message.send']);
  setEveryone(server, newer, ['message.send', 'member.invite']);
  const path = `/organizations/${org}/permissions/me`;

  for (const suffix of ['', '?projectId=']) {
    const r = await api(server, 'GET', path + suffix, { user: caller });
    assert.equal(r.status, 200, suffix);
    assert.deepEqual(keys(r.json), [...MY_KEYS, 'projects']);
    assert.deepEqual([r.json.projectId, r.json.owner, r.json.permissions, r.json.roles, r.json.allow, r.json.deny],
      [null, false, ['channel.view', 'message.send', 'member.invite'], [], [], []]);
    assert.deepEqual(keys(r.json.projects), [older.id, newer.id]);
    assert.deepEqual(r.json.projects[newer.id], { owner: false, permissions: ['message.send', 'member.invite'] });
    assert.deepEqual(keys(r.json.channels).sort(), [...older.channels, ...newer.channels].sort());
  }
  sql(server, `UPDATE "ProjectMember" SET role = 'OWNER' WHERE "projectId" = '${newer.id}' AND "userId" = '${caller.id}'`);
  const owning = (await api(server, 'GET', path, { user: caller })).json;
  assert.deepEqual([owning.owner, owning.projects[older.id].owner, owning.projects[newer.id].owner], [true, false, true]);
  assert.deepEqual(owning.permissions,
    ['channel.view', 'message.send', ...ALL_PERMISSIONS.filter((k) => !['channel.view', 'message.send'].includes(k))]);

  // the single-project form is the project route's answer
  const single = await api(server, 'GET', `${path}?projectId=${older.id}`, { user: caller });
  const direct = await api(server, 'GET', `/projects/${older.id}/permissions/me`, { user: caller });
  assert.deepEqual([single.status, keys(single.json)], [200, MY_KEYS]);
  assert.deepEqual(single.json, direct.json);

  const idle = seedUser(server);
  joinOrganization(server, org, idle);
  const nothing = await api(server, 'GET', path, { user: idle });
  assert.equal(nothing.text, JSON.stringify({ projectId: null, owner: false, permissions: [], roles: [], allow: [],
    deny: [], channels: {}, projects: {} }));

  const elsewhere = seedTeam(server);
  addMember(server, elsewhere.project, caller);
  const outsider = seedUser(server);
  addMember(server, elsewhere.project, outsider);
  const unjoined = seedProject(server, org, founder);
  sql(server, `DELETE FROM "ProjectMember" WHERE "projectId" = '${unjoined.id}'`);
  const trashed = seedProject(server, org, founder);
  addMember(server, trashed, caller);
  sql(server, `UPDATE "Project" SET "deletedAt" = now() WHERE id = '${trashed.id}'`);
  const cases = [
    ['outside the organization, naming his own project', outsider, elsewhere.project.id, ORGANIZATION_NOT_FOUND],
    ['a project of another organization', caller, elsewhere.project.id, PROJECT_NOT_FOUND],
    ['the organization owner without a member row', founder, unjoined.id, PROJECT_NOT_FOUND],
    ['a deleted project', caller, trashed.id, PROJECT_NOT_FOUND],
  ];
  for (const [label, user, projectId, body] of cases) {
    const r = await api(server, 'GET', `${path}?projectId=${projectId}`, { user });
    assert.deepEqual([r.status, r.json], [404, body], label);
  }
  // the organization form leaves out the project he is no member of
  assert.ok(!keys((await api(server, 'GET', path, { user: founder })).json.projects).includes(unjoined.id));
  const unreadable = await api(server, 'GET', `${path}?projectId=%FF`, { user: caller });
  assert.equal(unreadable.status, 400);
});

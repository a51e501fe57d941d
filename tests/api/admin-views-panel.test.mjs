// The panel's lists: channels, the access view, members; and which project a scoped view answers
// for under the organization prefix.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import { ISO_MS } from './lib/answers.mjs';
import {
  api, seedTeam, seedUser, addMember, prefixes, keys, sql, denied, seedRole, seedGroup, seedOverride,
  seedChannel, seedCategory, seedMessages, seedTwoProjects, PROJECT_NOT_FOUND,
} from './admin-views-fixture.mjs';

const server = serverPerFile();

const PANEL_DENIED = denied('Yönetim panelini aç');
const ROLES_DENIED = denied('Rol ve yetki ata');

test('channel list: deleted first by deletion time, then by position across categories', async () => {
  const w = seedTeam(server);
  const { project, owner, member } = w;
  const p = prefixes(project);
  const [general, other] = project.channels;
  const second = seedCategory(server, project, { name: 'İKİNCİ', position: 1 });
  const b0 = seedChannel(server, project, { name: 'b0', category: second, topic: 'konu', type: 'VOICE' });
  const b1 = seedChannel(server, project, { name: 'b1', category: second, position: 1 });
  const later = seedChannel(server, project, { name: 'later', position: 5, deletedAt: '2026-03-02 10:00:00' });
  const earlier = seedChannel(server, project, { name: 'earlier', position: 9, deletedAt: '2026-03-01 10:00:00',
    purgeAt: '2026-04-01 10:00:00' });
  const [root] = seedMessages(server, general, owner, 2);
  seedMessages(server, general, member, 1, { parent: root });
  seedMessages(server, earlier, member, 1);

  const r = await api(server, 'GET', `${p.org}/admin/channels`, { user: owner });
  assert.equal(r.status, 200);
  const ids = r.json.map((c) => c.id);
  assert.deepEqual(ids.slice(0, 2), [earlier, later]);
  assert.deepEqual(new Set(ids.slice(2, 4)), new Set([general, b0]));
  assert.deepEqual(new Set(ids.slice(4)), new Set([other, b1]));
  const byId = Object.fromEntries(r.json.map((c) => [c.id, c]));
  assert.deepEqual(keys(byId[general]),
    ['id', 'name', 'topic', 'type', 'deletedAt', 'purgeAt', 'createdAt', 'messages', 'category', 'project', 'projectId']);
  assert.deepEqual(byId[earlier], {
    id: earlier, name: 'earlier', topic: null, type: 'TEXT', deletedAt: '2026-03-01T10:00:00.000Z',
    purgeAt: '2026-04-01T10:00:00.000Z', createdAt: byId[earlier].createdAt, messages: 1, category: 'GENEL',
    project: 'P', projectId: project.id,
  });
  assert.match(byId[earlier].createdAt, ISO_MS);
  assert.deepEqual([byId[general].messages, byId[b0].messages, byId[b0].topic, byId[b0].type, byId[b0].category],
    [3, 0, 'konu', 'VOICE', 'İKİNCİ']);
  assert.equal(byId[later].purgeAt, null);

  const refused = await api(server, 'GET', `${p.project}/admin/channels`, { user: member });
  assert.equal(refused.status, 403);
  assert.equal(refused.text, JSON.stringify(PANEL_DENIED));
});

test('access view: live channels in category order, viewers in member order after overrides', async () => {
  const w = seedTeam(server);
  const { project, owner, member } = w;
  const [general, other] = project.channels;
  const blind = seedUser(server);
  addMember(server, project, blind, { deny: ['channel.view'] });
  const admin = seedUser(server);
  addMember(server, project, admin, { allow: ['member.roles'] });
  const first = seedCategory(server, project, { name: 'GENEL', position: -1 });  // same name, shown first
  const top = seedChannel(server, project, { name: 'top', category: first, type: 'FORUM' });
  seedChannel(server, project, { name: 'binned', deletedAt: '2026-03-01' });
  const shelf = seedCategory(server, project, { name: 'RAF', position: 2, deletedAt: '2026-03-01' });
  seedChannel(server, project, { name: 'raf', category: shelf });
  seedOverride(server, other, 'USER', member.id, { deny: ['channel.view'] });

  const r = await api(server, 'GET', `/organizations/${project.org}/projects/${project.id}/admin/access`, { user: admin });
  assert.equal(r.status, 200);
  assert.deepEqual(keys(r.json), ['projectId', 'members', 'projects']);
  const order = [owner, member, blind, admin].map((u) => u.id);
  assert.deepEqual(r.json.members.map((m) => m.id), order);
  assert.deepEqual(r.json.members[0], { id: owner.id, username: owner.username, displayName: owner.displayName,
    avatarUrl: null, owner: true });
  assert.equal(r.json.projects.length, 1);
  const [view] = r.json.projects;
  assert.deepEqual(keys(view), ['id', 'name', 'ownerId', 'memberIds', 'channels']);
  assert.deepEqual([view.id, view.name, view.ownerId, view.memberIds], [project.id, 'P', owner.id, order]);
  assert.deepEqual(view.channels, [
    { id: top, name: 'top', type: 'FORUM', category: 'GENEL', visibleUserIds: [owner.id, member.id, admin.id] },
    { id: general, name: 'genel', type: 'TEXT', category: 'GENEL', visibleUserIds: [owner.id, member.id, admin.id] },
    { id: other, name: 'diger', type: 'TEXT', category: 'GENEL', visibleUserIds: [owner.id, admin.id] },
  ]);

  const refused = await api(server, 'GET', `/projects/${project.id}/admin/access`, { user: member });
  assert.equal(refused.text, JSON.stringify(ROLES_DENIED));
  const bare = seedTeam(server);
  sql(server, `UPDATE "ProjectChannel" SET "deletedAt" = now() WHERE id IN ('${bare.project.channels.join("','")}')`);
  const empty = await api(server, 'GET', `/projects/${bare.project.id}/admin/access`, { user: bare.owner });
  assert.deepEqual([empty.json.projects[0].channels, empty.json.projects[0].memberIds],
    [[], [bare.owner.id, bare.member.id]]);
});

test('member list: account details, ownership, roles direct or through groups, groups, message counts', async () => {
  const w = seedTeam(server);
  const { project, owner, member } = w;
  const [general] = project.channels;
  const [x, y] = [seedUser(server), seedUser(server)].sort((a, b) => (a.id < b.id ? -1 : 1));
  const coOwner = seedUser(server);
  addMember(server, project, coOwner, { role: 'OWNER' });
  for (const u of [y, x]) addMember(server, project, u, { role: 'TESTER', joinedAt: '2030-01-01 00:00:00' });
  sql(server, `UPDATE "User" SET title = 'Ressam', status = 'AWAY', "twoFactorEnabled" = true,
                 "lastClientVersion" = '1.2.3', "lastClientSeenAt" = '2026-05-05 05:05:05.5'
               WHERE id = '${member.id}'`);
  const ops = seedGroup(server, project, { handle: 'ops', members: [member, x] });
  const devs = seedGroup(server, project, { handle: 'devs', color: '#0f0', members: [member, x] });
  const mods = seedRole(server, project, { handle: 'mods', members: [member], groups: [ops, devs] });
  const alpha = seedRole(server, project, { handle: 'alpha', color: '#123', members: [y] });
  const binned = seedChannel(server, project, { name: 'binned', deletedAt: '2026-03-01' });
  const [root] = seedMessages(server, general, member, 2);
  seedMessages(server, general, member, 1, { parent: root });
  seedMessages(server, binned, member, 1);
  seedMessages(server, binned, x, 1);

  const r = await api(server, 'GET', `/projects/${project.id}/admin/members`, { user: owner });
  assert.equal(r.status, 200);
  assert.deepEqual(r.json.map((m) => m.id), [owner.id, member.id, coOwner.id, x.id, y.id]);
  const byId = Object.fromEntries(r.json.map((m) => [m.id, m]));
  const m = byId[member.id];
  assert.deepEqual(keys(m), ['id', 'username', 'displayName', 'email', 'title', 'avatarUrl', 'status', 'twoFactorEnabled',
    'createdAt', 'lastClientVersion', 'lastClientSeenAt', 'role', 'primaryOwner', 'owner', 'roles', 'groups', 'joinedAt',
    'channelMessages']);
  assert.deepEqual(m, {
    ...m, email: `${member.id}@test.invalid`, title: 'Ressam', avatarUrl: null, status: 'AWAY', twoFactorEnabled: true,
    lastClientVersion: '1.2.3', lastClientSeenAt: '2026-05-05T05:05:05.500Z', role: 'MEMBER', primaryOwner: false,
    owner: false, channelMessages: 4,
  });
  assert.match(m.joinedAt, ISO_MS);
  assert.match(m.createdAt, ISO_MS);
  const mod = (viaGroup) => ({ id: mods, handle: 'mods', name: 'mods', color: null, founder: false, viaGroup });
  assert.deepEqual(m.roles, [mod(false)]);
  assert.deepEqual(byId[x.id].roles, [mod(true)]);
  assert.deepEqual(byId[y.id].roles, [{ id: alpha, handle: 'alpha', name: 'alpha', color: '#123', founder: false, viaGroup: false }]);
  assert.deepEqual(m.groups, [
    { id: devs, handle: 'devs', name: 'devs', color: '#0f0' },
    { id: ops, handle: 'ops', name: 'ops', color: null },
  ]);
  assert.deepEqual(byId[owner.id].roles.map((role) => [role.handle, role.founder]), [['kurucu', true]]);
  assert.deepEqual([byId[owner.id].owner, byId[owner.id].primaryOwner, byId[coOwner.id].owner, byId[coOwner.id].primaryOwner],
    [true, true, true, false]);
  assert.deepEqual([byId[coOwner.id].roles, byId[coOwner.id].groups, byId[coOwner.id].channelMessages], [[], [], 0]);
  assert.deepEqual([byId[x.id].role, byId[x.id].channelMessages, byId[x.id].lastClientSeenAt], ['TESTER', 1, null]);

  const refused = await api(server, 'GET', `/projects/${project.id}/admin/members`, { user: member });
  assert.equal(refused.text, JSON.stringify(PANEL_DENIED));
  const outsider = seedUser(server);
  const unknown = await api(server, 'GET', `/projects/${project.id}/admin/members`, { user: outsider });
  assert.deepEqual([unknown.status, unknown.json], [404, PROJECT_NOT_FOUND]);
});

test('scope under the organization prefix: the oldest project granting the key, or the one named', async () => {
  const w = seedTwoProjects(server, ['admin.panel', 'member.roles', 'member.invite']);
  const category = seedCategory(server, w.newer, { name: 'YENİ' });
  seedChannel(server, w.newer, { name: 'yeni', category });
  const inMembers = (list) => (list.some((m) => m.id === w.member.id) ? w.older.id : w.newer.id);
  const routes = [
    ['GET', '/admin/permissions', (j) => j.projectId, ROLES_DENIED],
    ['GET', '/admin/access', (j) => j.projectId, ROLES_DENIED],
    ['GET', '/admin/members', inMembers, PANEL_DENIED],
    ['GET', '/admin/channels', (j) => j[0].projectId, PANEL_DENIED],
    ['GET', '/admin/overview', (j) => j.project.id, PANEL_DENIED],
    ['POST', '/admin/invites', (j) => j.projectId, denied('Davet kodu yönet')],
  ];
  const older = w.older.id;
  const newer = w.newer.id;
  const cases = [
    ['nothing named', '', {}, newer],
    ['the query names the older', `?projectId=${older}`, {}, null],
    ['the header names the older', '', { 'x-kovra-project': older }, null],
    ['the query beats the header', `?projectId=${newer}`, { 'x-kovra-project': older }, newer],
    ['an empty query hides the header', '?projectId=', { 'x-kovra-project': older }, newer],
    ['an empty header counts as none', '', { 'x-kovra-project': '' }, newer],
  ];
  for (const [method, suffix, projectOf, refusal] of routes) {
    for (const [label, query, headers, expected] of cases) {
      const r = await api(server, method, `${w.p.org}${suffix}${query}`, { user: w.caller, headers });
      const what = `${method} ${suffix}: ${label}`;
      if (expected === null) {
        assert.deepEqual([r.status, r.text], [403, JSON.stringify(refusal)], what);
      } else {
        assert.deepEqual([r.status < 300, projectOf(r.json)], [true, expected], what);
      }
    }
  }
  // one project only: its refusal, with the context
  const single = await api(server, 'GET', `${w.p.org}/admin/members`, { user: w.member });
  assert.equal(single.text, JSON.stringify(PANEL_DENIED));
});

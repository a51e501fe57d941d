// Channel permission overrides: the view, setting and clearing an override, deleting it, and the
// gates in their order (body, channel, channel permission, target).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import {
  api, seedTeam, seedUser, seedProject, keys, sql, denied, ALL_PERMISSIONS,
} from './perm-lib.mjs';

const server = serverPerFile();

const CHANNEL_KEYS = ALL_PERMISSIONS.slice(6, 23);
const CHANNEL_NOT_FOUND = { code: 'CHANNEL_NOT_FOUND', message: 'Kanal bulunamadı.' };

function world() {
  const team = seedTeam(server);
  const { org, project } = team;
  const base = `/organizations/${org}/projects/${project.id}/channels/${project.channels[0]}/permissions`;
  return { ...team, base };
}

test('set: cleaned lists, deny loses to allow, any letter case of the target type, the row id stays', async () => {
  const w = world();
  const put = (path, body, user = w.owner) => api(server, 'PUT', `${w.base}/${path}`, { user, body });

  const set = await put(`role/${w.project.everyone}`,
    { allow: ['message.send', 'admin.panel', 'bogus', 'message.send'], deny: ['channel.view', 'message.send', 5], extra: 1 });
  assert.equal(set.status, 200);
  assert.equal(set.text, JSON.stringify({ targetType: 'ROLE', targetId: w.project.everyone, allow: ['message.send'], deny: ['channel.view'] }));
  const id = sql(server, `SELECT id FROM "ChannelPermission" WHERE "targetId" = '${w.project.everyone}'`);
  const stamp = sql(server, `SELECT "updatedAt" FROM "ChannelPermission" WHERE id = '${id}'`);
  await new Promise((r) => setTimeout(r, 5));
  const again = await put(`Role/${w.project.everyone}`, { allow: ['message.send'], deny: ['channel.view'] });
  assert.equal(again.text, set.text);
  assert.equal(sql(server, `SELECT id FROM "ChannelPermission" WHERE "targetId" = '${w.project.everyone}'`), id);
  assert.notEqual(sql(server, `SELECT "updatedAt" FROM "ChannelPermission" WHERE id = '${id}'`), stamp);

  const both = await put(`user/${w.member.id}`, { allow: ['voice.speak'], deny: ['voice.speak'] });
  assert.deepEqual(both.json, { targetType: 'USER', targetId: w.member.id, allow: ['voice.speak'], deny: [] });

  const group = (await api(server, 'POST', `/projects/${w.project.id}/user-groups`, { user: w.owner, body: { handle: 'qa', name: 'QA' } })).json;
  assert.equal((await put(`gRoUp/${group.id}`, { deny: ['message.react'] })).json.targetType, 'GROUP');

  // lists that reduce to nothing clear the override, whether a row existed or not
  const cleared = { targetType: 'USER', targetId: w.member.id, allow: [], deny: [], removed: true };
  for (const body of [undefined, {}, { allow: [], deny: [] }, { allow: ['member.kick', 'nope'] }, [1, 2], 'text']) {
    const r = await api(server, 'PUT', `${w.base}/USER/${w.member.id}`, { user: w.owner, body });
    assert.equal(r.status, 200, JSON.stringify(body));
    assert.equal(r.text, JSON.stringify(cleared));
  }
  const empty = await api(server, 'PUT', `${w.base}/USER/${w.member.id}`, { user: w.owner, raw: '' });
  assert.equal(empty.text, JSON.stringify(cleared));
  assert.equal(sql(server, `SELECT count(*) FROM "ChannelPermission" WHERE "targetId" = '${w.member.id}'`), '0');
  const broken = await api(server, 'PUT', `${w.base}/USER/${w.member.id}`,
    { user: w.owner, raw: '{"allow":', headers: { 'content-type': 'application/json' } });
  assert.equal(broken.status, 400);
});

test('set: target checks come after the channel and the permission gates', async () => {
  const w = world();
  const other = world();
  const put = (path, user = w.owner, base = w.base) => api(server, 'PUT', `${base}/${path}`, { user, body: { allow: ['message.send'] } });
  const otherGroup = (await api(server, 'POST', `/projects/${other.project.id}/user-groups`, { user: other.owner, body: { handle: 'qa', name: 'QA' } })).json;
  const outsider = seedUser(server);
  const cases = [
    [`ROLE/${w.project.founder}`, 404, { code: 'ROLE_NOT_FOUND', message: 'Rol bulunamadı ya da kural konulamaz.' }],
    [`ROLE/${other.project.everyone}`, 404, { code: 'ROLE_NOT_FOUND', message: 'Rol bulunamadı ya da kural konulamaz.' }],
    [`GROUP/${otherGroup.id}`, 404, { code: 'USER_GROUP_NOT_FOUND', message: 'Grup bulunamadı.' }],
    [`USER/${outsider.id}`, 404, { code: 'MEMBER_NOT_FOUND', message: 'Üye bulunamadı.' }],
    ['TEAM/x', 404, { code: 'TARGET_INVALID', message: 'Geçersiz hedef.' }],
  ];
  for (const [path, status, body] of cases) {
    const r = await put(path);
    assert.deepEqual([r.status, r.json], [status, body], path);
  }
  // without channel.permissions the 403 comes first, even for a bad target type
  const refused = await put('TEAM/x', w.member);
  assert.deepEqual([refused.status, refused.json], [403, denied('Kanal izinlerini düzenle')]);
  // a channel of another project of the organization is not found; a non-member of an existing channel is refused
  const sibling = seedProject(server, w.org, w.owner);
  const wrongProject = await put('TEAM/x', w.owner,
    `/organizations/${w.org}/projects/${w.project.id}/channels/${sibling.channels[0]}/permissions`);
  assert.deepEqual([wrongProject.status, wrongProject.json], [404, CHANNEL_NOT_FOUND]);
  const stranger = await put(`ROLE/${w.project.everyone}`, outsider);
  assert.deepEqual([stranger.status, stranger.json], [403, denied('Kanal izinlerini düzenle')]);
  const deletedChannel = seedProject(server, w.org, w.owner);
  sql(server, `UPDATE "ProjectChannel" SET "deletedAt" = now() WHERE id = '${deletedChannel.channels[0]}'`);
  const gone = await put('TEAM/x', w.owner,
    `/organizations/${w.org}/projects/${deletedChannel.id}/channels/${deletedChannel.channels[0]}/permissions`);
  assert.deepEqual([gone.status, gone.json], [404, CHANNEL_NOT_FOUND]);
  // a project in the recycle bin passes the channel gate and fails the permission gate
  sql(server, `UPDATE "Project" SET "deletedAt" = now() WHERE id = '${other.project.id}'`);
  const binned = await put(`ROLE/${other.project.everyone}`, other.owner, other.base);
  assert.deepEqual([binned.status, binned.json], [403, denied('Kanal izinlerini düzenle')]);
  assert.equal((await api(server, 'PUT', `${w.base}/ROLE/${w.project.everyone}`, {})).status, 401);
});

test('delete: any target type, existing or not, answers removed', async () => {
  const w = world();
  await api(server, 'PUT', `${w.base}/USER/${w.member.id}`, { user: w.owner, body: { deny: ['message.send'] } });
  for (const path of [`user/${w.member.id}`, `USER/${w.member.id}`, 'TEAM/whatever']) {
    const r = await api(server, 'DELETE', `${w.base}/${path}`, { user: w.owner });
    assert.equal(r.status, 200);
    assert.equal(r.text, '{"removed":true}');
  }
  assert.equal(sql(server, `SELECT count(*) FROM "ChannelPermission" WHERE "targetId" = '${w.member.id}'`), '0');
  const refused = await api(server, 'DELETE', `${w.base}/TEAM/x`, { user: w.member });
  assert.deepEqual([refused.status, refused.json], [403, denied('Kanal izinlerini düzenle')]);
  const allow = await api(server, 'GET', `${w.base}/TEAM/x`, { user: w.owner });
  assert.equal(allow.status, 405);
  assert.equal(allow.headers.get('allow'), 'PUT,DELETE');
});

test('view: catalogue, overrides in write order with cleaned lists, roles without the founder, members, mine', async () => {
  const w = world();
  const group = (await api(server, 'POST', `/projects/${w.project.id}/user-groups`, { user: w.owner, body: { handle: 'qa', name: 'QA' } })).json;
  await api(server, 'POST', `/projects/${w.project.id}/user-groups/${group.id}/members`, { user: w.owner, body: { userIds: [w.member.id] } });
  const dev = (await api(server, 'POST', `/projects/${w.project.id}/roles`, { user: w.owner, body: { handle: 'dev', name: 'Dev' } })).json;
  await api(server, 'PUT', `${w.base}/GROUP/${group.id}`, { user: w.owner, body: { deny: ['message.send'] } });
  await new Promise((r) => setTimeout(r, 5));
  await api(server, 'PUT', `${w.base}/ROLE/${dev.id}`, { user: w.owner, body: { allow: ['voice.video'] } });
  // a stored row with keys that are no longer channel-scoped
  sql(server, `UPDATE "ChannelPermission" SET allow = '{voice.video,admin.panel,bogus}' WHERE "targetId" = '${dev.id}'`);

  const view = await api(server, 'GET', w.base, { user: w.member });
  assert.equal(view.status, 200);
  assert.deepEqual(keys(view.json), ['catalog', 'overrides', 'roles', 'groups', 'members', 'mine', 'canEdit']);
  assert.deepEqual(view.json.catalog.map((c) => c.id), CHANNEL_KEYS);
  assert.deepEqual(view.json.overrides, [
    { targetType: 'GROUP', targetId: group.id, allow: [], deny: ['message.send'] },
    { targetType: 'ROLE', targetId: dev.id, allow: ['voice.video'], deny: [] },
  ]);
  assert.deepEqual(view.json.roles.map((r) => [r.handle, ...keys(r)]), [
    ['everyone', 'id', 'handle', 'name', 'color', 'everyone'],
    ['dev', 'id', 'handle', 'name', 'color', 'everyone'],
  ]);
  assert.deepEqual(view.json.groups, [{ id: group.id, handle: 'qa', name: 'QA', color: null, memberCount: 1 }]);
  assert.deepEqual(view.json.members.map((m) => [m.id, m.owner]), [[w.owner.id, true], [w.member.id, false]]);
  assert.deepEqual(keys(view.json.members[0]), ['id', 'username', 'displayName', 'avatarUrl', 'owner']);
  assert.equal(view.json.mine.includes('message.send'), false);
  assert.equal(view.json.canEdit, false);
  const mine = await api(server, 'GET', w.base, { user: w.owner });
  assert.deepEqual([mine.json.mine, mine.json.canEdit], [ALL_PERMISSIONS, true]);
  assert.deepEqual(sql(server, `SELECT allow FROM "ChannelPermission" WHERE "targetId" = '${dev.id}'`), '{voice.video,admin.panel,bogus}');

  // a member who may not view the channel gets the view refused
  await api(server, 'PUT', `${w.base}/USER/${w.member.id}`, { user: w.owner, body: { deny: ['channel.view'] } });
  const hidden = await api(server, 'GET', w.base, { user: w.member });
  assert.deepEqual([hidden.status, hidden.json], [403, denied('Kanalı görüntüle')]);
  const outsider = seedUser(server);
  assert.equal((await api(server, 'GET', w.base, { user: outsider })).status, 403);
  const noChannel = await api(server, 'GET', `/organizations/${w.org}/projects/${w.project.id}/channels/nope/permissions`, { user: w.owner });
  assert.deepEqual([noChannel.status, noChannel.json], [404, CHANNEL_NOT_FOUND]);
});

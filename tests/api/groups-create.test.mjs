// Chat groups as a whole: creating home and project groups (input rules, who may be put in, the
// organization memberships, the generated name, the event), the three list views with their
// unread counts and last messages, and the gate that opens one group.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import { ISO_MS } from './lib/answers.mjs';
import {
  groupWorld, groupsApi, listen, closeAll, settle, q, invalid, sqlJson, randomUUID, memberJson, byId, memberIds,
  GROUP_KEYS, GROUP_NOT_FOUND, NO_SHARED_PROJECT, NO_GROUP_CREATE, ORG_NOT_FOUND, PROJECT_NOT_FOUND,
} from './groups-fixture.mjs';

const server = serverPerFile();

const groupCount = () => Number(server.sql('SELECT count(*) FROM "ChatGroup"').trim());

// An organization of me, a co-member (the owner) of its project and a blocker in that project; a friend from
// outside, a friend who blocks me, someone who shares a project with me only in another
// organization, and a stranger.
function cast() {
  const w = groupWorld(server);
  const u = w.users(['me', 'comember', 'blocker', 'friend', 'hater', 'elsewhere', 'stranger']);
  const org = w.org([u.me, u.comember, u.blocker]);
  const project = w.project(org, [u.comember, u.me, u.blocker]);
  const otherOrg = w.org([u.elsewhere, u.me]);
  w.project(otherOrg, [u.elsewhere, u.me]);
  w.friends(u.me, u.friend);
  w.friends(u.hater, u.me);
  w.block(u.hater, u.me);
  w.block(u.blocker, u.me);
  w.commit();
  return { w, u, org, project, otherOrg, g: groupsApi(server, org) };
}

test('create: the input rules in field order, before any lookup and without a write', async () => {
  const { u, g } = cast();
  const ids = (n) => Array.from({ length: n }, () => randomUUID());
  const before = groupCount();
  const cases = [
    [{}, 'userIds'],
    [{ userIds: [] }, 'userIds'],
    [{ userIds: ids(51) }, 'userIds'],
    [{ userIds: ['a', 1] }, 'userIds'],
    [{ userIds: 'a' }, 'userIds'],
    [{ name: '', userIds: ['a'] }, 'name'],
    [{ name: 'a'.repeat(61), userIds: ['a'] }, 'name'],
    [{ name: 'a'.repeat(60) + ' ', userIds: ['a'] }, 'name'],
    [{ name: 5, userIds: [] }, 'name'],
    [{ projectId: 5, userIds: ['a'] }, 'projectId'],
    [{ projectId: 5, name: 5, userIds: 5 }, 'projectId'],
    [{ projectId: [], name: 'x', userIds: ['a'] }, 'projectId'],
  ];
  // A stranger to the organization: the rules answer before the organization check.
  for (const [body, field] of cases) {
    const r = await g.api(u.stranger, 'POST', '', body);
    assert.equal(r.status, 400, JSON.stringify(body).slice(0, 80));
    assert.equal(r.text, JSON.stringify(invalid(field)), JSON.stringify(body).slice(0, 80));
  }
  const r = await g.api(u.stranger, 'POST', '', { userIds: [u.me.id], name: null, projectId: null });
  assert.equal(r.status, 404);
  assert.equal(r.text, JSON.stringify(ORG_NOT_FOUND));
  assert.equal(groupCount(), before);
});

test('create a home group: who is put in, the organization memberships, the answer and the event', async () => {
  const { u, org, g } = cast();
  const clients = await listen(server, u.me, u.friend, u.comember, u.elsewhere, u.stranger);
  try {
    const r = await g.api(u.me, 'POST', '', {
      userIds: [u.me.id, u.friend.id, u.stranger.id, u.hater.id, u.blocker.id, u.comember.id, u.friend.id, u.elsewhere.id],
      projectId: '',
      extra: true,
    }, 201);
    const group = r.json;
    assert.deepEqual(Object.keys(group), GROUP_KEYS);
    const expected = {
      id: group.id,
      // The creator's own name is part of the generated one.
      // Cut at 60 UTF-16 units, as String.length counts them.
      name: `${u.comember.displayName}, ${u.elsewhere.displayName}, ${u.friend.displayName}, ${u.me.displayName}`.slice(0, 60),
      channelId: null, projectId: null, home: true, createdById: u.me.id, updatedAt: group.updatedAt,
      members: group.members, lastReadAt: null, unread: 0, lastMessage: null,
    };
    assert.equal(r.text, JSON.stringify(expected));
    assert.match(group.updatedAt, ISO_MS);
    const status = (m) => server.sql(`SELECT status FROM "User" WHERE id = ${q(m.id)}`).trim();
    assert.deepEqual(byId(group.members), byId([u.me, u.friend, u.comember, u.elsewhere].map((m) => memberJson(m, status(m)))));
    assert.deepEqual(memberIds(server, group.id), [u.me, u.friend, u.comember, u.elsewhere].map((m) => m.id).sort());

    // Friends and co-members from elsewhere become plain members of the organization.
    const joined = sqlJson(server, `SELECT json_agg(json_build_object('user', "userId", 'role', role::text, 'p', permissions, 'd', "deniedPermissions") ORDER BY "userId")
      FROM "OrganizationMember" WHERE "organizationId" = ${q(org)} AND "userId" IN (${[u.friend, u.elsewhere, u.stranger].map((m) => q(m.id)).join(',')})`);
    assert.deepEqual(joined, [u.friend, u.elsewhere].map((m) => ({ user: m.id, role: 'MEMBER', p: [], d: [] })).sort((a, b) => (a.user < b.user ? -1 : 1)));
    const rows = sqlJson(server, `SELECT json_build_object('created', "createdAt" = "updatedAt",
        'members', (SELECT bool_and(m."createdAt" = g."createdAt" AND m."lastReadAt" IS NULL) FROM "ChatGroupMember" m WHERE m."groupId" = g.id))
      FROM "ChatGroup" g WHERE id = ${q(group.id)}`);
    assert.deepEqual(rows, { created: true, members: true });

    const [mine, friend, comember, elsewhere, stranger] = clients;
    for (const c of [mine, friend, comember, elsewhere]) {
      assert.equal(JSON.stringify((await c.wait('group:created'))[0]), JSON.stringify({ group }));
    }
    await settle(stranger);
    assert.deepEqual(stranger.of('group:created'), []);
  } finally {
    closeAll(...clients);
  }
});

test('create a home group nobody may join: NO_SHARED_PROJECT and nothing written', async () => {
  const { u, org, g } = cast();
  const before = groupCount();
  const memberships = () => server.sql(`SELECT count(*) FROM "OrganizationMember" WHERE "organizationId" = ${q(org)}`).trim();
  const held = memberships();
  for (const userIds of [[u.me.id], [u.hater.id], [u.stranger.id, u.blocker.id], ['a,b', 'x"}', `${u.friend.id},${u.comember.id}`]]) {
    const r = await g.api(u.me, 'POST', '', { userIds });
    assert.equal(r.status, 403, JSON.stringify(userIds));
    assert.equal(r.text, JSON.stringify(NO_SHARED_PROJECT));
  }
  assert.equal(groupCount(), before);
  assert.equal(memberships(), held);
});

test('create a project group: group.create, project members only, blocks do not count', async () => {
  const { w, u, org, project, otherOrg, g } = cast();
  const foreign = w.project(otherOrg, [u.elsewhere, u.me]);
  const deleted = w.project(org, [u.me], { deleted: true });
  w.commit();
  // Without the permission, on a project of another organization, on a deleted project.
  let r = await g.api(u.me, 'POST', '', { projectId: project.id, userIds: [u.comember.id] });
  assert.equal(r.status, 403);
  assert.equal(r.text, JSON.stringify(NO_GROUP_CREATE));
  w.grant(project, u.me, ['group.create']);
  w.grant(foreign, u.me, ['group.create']);
  w.commit();
  for (const projectId of [foreign.id, deleted.id, randomUUID()]) {
    r = await g.api(u.me, 'POST', '', { projectId, userIds: [u.comember.id] });
    assert.equal(r.status, 404, projectId);
    assert.equal(r.text, JSON.stringify(PROJECT_NOT_FOUND));
  }

  const group = await g.create(u.me, { projectId: project.id, name: '  Proje ekibi\u3000', userIds: [u.blocker.id, u.friend.id, u.comember.id, 'x"}', u.me.id] });
  assert.deepEqual([group.name, group.projectId, group.home, group.channelId], ['Proje ekibi', project.id, false, null]);
  assert.deepEqual(memberIds(server, group.id), [u.me.id, u.blocker.id, u.comember.id].sort());

  // Nobody of the project among the candidates: the caller alone. Hostile ids add nobody.
  const alone = await g.create(u.me, { projectId: project.id, userIds: [u.friend.id, 'a,b', 'x"}', `{${u.comember.id}}`] });
  assert.deepEqual(memberIds(server, alone.id), [u.me.id]);
  assert.equal(alone.name, u.me.displayName);
});

test('create: the name as typed, trimmed, or generated for blanks; counted in characters', async () => {
  const { u, g } = cast();
  const cases = [
    ['\u00a0 Ekip \t', 'Ekip'],
    ['   ', `${u.friend.displayName}, ${u.me.displayName}`],
    [null, `${u.friend.displayName}, ${u.me.displayName}`],
    ['\u2764\ufe0f'.repeat(60), '\u2764\ufe0f'.repeat(60)],
    ['a'.repeat(59) + '\ud83d\ude00', 'a'.repeat(59) + '\ud83d\ude00'],
  ];
  for (const [name, stored] of cases) {
    const group = await g.create(u.me, { name, userIds: [u.friend.id] });
    assert.equal(group.name, stored, JSON.stringify(name));
  }
  // Fifty ids (the caller's own among them) are accepted.
  const many = [u.me.id, u.friend.id, ...Array.from({ length: 48 }, () => randomUUID())];
  const group = await g.create(u.me, { userIds: many });
  assert.deepEqual(memberIds(server, group.id), [u.me.id, u.friend.id].sort());
});

test('list: the views, their order and the organization check', async () => {
  const { w, u, org, project, otherOrg, g } = cast();
  const left = w.project(org, [u.comember, u.me]);
  const home = w.group(org, [u.me, u.friend], { updatedAt: "'2026-01-05'" });
  const inProject = w.group(org, [u.comember, u.me], { projectId: project.id, updatedAt: "'2026-01-03'" });
  const call = w.group(org, [u.me], { projectId: project.id, channelId: project.channel, updatedAt: "'2026-01-04'" });
  const legacy = w.group(org, [u.me], { home: false, updatedAt: "'2026-01-02'" });
  const otherHome = w.group(org, [u.me], { updatedAt: "'2026-01-01'" });
  w.group(org, [u.comember], { updatedAt: "'2026-01-06'" });
  w.group(otherOrg, [u.me], { updatedAt: "'2026-01-07'" });
  const leftGroup = w.group(org, [u.comember, u.me], { projectId: left.id });
  w.sql(`DELETE FROM "ProjectMember" WHERE "projectId" = ${q(left.id)} AND "userId" = ${q(u.me.id)}`);
  w.commit();
  const ids = (list) => list.map((x) => x.id);
  const cases = [
    ['', []],
    ['?home=true', []],
    ['?home=&all=', []],
    ['?projectId=', []],
    ['?home=1', [home, otherHome]],
    ['?home=1&all=1&projectId=' + project.id, [home, otherHome]],
    ['?all=1', [leftGroup, home, call, inProject, legacy, otherHome]],
    ['?all=1&projectId=' + project.id, [leftGroup, home, call, inProject, legacy, otherHome]],
    ['?home=0&projectId=' + project.id, [call, inProject]],
  ];
  for (const [query, expected] of cases) assert.deepEqual(ids(await g.list(u.me, query)), expected, query);
  for (const projectId of [left.id, randomUUID(), w.project(otherOrg, [u.me]).id]) {
    w.commit();
    const r = await g.api(u.me, 'GET', `?projectId=${projectId}`);
    assert.equal(r.status, 404);
    assert.equal(r.text, JSON.stringify(PROJECT_NOT_FOUND));
  }
  const r = await g.api(u.stranger, 'GET', '?all=1');
  assert.equal(r.status, 404);
  assert.equal(r.text, JSON.stringify(ORG_NOT_FOUND));
});

test('list: unread counts others\' messages after the read mark, the last message is the newest of all', async () => {
  const { w, u, org, g } = cast();
  const busy = w.group(org, [u.me, u.friend, u.comember]);
  const quiet = w.group(org, [u.me, u.friend]);
  const top = w.message(busy, u.friend, 'ilk', { at: '2026-02-01 10:00:00' });
  w.message(busy, u.me, 'benim', { at: '2026-02-01 10:01:00' });
  const read = w.message(busy, u.comember, 'okundu', { at: '2026-02-01 10:02:00' });
  w.message(busy, u.friend, 'sistem', { at: '2026-02-01 10:03:00', kind: 'SYSTEM' });
  const last = w.message(busy, u.comember, 'yanıt', { at: '2026-02-01 10:04:00', parentId: top });
  w.commit();
  const find = async (id) => (await g.list(u.me, '?home=1')).find((x) => x.id === id);
  let group = await find(busy);
  assert.equal(group.unread, 4);
  assert.equal(group.lastReadAt, null);
  assert.equal(JSON.stringify(group.lastMessage), JSON.stringify({ id: last, content: 'yanıt', createdAt: '2026-02-01T10:04:00.000Z', authorId: u.comember.id }));
  const empty = await find(quiet);
  assert.deepEqual([empty.unread, empty.lastMessage], [0, null]);

  // A message stamped exactly at the mark counts as read.
  w.sql(`UPDATE "ChatGroupMember" SET "lastReadAt" = (SELECT "createdAt" FROM "ChatGroupMessage" WHERE id = ${q(read)})
         WHERE "groupId" = ${q(busy)} AND "userId" = ${q(u.me.id)}`);
  w.commit();
  group = await find(busy);
  assert.deepEqual([group.unread, group.lastReadAt], [2, '2026-02-01T10:02:00.000Z']);
  // Another member's view has its own mark and counts the caller's message.
  const theirs = (await g.list(u.comember, '?home=1')).find((x) => x.id === busy);
  assert.deepEqual([theirs.unread, theirs.lastReadAt], [3, null]);
});

test('the gate: membership, organization, project and legacy groups', async () => {
  const { w, u, org, project, otherOrg, g } = cast();
  const left = w.project(org, [u.comember, u.me]);
  const gone = w.project(org, [u.comember, u.me]);
  const home = w.group(org, [u.me, u.friend]);
  const cases = [
    [u.me, org, home, 200],
    // A home group stays open to members who share no project.
    [u.friend, org, home, 200],
    [u.comember, org, home, 404, GROUP_NOT_FOUND],
    [u.me, otherOrg, home, 404, GROUP_NOT_FOUND],
    [u.me, org, randomUUID(), 404, GROUP_NOT_FOUND],
    [u.me, org, w.group(org, [u.me], { home: false }), 404, GROUP_NOT_FOUND],
    [u.me, org, w.group(org, [u.comember, u.me], { projectId: left.id }), 404, PROJECT_NOT_FOUND],
    [u.me, org, w.group(org, [u.comember, u.me], { projectId: gone.id }), 404, PROJECT_NOT_FOUND],
    [u.me, org, w.group(org, [u.comember, u.me], { projectId: project.id }), 200],
  ];
  w.sql(`DELETE FROM "ProjectMember" WHERE "projectId" = ${q(left.id)} AND "userId" = ${q(u.me.id)}`);
  w.sql(`UPDATE "Project" SET "deletedAt" = now() WHERE id = ${q(gone.id)}`);
  w.commit();
  for (const [user, orgId, group, status, answer] of cases) {
    const r = await groupsApi(server, orgId).api(user, 'GET', `/${group}/messages`);
    assert.equal(r.status, status, `${user.username} ${group}`);
    if (answer) assert.equal(r.text, JSON.stringify(answer));
  }
  // A removed member reads as a stranger to the group.
  w.sql(`DELETE FROM "ChatGroupMember" WHERE "groupId" = ${q(home)} AND "userId" = ${q(u.friend.id)}`);
  w.commit();
  const r = await g.api(u.friend, 'GET', `/${home}/messages`);
  assert.equal(r.text, JSON.stringify(GROUP_NOT_FOUND));
});

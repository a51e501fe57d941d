// Taking members out of a project: the guards that removal, banning and the project access switch
// share, the removal route, leaving, and what the removed user and the others are told.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { serverPerFile } from './lib/suite.mjs';
import { connect, settle, closeAll } from './lib/stream.mjs';
import { api, keys, sql, denied, PROJECT_NOT_FOUND } from './perm-lib.mjs';
import {
  cast, memberIds, expectStatus, q, MEMBER_NOT_FOUND, OWNER_PROTECTED, ADMIN_PROTECTED, ACCESS_PROTECTED,
  selfRemove, KICK_LABEL, ROLES_LABEL,
} from './admin-members-fixture.mjs';

const server = serverPerFile();

const REMOVE = 'projeden çıkaramazsın';
const BAN = 'yasaklayamazsın';
const ok = (extra) => ({ status: 200, ...extra });

// Each route with what it answers per target, for a caller who is the primary owner, a co-owner
// or an administrator holding the key. `gone`: the target is no longer a member afterwards.
const ROUTES = {
  remove: {
    send: (w, caller, target) => api(server, 'DELETE', `/projects/${w.project.id}/admin/members/${target.id}`, { user: caller }),
    done: (w, target) => ({ userId: target.id, projectId: w.project.id, removed: true }),
    self: selfRemove(REMOVE),
    related: [404, MEMBER_NOT_FOUND],
    unrelated: [404, MEMBER_NOT_FOUND],
    owner: [409, OWNER_PROTECTED],
    coOwner: [403, ADMIN_PROTECTED],
  },
  ban: {
    send: (w, caller, target) => api(server, 'PUT', `/projects/${w.project.id}/admin/bans/${target.id}`, { user: caller, body: {} }),
    done: (w, target) => ({ userId: target.id, projectId: w.project.id, banned: true }),
    self: selfRemove(BAN),
    related: [200, 'done'],
    unrelated: [404, MEMBER_NOT_FOUND],
    owner: [409, OWNER_PROTECTED],
    coOwner: [403, ADMIN_PROTECTED],
  },
  switchOff: {
    send: (w, caller, target) =>
      api(server, 'PATCH', `/projects/${w.project.id}/admin/access/members/${target.id}`, { user: caller, body: { visible: false } }),
    done: (w, target) => ({ projectId: w.project.id, userId: target.id, visible: false }),
    self: selfRemove(REMOVE),
    related: [200, 'done'],
    unrelated: [200, 'done'],
    owner: [409, ACCESS_PROTECTED],
    coOwner: [409, ACCESS_PROTECTED],
  },
};

for (const [route, rule] of Object.entries(ROUTES)) {
  test(`guards of ${route}: every target by every caller`, async () => {
    for (const callerName of ['owner', 'coOwner', 'admin']) {
      const w = cast(server);
      const caller = w.u[callerName];
      const primary = callerName === 'owner';
      const table = [
        ['self', caller, 409, rule.self],
        ['related non-member', w.u.related, ...rule.related],
        ['unrelated non-member', w.u.unrelated, ...rule.unrelated],
        ['primary owner', w.u.owner, ...(primary ? [409, rule.self] : rule.owner)],
        ['co-owner', w.u.coOwner2, ...(primary ? [200, 'done'] : rule.coOwner)],
        ['admin', w.u.admin2, 200, 'done'],
        ['member', w.u.member, 200, 'done'],
      ];
      const before = memberIds(server, w.project);
      const gone = [];
      for (const [label, target, status, body] of table) {
        const r = await rule.send(w, caller, target);
        const expected = body === 'done' ? rule.done(w, target) : body;
        assert.equal(r.status, status, `${route} ${callerName} -> ${label}: ${r.text}`);
        assert.equal(r.text, JSON.stringify(expected), `${route} ${callerName} -> ${label}`);
        if (status === 200) gone.push(target.id);
      }
      // exactly the members answered with 200 are gone
      assert.deepEqual(memberIds(server, w.project), before.filter((id) => !gone.includes(id)), `${route} ${callerName}`);
      // a refused ban writes no row; banning a related non-member writes one
      if (route === 'ban') {
        const banned = sql(server, `SELECT "userId" FROM "ProjectBan" WHERE "projectId" = ${q(w.project.id)} ORDER BY "userId"`).split('\n');
        assert.deepEqual(banned, [w.u.related.id, w.u.admin2.id, w.u.member.id, ...(primary ? [w.u.coOwner2.id] : [])].sort());
      }
    }
  });
}

test('removal: the key comes first, then the guards, then membership; the self test reads nothing', async () => {
  const w = cast(server, (b, w) => {
    // the co-owner becomes the primary owner; `related` joins with member.kick only
    b.sql(`UPDATE "Project" SET "ownerId" = ${q(w.u.coOwner.id)} WHERE id = ${q(w.project.id)}`);
    b.member(w.project, w.u.related, { allow: ['member.kick'] });
  });
  const path = (target) => `/projects/${w.project.id}/admin/members/${target}`;
  // without member.kick the 403 comes before any guard
  const refused = await api(server, 'DELETE', path(w.u.coOwner.id), { user: w.u.member });
  assert.deepEqual([refused.status, refused.json], [403, denied(KICK_LABEL)]);
  // the primary owner naming himself is SELF_REMOVE, not OWNER_PROTECTED
  const self = await api(server, 'DELETE', path(w.u.coOwner.id), { user: w.u.coOwner });
  assert.deepEqual([self.status, self.json], [409, selfRemove(REMOVE)]);
  const nobody = await api(server, 'DELETE', path('no-such-user'), { user: w.u.coOwner });
  assert.deepEqual([nobody.status, nobody.json], [404, MEMBER_NOT_FOUND]);
  // the project switch asks member.roles, not member.kick
  const switchRefused = await api(server, 'PATCH', `/projects/${w.project.id}/admin/access/members/${w.u.member.id}`,
    { user: w.u.related, body: { visible: false } });
  assert.deepEqual([switchRefused.status, switchRefused.json], [403, denied(ROLES_LABEL)]);
});

test('removal under the organization prefix acts on the oldest project that grants the key', async () => {
  let older;
  const w = cast(server, (b, w) => {
    older = b.project(w.org, w.u.owner, { createdAt: '2020-01-01' });
    b.member(older, w.u.admin2);
    b.member(older, w.u.member);
  });
  const r = await api(server, 'DELETE', `/organizations/${w.org}/admin/members/${w.u.member.id}`, { user: w.u.admin2 });
  assert.equal(r.status, 200, r.text);
  assert.deepEqual(r.json, { userId: w.u.member.id, projectId: w.project.id, removed: true });
  assert.ok(memberIds(server, older).includes(w.u.member.id));
  // the header names the older project, where he lacks the key: 403 with "context"
  const named = await api(server, 'DELETE', `/organizations/${w.org}/admin/members/${w.u.member.id}`,
    { user: w.u.admin2, headers: { 'x-kovra-project': older.id } });
  assert.deepEqual([named.status, named.json], [403, denied(KICK_LABEL)]);
  // the query beats the header
  const query = await api(server, 'DELETE', `/organizations/${w.org}/admin/members/${w.u.member.id}?projectId=${older.id}`,
    { user: w.u.owner, headers: { 'x-kovra-project': w.project.id } });
  assert.deepEqual(query.json, { userId: w.u.member.id, projectId: older.id, removed: true });
});

test('removal events: the user leaves his two groups and a group call, the others are told, his organization row stays', async () => {
  let both, alone, home, other;
  const w = cast(server, (b, w) => {
    const { owner, member, admin } = w.u;
    both = b.group(w.org, [owner, member, admin], { projectId: w.project.id, name: 'Üçlü' });
    alone = b.group(w.org, [member], { projectId: w.project.id, name: 'Yalnız' });
    home = b.group(w.org, [owner, member]);
    const sibling = b.project(w.org, owner);
    b.member(sibling, member);
    other = b.group(w.org, [owner, member], { projectId: sibling.id });
  });
  const { owner, member, admin } = w.u;
  const [co, cm, ca] = [await connect(server, owner), await connect(server, member), await connect(server, admin)];
  try {
    // the owner calls the group without ringing and the member joins him
    const started = await co.ack('call:start', { organizationId: w.org, kind: 'group', groupId: both, ring: false });
    assert.equal(started.ok, true, JSON.stringify(started));
    assert.equal((await cm.ack('call:start', { organizationId: w.org, kind: 'group', groupId: both })).ok, true);
    await settle(co, cm, ca);
    for (const c of [co, cm, ca]) c.clear();

    await expectStatus(server, 200, 'DELETE', `/projects/${w.project.id}/admin/members/${member.id}`, { user: admin });
    await cm.wait('project:permissions');
    await ca.wait('project:members');
    await settle(co, cm, ca);

    const groupEvents = cm.names().filter((n) => n.startsWith('group:'));
    assert.deepEqual(groupEvents, ['group:left', 'group:left']);
    assert.deepEqual(cm.of('group:left').map((p) => p.groupId).sort(), [both, alone].sort());
    assert.deepEqual(cm.of('call:ended'), [{ callId: started.call.id, reason: 'left' }]);
    assert.ok(cm.names().indexOf('call:ended') < cm.names().indexOf('group:left'));
    assert.deepEqual(cm.names().filter((n) => n.startsWith('project:')), ['project:removed', 'project:permissions']);
    assert.equal(JSON.stringify(cm.of('project:removed')[0]), JSON.stringify({ organizationId: w.org, projectId: w.project.id, banned: false }));
    assert.equal(JSON.stringify(cm.of('project:permissions')[0]), JSON.stringify({ organizationId: w.org, projectId: w.project.id, visible: false }));

    // the rest of the shared group get it shortened; nobody hears of the emptied group
    for (const c of [co, ca]) {
      const [updated] = c.of('group:updated');
      assert.equal(c.of('group:updated').length, 1);
      assert.deepEqual(keys(updated.group), ['id', 'name', 'channelId', 'projectId', 'createdById', 'updatedAt', 'members', 'lastReadAt', 'unread', 'lastMessage']);
      assert.equal(updated.group.id, both);
      assert.deepEqual(updated.group.members.map((m) => m.id).sort(), [owner.id, admin.id].sort());
      assert.deepEqual(keys(updated.group.members[0]), ['id', 'username', 'displayName', 'status', 'avatarUrl']);
      assert.deepEqual([updated.group.lastReadAt, updated.group.unread, updated.group.lastMessage], [null, 0, null]);
      const removed = { organizationId: w.org, projectId: w.project.id, userId: member.id, banned: false };
      assert.deepEqual(c.names().filter((n) => /member|members/.test(n)),
        ['project:member:removed', 'organization:member:removed', 'project:members']);
      assert.equal(JSON.stringify(c.of('project:member:removed')[0]), JSON.stringify(removed));
      assert.equal(JSON.stringify(c.of('organization:member:removed')[0]), JSON.stringify(removed));
      assert.equal(JSON.stringify(c.of('project:members')[0]), JSON.stringify({ projectId: w.project.id }));
    }
    assert.equal(sql(server, `SELECT count(*) FROM "ChatGroupMember" WHERE "userId" = ${q(member.id)} AND "groupId" IN (${[home, other].map(q)})`), '2');
    assert.equal(sql(server, `SELECT count(*) FROM "ChatGroup" WHERE id = ${q(alone)}`), '1');
    assert.equal(sql(server, `SELECT count(*) FROM "OrganizationMember" WHERE "organizationId" = ${q(w.org)} AND "userId" = ${q(member.id)}`), '1');
  } finally {
    closeAll(co, cm, ca);
  }
});

test('leave: the primary owner may not, a co-owner may and loses his roles and groups, both paths answer 201', async () => {
  const w = cast(server, (b, w) => {
    const group = randomUUID();
    b.sql(`INSERT INTO "RoleMember" ("roleId", "userId") VALUES (${q(w.project.founder)}, ${q(w.u.coOwner.id)});
           INSERT INTO "UserGroup" (id, "organizationId", "projectId", handle, name, "createdById", "createdAt", "updatedAt")
             VALUES (${q(group)}, ${q(w.org)}, ${q(w.project.id)}, 'qa', 'QA', ${q(w.u.owner.id)}, now(), now());
           INSERT INTO "UserGroupMember" ("groupId", "userId") VALUES (${q(group)}, ${q(w.u.coOwner.id)})`);
  });
  const { owner, coOwner, member } = w.u;
  const refused = await api(server, 'POST', `/projects/${w.project.id}/leave`, { user: owner });
  assert.deepEqual([refused.status, refused.json],
    [409, { code: 'OWNER_CANNOT_LEAVE', message: 'Projenin sahibi ayrılamaz; önce sahipliği devret.' }]);

  const left = await api(server, 'POST', `/projects/${w.project.id}/leave`, { user: coOwner });
  assert.equal(left.status, 201);
  assert.equal(left.text, JSON.stringify({ projectId: w.project.id, left: true }));
  assert.equal(sql(server, `SELECT (SELECT count(*) FROM "RoleMember" WHERE "userId" = ${q(coOwner.id)} AND "roleId" = ${q(w.project.founder)})
                              + (SELECT count(*) FROM "UserGroupMember" WHERE "userId" = ${q(coOwner.id)})`), '0');
  assert.ok(!memberIds(server, w.project).includes(coOwner.id));

  const viaOrg = await api(server, 'POST', `/organizations/${w.org}/projects/${w.project.id}/leave`, { user: member });
  assert.equal(viaOrg.text, JSON.stringify({ projectId: w.project.id, left: true }));
  // once out, the project is not found; another organization in the path is not found either
  const again = await api(server, 'POST', `/projects/${w.project.id}/leave`, { user: member });
  assert.deepEqual([again.status, again.json], [404, PROJECT_NOT_FOUND]);
  const wrongOrg = await api(server, 'POST', `/organizations/${randomUUID()}/projects/${w.project.id}/leave`, { user: w.u.admin });
  assert.deepEqual([wrongOrg.status, wrongOrg.json], [404, PROJECT_NOT_FOUND]);
});

test('ban and switch-off events: "banned" true from the ban only; the switch sends its own two after the removal', async () => {
  const w = cast(server);
  const { owner, member, admin2 } = w.u;
  const [co, cm, cb] = [await connect(server, owner), await connect(server, member), await connect(server, admin2)];
  try {
    await expectStatus(server, 200, 'PUT', `/projects/${w.project.id}/admin/bans/${member.id}`, { user: owner, body: { reason: 'spam' } });
    await cm.wait('project:permissions');
    await co.wait('project:members');
    assert.deepEqual(cm.of('project:removed'), [{ organizationId: w.org, projectId: w.project.id, banned: true }]);
    assert.equal(co.of('project:member:removed')[0].banned, true);
    assert.equal(co.of('organization:member:removed')[0].banned, true);
    await settle(co, cb);
    cb.clear();

    await expectStatus(server, 200, 'PATCH', `/projects/${w.project.id}/admin/access/members/${admin2.id}`, { user: owner, body: { visible: false } });
    await cb.wait('project:permissions', 2);
    await co.wait('project:members', 3);
    await settle(co, cb);
    assert.deepEqual(cb.names().filter((n) => n.startsWith('project:')), ['project:removed', 'project:permissions', 'project:permissions']);
    assert.equal(cb.of('project:removed')[0].banned, false);
    assert.deepEqual(co.names().slice(-4), ['project:member:removed', 'organization:member:removed', 'project:members', 'project:members']);
  } finally {
    closeAll(co, cm, cb);
  }
});

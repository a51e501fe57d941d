// Handing a project to another member, and a member's personal permission overrides.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import { connect, settle, closeAll } from './lib/stream.mjs';
import { api, keys, sql, denied, ALL_PERMISSIONS, DEFAULT_EVERYONE } from './perm-lib.mjs';
import { cast, q, err, MEMBER_NOT_FOUND, ROLES_LABEL } from './admin-members-fixture.mjs';

const server = serverPerFile();

const names = (client) => client.names().filter((n) => !n.startsWith('presence:'));

const OWNER_ONLY = err('OWNER_ONLY', 'Sahipliği yalnızca projenin sahibi devredebilir.');
const SELF_OWNER = err('SELF_OWNER', 'Sahiplik zaten sende.');
const transfer = (w, caller, target, prefix = `/projects/${w.project.id}`, headers) =>
  api(server, 'POST', `${prefix}/admin/members/${target.id ?? target}/transfer-owner`, { user: caller, headers });

// Who holds the project: its "ownerId", the two people's roles and who holds the founder role.
const holding = (w, a, b) =>
  sql(server, `SELECT p."ownerId", (SELECT string_agg(m."userId" || ':' || m.role::text, ',' ORDER BY m."userId" = ${q(a.id)} DESC)
                                    FROM "ProjectMember" m WHERE m."projectId" = p.id AND m."userId" IN (${q(a.id)}, ${q(b.id)})),
                      (SELECT count(*) FROM "RoleMember" r WHERE r."roleId" = ${q(w.project.founder)} AND r."userId" = ${q(a.id)}),
                      (SELECT count(*) FROM "RoleMember" r WHERE r."roleId" = ${q(w.project.founder)} AND r."userId" = ${q(b.id)})
               FROM "Project" p WHERE p.id = ${q(w.project.id)}`);

test('transfer: only the primary owner, never to himself, only to a member; the owner test comes first', async () => {
  const w = cast(server);
  const { owner, coOwner, member, unrelated } = w.u;
  const cases = [
    ['co-owner asks', coOwner, member, 403, OWNER_ONLY],
    ['member names himself', member, member, 403, OWNER_ONLY],
    ['outsider id as target of a member', member, 'nobody', 403, OWNER_ONLY],
    ['owner names himself', owner, owner, 409, SELF_OWNER],
    ['non-member target', owner, unrelated, 404, MEMBER_NOT_FOUND],
    ['unknown id', owner, 'nobody', 404, MEMBER_NOT_FOUND],
  ];
  for (const [label, caller, target, status, body] of cases) {
    const r = await transfer(w, caller, target);
    assert.deepEqual([r.status, r.json], [status, body], label);
  }
  assert.equal(sql(server, `SELECT "ownerId" FROM "Project" WHERE id = ${q(w.project.id)}`), owner.id);
});

test('transfer to an administrator: roles and founder role move, two "permissions:changed" then "project:members"', async () => {
  const w = cast(server);
  const { owner, admin, member } = w.u;
  const clients = [await connect(server, owner), await connect(server, admin), await connect(server, member)];
  const [co, ca, cm] = clients;
  try {
    const r = await transfer(w, owner, admin);
    assert.equal(r.status, 201);
    assert.equal(r.text, JSON.stringify({ owner: admin.id, projectId: w.project.id }));
    assert.equal(holding(w, admin, owner), `${admin.id}|${admin.id}:OWNER,${owner.id}:MEMBER|1|0`);
    // personal lists stay as they were
    assert.equal(sql(server, `SELECT permissions FROM "ProjectMember" WHERE "userId" = ${q(admin.id)} AND "projectId" = ${q(w.project.id)}`),
      '{admin.panel,member.kick,member.roles}');

    await cm.wait('project:members');
    await settle(...clients);
    const payload = (permissions) => JSON.stringify({ organizationId: w.org, projectId: w.project.id, permissions });
    assert.deepEqual(names(ca), ['permissions:changed', 'project:members']);
    assert.equal(JSON.stringify(ca.of('permissions:changed')[0]), payload(ALL_PERMISSIONS));
    assert.deepEqual(names(co), ['permissions:changed', 'project:members']);
    assert.equal(JSON.stringify(co.of('permissions:changed')[0]), payload(DEFAULT_EVERYONE));
    assert.deepEqual(names(cm), ['project:members']);
    assert.deepEqual(cm.of('project:members'), [{ projectId: w.project.id }]);
    // the old owner is now a plain member whom the new owner may remove
    const removed = await api(server, 'DELETE', `/projects/${w.project.id}/admin/members/${owner.id}`, { user: admin });
    assert.equal(removed.status, 200, removed.text);
  } finally {
    closeAll(...clients);
  }
});

test('transfer: without a founder role nothing changes in the role rows; a target who holds it keeps it once', async () => {
  const w = cast(server, (b, w) => {
    b.sql(`INSERT INTO "RoleMember" ("roleId", "userId") VALUES (${q(w.project.founder)}, ${q(w.u.member.id)})`);
  });
  const { owner, member, admin } = w.u;
  assert.equal((await transfer(w, owner, member)).status, 201);
  assert.equal(holding(w, member, owner), `${member.id}|${member.id}:OWNER,${owner.id}:MEMBER|1|0`);

  sql(server, `UPDATE "Role" SET founder = false WHERE id = ${q(w.project.founder)}`);
  const rows = () => sql(server, `SELECT count(*) FROM "RoleMember" r JOIN "Role" x ON x.id = r."roleId" WHERE x."projectId" = ${q(w.project.id)}`);
  const before = rows();
  assert.equal((await transfer(w, member, admin)).status, 201);
  assert.equal(rows(), before);
  assert.equal(holding(w, admin, member), `${admin.id}|${admin.id}:OWNER,${member.id}:MEMBER|0|1`);
});

test('transfer under the organization prefix stays on the oldest project; naming the project makes it work', async () => {
  let newer;
  const w = cast(server, (b, w) => {
    // the owner's project is the newer one for the member, who owns it
    b.sql(`UPDATE "Project" SET "createdAt" = '2020-01-01' WHERE id = ${q(w.project.id)}`);
    newer = b.project(w.org, w.u.member);
    b.member(newer, w.u.admin);
  });
  const { member, admin } = w.u;
  const org = `/organizations/${w.org}`;
  const refused = await transfer(w, member, admin, org);
  assert.deepEqual([refused.status, refused.json], [403, OWNER_ONLY]);
  const byHeader = await transfer(w, member, admin, org, { 'x-kovra-project': newer.id });
  assert.equal(byHeader.text, JSON.stringify({ owner: admin.id, projectId: newer.id }));
  const byQuery = await api(server, 'POST', `${org}/admin/members/${member.id}/transfer-owner?projectId=${newer.id}`, { user: admin });
  assert.equal(byQuery.text, JSON.stringify({ owner: member.id, projectId: newer.id }));
  const byPath = await transfer(w, member, admin, `${org}/projects/${newer.id}`);
  assert.equal(byPath.status, 201);
});

test('overrides: lists cleaned, deny loses to allow, an empty body clears; answer and event agree', async () => {
  const w = cast(server);
  const { admin, member } = w.u;
  const path = `/projects/${w.project.id}/admin/members/${member.id}/permissions`;
  const cm = await connect(server, member);
  try {
    const cases = [
      [{ allow: ['message.send', 'bogus', 5, 'message.send'] }, ['message.send'], []],
      [{ allow: ['voice.video'], deny: ['voice.video', 'screen.share'] }, ['voice.video'], ['screen.share']],
      [{ allow: 'message.send', deny: ['channel.view', 'Channel.View'] }, [], ['channel.view']],
      [{}, [], []],
    ];
    for (const [body, allow, deny] of cases) {
      const r = await api(server, 'PATCH', path, { user: admin, body });
      assert.equal(r.status, 200, r.text);
      assert.deepEqual(keys(r.json), ['userId', 'projectId', 'allow', 'deny', 'effective']);
      assert.deepEqual([r.json.userId, r.json.projectId, r.json.allow, r.json.deny], [member.id, w.project.id, allow, deny], JSON.stringify(body));
      const expected = [...DEFAULT_EVERYONE.filter((k) => !deny.includes(k)), ...allow.filter((k) => !DEFAULT_EVERYONE.includes(k))];
      assert.deepEqual(r.json.effective, expected, JSON.stringify(body));
      const stored = sql(server, `SELECT permissions, "deniedPermissions" FROM "ProjectMember" WHERE "userId" = ${q(member.id)} AND "projectId" = ${q(w.project.id)}`);
      assert.equal(stored, `{${allow.join(',')}}|{${deny.join(',')}}`);
      const [event] = (await cm.wait('permissions:changed')).slice(-1);
      assert.equal(JSON.stringify(event), JSON.stringify({ organizationId: w.org, projectId: w.project.id, permissions: r.json.effective }));
      cm.clear();
    }
    const raw = await api(server, 'PATCH', path, { user: admin, raw: '' });
    assert.deepEqual(raw.json.allow, []);
  } finally {
    cm.close();
  }
});

test('overrides: bad body 400 before 403, then the target: owners protected, non-members not found, oneself allowed', async () => {
  let sibling;
  const w = cast(server, (b, w) => {
    sibling = b.project(w.org, w.u.owner);
    b.member(sibling, w.u.related);
  });
  const { owner, coOwner, admin, member, related } = w.u;
  const path = (target) => `/projects/${w.project.id}/admin/members/${target.id}/permissions`;
  const broken = await api(server, 'PATCH', path(owner), { user: member, raw: '{"allow":', headers: { 'content-type': 'application/json' } });
  assert.equal(broken.status, 400);
  const cases = [
    [member, owner, 403, denied(ROLES_LABEL)],
    [admin, owner, 409, err('OWNER_PROTECTED', 'Proje sahibinin yetkileri kısıtlanamaz.')],
    [owner, coOwner, 409, err('OWNER_PROTECTED', 'Proje sahibinin yetkileri kısıtlanamaz.')],
    [admin, related, 404, MEMBER_NOT_FOUND],
  ];
  for (const [caller, target, status, body] of cases) {
    const r = await api(server, 'PATCH', path(target), { user: caller, body: {} });
    assert.deepEqual([r.status, r.json], [status, body], `${caller.id} -> ${target.id}`);
  }
  // a holder of member.roles may edit his own lists, even take the key away from himself
  const self = await api(server, 'PATCH', path(admin), { user: admin, body: { allow: ['admin.panel'], deny: ['member.roles'] } });
  assert.equal(self.status, 200);
  assert.ok(!self.json.effective.includes('member.roles'));
  assert.equal((await api(server, 'PATCH', path(admin), { user: admin, body: {} })).status, 403);
});

// The project and channel access switches of the access panel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import { holdRows, lockWaiters } from './lib/locks.mjs';
import { connect, settle, closeAll } from './lib/stream.mjs';
import { api, sql, denied, validation, PROJECT_NOT_FOUND } from './perm-lib.mjs';
import { cast, memberIds, q, err, MEMBER_NOT_FOUND, ROLES_LABEL } from './admin-members-fixture.mjs';

const server = serverPerFile();

const CHANNEL_NOT_FOUND = err('CHANNEL_NOT_FOUND', 'Kanal bulunamadı.');
const CHANNEL_PROTECTED = err('ACCESS_PROTECTED', 'Proje sahibinin kanal erişimi kapatılamaz.');
const BAD_FLAGS = [undefined, { visible: null }, { visible: 'false' }, { visible: 'true' }, { visible: 1 }, []];

const projectSwitch = (w, caller, target, body, prefix = `/projects/${w.project.id}/admin/access`) =>
  api(server, 'PATCH', `${prefix}/members/${target.id}`, { user: caller, body });
const channelSwitch = (caller, path, body) => api(server, 'PATCH', path, { user: caller, body });
const overrideRow = (channel, user) =>
  sql(server, `SELECT id, allow, deny FROM "ChannelPermission" WHERE "channelId" = ${q(channel)} AND "targetType" = 'USER' AND "targetId" = ${q(user.id)}`);

test('both switches read "visible" as a JSON boolean before any permission or lookup', async () => {
  const w = cast(server);
  const paths = [
    `/projects/${w.project.id}/admin/access/members/${w.u.admin.id}`,
    `/projects/${w.project.id}/admin/access/channels/nowhere/members/${w.u.admin.id}`,
    `/organizations/${w.org}/admin/access/channels/nowhere/members/${w.u.admin.id}`,
  ];
  for (const path of paths) {
    for (const body of BAD_FLAGS) {
      const r = await api(server, 'PATCH', path, { user: w.u.member, body });
      assert.deepEqual([r.status, r.json], [400, validation('visible')], `${path} ${JSON.stringify(body)}`);
    }
  }
});

test('project switch on: strangers not found, the related join project and organization, members stay as they are', async () => {
  const w = cast(server, (b, w) => {
    b.sql(`INSERT INTO "ProjectBan" ("projectId", "userId", "createdAt") VALUES (${q(w.project.id)}, ${q(w.u.related.id)}, now())`);
  });
  const { admin, related, unrelated, member } = w.u;
  const [ca, cr, cm] = [await connect(server, admin), await connect(server, related), await connect(server, member)];
  try {
    const stranger = await projectSwitch(w, admin, unrelated, { visible: true });
    assert.deepEqual([stranger.status, stranger.json], [404, MEMBER_NOT_FOUND]);
    const banned = await projectSwitch(w, admin, related, { visible: true });
    assert.deepEqual([banned.status, banned.json.code], [403, 'PROJECT_BANNED']);
    assert.ok(!memberIds(server, w.project).includes(related.id));
    sql(server, `DELETE FROM "ProjectBan" WHERE "userId" = ${q(related.id)}`);

    const joined = await projectSwitch(w, admin, related, { visible: true }, `/organizations/${w.org}/admin/access/projects/${w.project.id}`);
    assert.equal(joined.status, 200, joined.text);
    assert.equal(joined.text, JSON.stringify({ projectId: w.project.id, userId: related.id, visible: true }));
    assert.ok(memberIds(server, w.project).includes(related.id));
    assert.equal(sql(server, `SELECT role FROM "OrganizationMember" WHERE "organizationId" = ${q(w.org)} AND "userId" = ${q(related.id)}`), 'MEMBER');
    const [permissions] = await cr.wait('project:permissions');
    assert.equal(JSON.stringify(permissions), JSON.stringify({ organizationId: w.org, projectId: w.project.id, visible: true }));
    await cm.wait('project:members');

    // an existing member: nothing written, the route's two events all the same
    await settle(ca, cr, cm);
    for (const c of [ca, cr, cm]) c.clear();
    const before = sql(server, `SELECT role, permissions, "joinedAt" FROM "ProjectMember" WHERE "userId" = ${q(member.id)} AND "projectId" = ${q(w.project.id)}`);
    const again = await projectSwitch(w, admin, member, { visible: true });
    assert.equal(again.status, 200);
    assert.equal(sql(server, `SELECT role, permissions, "joinedAt" FROM "ProjectMember" WHERE "userId" = ${q(member.id)} AND "projectId" = ${q(w.project.id)}`), before);
    await cm.wait('project:permissions');
    await ca.wait('project:members');
    await settle(ca, cm);
    assert.deepEqual(cm.names().filter((n) => n.startsWith('project:')), ['project:permissions', 'project:members']);

    // switching off a non-member removes nothing and still tells him and the members
    cm.clear();
    const off = await projectSwitch(w, admin, unrelated, { visible: false });
    assert.equal(off.text, JSON.stringify({ projectId: w.project.id, userId: unrelated.id, visible: false }));
    await cm.wait('project:members');
    // a project of another organization in the organization-form path is not found
    const wrong = await projectSwitch(w, admin, member, { visible: true }, `/organizations/${related.id}/admin/access/projects/${w.project.id}`);
    assert.deepEqual([wrong.status, wrong.json], [404, PROJECT_NOT_FOUND]);
  } finally {
    closeAll(ca, cr, cm);
  }
});

test('channel switch: its row kept by id, only channel.view moved, the target told', async () => {
  const w = cast(server, (b, w) => {
    b.sql(`INSERT INTO "ChannelPermission" (id, "channelId", "targetType", "targetId", allow, deny, "updatedAt")
           VALUES ('mixed', ${q(w.project.channels[1])}, 'USER', ${q(w.u.member.id)},
                   ARRAY['message.send', 'channel.view'], ARRAY['channel.view', 'voice.speak'], now())`);
  });
  const { admin, member } = w.u;
  const base = (channel) => `/projects/${w.project.id}/admin/access/channels/${channel}/members/${member.id}`;
  const cm = await connect(server, member);
  try {
    const off = await channelSwitch(admin, base(w.project.channels[0]), { visible: false });
    assert.equal(off.status, 200, off.text);
    assert.equal(off.text, JSON.stringify({ channelId: w.project.channels[0], userId: member.id, visible: false }));
    const [id] = overrideRow(w.project.channels[0], member).split('|');
    assert.equal(overrideRow(w.project.channels[0], member), `${id}|{}|{channel.view}`);
    const [event] = await cm.wait('channel:permissions');
    assert.equal(JSON.stringify(event),
      JSON.stringify({ organizationId: w.org, projectId: w.project.id, channelId: w.project.channels[0], visible: false }));

    const on = await channelSwitch(admin, `/organizations/${w.org}/admin/access/channels/${w.project.channels[0]}/members/${member.id}`, { visible: true });
    assert.equal(on.status, 200);
    assert.equal(overrideRow(w.project.channels[0], member), `${id}|{channel.view}|{}`);

    await channelSwitch(admin, base(w.project.channels[1]), { visible: false });
    assert.equal(overrideRow(w.project.channels[1], member), 'mixed|{message.send}|{voice.speak,channel.view}');
  } finally {
    cm.close();
  }
});

test('channel switch refusals in their order, none of them writing', async () => {
  let other, deleted, gone;
  const w = cast(server, (b, w) => {
    other = b.project(w.org, w.u.owner);
    deleted = b.project(w.org, w.u.owner);
    gone = b.project(w.org, w.u.owner);
    b.sql(`UPDATE "ProjectChannel" SET "deletedAt" = now() WHERE id = ${q(deleted.channels[0])};
           UPDATE "Project" SET "deletedAt" = now() WHERE id = ${q(gone.id)}`);
  });
  const { owner, coOwner, admin, member, related } = w.u;
  const channel = w.project.channels[0];
  const path = (target, { c = channel, prefix = `/projects/${w.project.id}` } = {}) =>
    `${prefix}/admin/access/channels/${c}/members/${target.id}`;
  const cases = [
    ['channel of another project', admin, path(member, { c: other.channels[0] }), 404, CHANNEL_NOT_FOUND],
    ['deleted channel', owner, path(member, { c: deleted.channels[0], prefix: `/projects/${deleted.id}` }), 404, CHANNEL_NOT_FOUND],
    ['channel of a deleted project', owner, path(member, { c: gone.channels[0], prefix: `/projects/${gone.id}` }), 404, CHANNEL_NOT_FOUND],
    ['another organization', admin, path(member, { prefix: `/organizations/${related.id}` }), 404, CHANNEL_NOT_FOUND],
    ['caller outside the project', related, path(member, { prefix: `/organizations/${w.org}` }), 404, CHANNEL_NOT_FOUND],
    ['caller without member.roles', member, path(admin), 403, denied(ROLES_LABEL)],
    ['target outside the project', admin, path(related), 404, MEMBER_NOT_FOUND],
    ['primary owner', admin, path(owner), 409, CHANNEL_PROTECTED],
    ['co-owner', owner, path(coOwner), 409, CHANNEL_PROTECTED],
  ];
  for (const visible of [false, true]) {
    for (const [label, caller, p, status, body] of cases) {
      const r = await channelSwitch(caller, p, { visible });
      assert.deepEqual([r.status, r.json], [status, body], `${label} (${visible})`);
    }
  }
  const channels = [w.project, other, deleted, gone].flatMap((p) => p.channels);
  assert.equal(sql(server, `SELECT count(*) FROM "ChannelPermission" WHERE "channelId" IN (${channels.map(q)})`), '0');
});

test('channel switch: a change made to the row meanwhile by another writer is kept', async () => {
  const w = cast(server, (b, w) => {
    b.sql(`INSERT INTO "ChannelPermission" (id, "channelId", "targetType", "targetId", allow, deny, "updatedAt")
           VALUES ('row', ${q(w.project.channels[0])}, 'USER', ${q(w.u.member.id)}, ARRAY['voice.speak'], ARRAY[]::text[], now())`);
  });
  // Another writer holds the row while it adds a key, and commits once the switch waits for it.
  const writer = await holdRows(server, `UPDATE "ChannelPermission" SET allow = allow || ARRAY['message.send'] WHERE id = 'row'`);
  const switched = channelSwitch(w.u.admin, `/projects/${w.project.id}/admin/access/channels/${w.project.channels[0]}/members/${w.u.member.id}`, { visible: false });
  await lockWaiters(server, 1);
  await writer.release();
  const r = await switched;
  assert.equal(r.status, 200);
  assert.equal(overrideRow(w.project.channels[0], w.u.member), 'row|{voice.speak,message.send}|{channel.view}');
});

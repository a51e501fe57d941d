// Group and voice-channel calls: starting and joining, ringing, the group notice, pruning, the
// channel's chat group, "voice:presence" and the snapshot.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { serverPerFile } from './lib/suite.mjs';
import { team, connect, closeAll, settle, until, q } from './calls-lib.mjs';
import { overtake, AWAITED } from './lib/locks.mjs';

const server = serverPerFile();

// A chat group of the organization with these members (in this row order).
function group(w, org, members, { home = true, project = null } = {}) {
  const id = randomUUID();
  w.sql(`INSERT INTO "ChatGroup" (id, "organizationId", name, "createdById", "projectId", home, "updatedAt")
         VALUES (${q(id)}, ${q(org)}, 'Grup', ${q(members[0].id)}, ${q(project)}, ${home}, now())`);
  for (const m of members) w.sql(`INSERT INTO "ChatGroupMember" (id, "groupId", "userId") VALUES (${q(randomUUID())}, ${q(id)}, ${q(m.id)})`);
  return id;
}

test('a group call rings the members unless ring is false, a second start joins it, one notice, pruning', async () => {
  const { w, u, org, project } = team(server, ['a', 'b', 'c', 'offline'], { options: { c: { preference: 'BUSY' } } });
  u.outsider = w.user('outsider'); // of the organization, not of the project
  w.join(org, u.outsider);
  const g = group(w, org, [u.a, u.b, u.c, u.offline]);
  const quiet = group(w, org, [u.a, u.b]);
  const projectGroup = group(w, org, [u.a, u.outsider], { home: false, project: project.id });
  w.commit();
  const a = await connect(server, u.a);
  const b = await connect(server, u.b);
  const c = await connect(server, u.c);
  const outsider = await connect(server, u.outsider);
  try {
    const started = await a.ack('call:start', { organizationId: org, kind: 'group', groupId: g });
    assert.equal(started.ok, true);
    const call = started.call;
    assert.deepEqual([call.kind, call.groupId, call.caller, call.callee, call.projectId, call.channelId], ['group', g, u.a.id, null, null, null]);
    assert.deepEqual(call.participants.map((p) => p.userId), [u.a.id]);
    assert.deepEqual(call.invited, [u.b.id, u.c.id], 'the offline member is not rung');
    assert.equal((await b.wait('call:incoming'))[0].silent, false);
    assert.equal((await c.wait('call:incoming'))[0].silent, true);
    const [notice] = await b.wait('group:message');
    assert.deepEqual(Object.keys(notice), ['groupId', 'message']);
    assert.deepEqual(Object.keys(notice.message), ['id', 'content', 'kind', 'createdAt', 'editedAt', 'author']);
    assert.deepEqual([notice.groupId, notice.message.content, notice.message.kind, notice.message.editedAt],
      [g, `${u.a.displayName} bir arama başlattı.`, 'SYSTEM', null]);
    await a.wait('group:message');

    b.clear();
    const joined = await b.ack('call:start', { organizationId: org, kind: 'group', groupId: g });
    assert.equal(joined.call.id, call.id);
    assert.deepEqual(joined.call.participants.map((p) => p.userId), [u.a.id, u.b.id]);
    assert.deepEqual(joined.call.invited, [u.c.id]);
    await settle(a, b, c);
    assert.deepEqual(b.of('group:message'), [], 'one notice per call');
    assert.equal(c.of('call:incoming').length, 1, 'an invited member is not rung again');
    assert.equal(server.sql(`SELECT count(*) FROM "ChatGroupMessage" WHERE "groupId" = ${q(g)}`).trim(), '1');

    // A member who left the group is pruned by the next start.
    server.sql(`DELETE FROM "ChatGroupMember" WHERE "groupId" = ${q(g)} AND "userId" = ${q(u.c.id)}`);
    a.clear();
    const again = await a.ack('call:start', { organizationId: org, kind: 'group', groupId: g });
    assert.deepEqual(again.call.invited, []);
    assert.deepEqual((await a.wait('call:state')).at(-1).call.invited, []);
    assert.deepEqual(await c.ack('call:accept', { callId: call.id }), { ok: false }, 'no longer a member');

    // ring: false rings nobody; ring: 0 still rings.
    const silent = await a.ack('call:start', { organizationId: org, kind: 'group', groupId: quiet, ring: false });
    assert.deepEqual(silent.call.invited, []);
    assert.deepEqual((await a.wait('call:ended')).at(-1), { callId: call.id, reason: 'switched' }, 'left the other call');
    assert.deepEqual(await a.ack('call:leave', { callId: silent.call.id }), { ok: true });
    const rung = await a.ack('call:start', { organizationId: org, kind: 'group', groupId: quiet, ring: 0 });
    assert.deepEqual(rung.call.invited, [u.b.id]);
    // A member neither rung nor in the call joins by accepting.
    assert.deepEqual(await a.ack('call:leave', { callId: rung.call.id }), { ok: true });

    // Groups of another organization, non-members and project groups without project membership.
    for (const [client, payload] of [[outsider, { groupId: g }], [a, { groupId: randomUUID() }], [a, { groupId: '' }], [outsider, { groupId: projectGroup }]]) {
      assert.deepEqual(await client.ack('call:start', { organizationId: org, kind: 'group', ...payload }), { ok: false });
    }
    const pg = await a.ack('call:start', { organizationId: org, kind: 'group', groupId: projectGroup });
    assert.equal(pg.ok, true, 'the project member may start it');
  } finally {
    closeAll(a, b, c, outsider);
  }
});

test('a channel call: voice.connect, call.start only to ring, viewers rung, its chat group, voice:presence and the snapshot', async () => {
  const { u, org, project } = team(server, ['a', 'b', 'd', 'blind', 'mute', 'late'], {
    deny: { blind: ['channel.view'], mute: ['voice.connect'], b: ['call.start'] },
  });
  const channel = project.channel;
  const a = await connect(server, u.a);
  const b = await connect(server, u.b);
  const d = await connect(server, u.d);
  const blind = await connect(server, u.blind);
  const mute = await connect(server, u.mute);
  try {
    assert.deepEqual(await mute.ack('call:start', { organizationId: org, kind: 'channel', channelId: channel }), { ok: false, code: 'PERMISSION_DENIED' });
    assert.deepEqual(await b.ack('call:start', { organizationId: org, kind: 'channel', channelId: channel, ring: true }), { ok: false, code: 'PERMISSION_DENIED' });
    assert.deepEqual(await a.ack('call:start', { organizationId: org, kind: 'channel', channelId: randomUUID() }), { ok: false });

    // Without ring: no call.start needed, nobody invited, no chat group.
    const started = await b.ack('call:start', { organizationId: org, kind: 'channel', channelId: channel });
    assert.equal(started.ok, true);
    const call = started.call;
    assert.deepEqual([call.kind, call.channelId, call.caller, call.groupId], ['channel', channel, null, null]);
    assert.deepEqual(call.invited, []);
    const [presence] = await d.wait('voice:presence');
    assert.deepEqual(Object.keys(presence), ['channelId', 'callId', 'participants']);
    assert.deepEqual([presence.channelId, presence.callId, presence.participants.map((p) => p.userId)], [channel, call.id, [u.b.id]]);
    await settle(blind);
    assert.deepEqual(blind.of('voice:presence'), [], 'only viewers see the channel');
    assert.equal(server.sql(`SELECT count(*) FROM "ChatGroup" WHERE "channelId" = ${q(channel)}`).trim(), '0');

    // With ring: the viewers not yet in the call are rung, the call group is created.
    const ringing = await a.ack('call:start', { organizationId: org, kind: 'channel', channelId: channel, ring: true });
    assert.equal(ringing.call.id, call.id);
    assert.deepEqual(ringing.call.participants.map((p) => p.userId), [u.b.id, u.a.id]);
    assert.deepEqual(new Set(ringing.call.invited), new Set([u.d.id, u.mute.id]));
    await d.wait('call:incoming');
    await settle(blind);
    assert.deepEqual(blind.of('call:incoming'), []);
    const [created] = await d.wait('group:created');
    assert.deepEqual(Object.keys(created.group), ['id', 'name', 'channelId', 'projectId', 'createdById', 'updatedAt', 'members', 'lastReadAt', 'unread', 'lastMessage']);
    assert.deepEqual([created.group.channelId, created.group.projectId, created.group.createdById], [channel, project.id, u.a.id]);
    const viewers = [u.a, u.b, u.d, u.mute, u.late].map((x) => x.id).sort();
    assert.deepEqual(created.group.members.map((m) => m.id).sort(), viewers);
    assert.deepEqual(Object.keys(created.group.members[0]), ['id', 'username', 'displayName', 'status']);

    // d joins by accepting; a second rung start updates the group.
    const accepted = await d.ack('call:accept', { callId: call.id });
    assert.equal(accepted.ok, true);
    d.clear();
    const rerung = await d.ack('call:start', { organizationId: org, kind: 'channel', channelId: channel, ring: 1 });
    assert.equal(rerung.ok, true);
    const [updated] = await d.wait('group:updated');
    assert.equal(updated.group.id, created.group.id);
    assert.equal(server.sql(`SELECT count(*) FROM "ChatGroup" WHERE "channelId" = ${q(channel)}`).trim(), '1');

    // The snapshot of a subscriber lists the running call; not for one who may not view it.
    const late = await connect(server, u.late);
    assert.deepEqual(await late.ack('subscribe', { organizationId: org }), { ok: true });
    const snap = late.of('voice:presence');
    assert.equal(snap.length, 1);
    assert.deepEqual(snap[0].participants.map((p) => p.userId), [u.b.id, u.a.id, u.d.id]);
    assert.deepEqual(await blind.ack('subscribe', { organizationId: org }), { ok: true });
    assert.deepEqual(blind.of('voice:presence'), []);

    // Everybody leaves: the viewers see the channel empty.
    for (const c of [a, b, d]) assert.deepEqual(await c.ack('call:leave', { callId: call.id }), { ok: true });
    await until(() => late.of('voice:presence').some((p) => p.participants.length === 0), 30000, 'an empty voice:presence');
    const empty = late.of('voice:presence').find((p) => p.participants.length === 0);
    assert.equal(empty.callId, call.id);
    assert.deepEqual((await mute.wait('call:ended'))[0], { callId: call.id, reason: 'ended' }, 'the invitee hears the end');
    late.close();
  } finally {
    closeAll(a, b, d, blind, mute);
  }
});

test('two rings at once in one voice channel make one chat group, told to every viewer once', async () => {
  const { u, org, project } = team(server, ['r1', 'r2', 'r3']);
  const channel = project.channel;
  const clients = [await connect(server, u.r1), await connect(server, u.r2), await connect(server, u.r3)];
  // The first ring's insert of the group is held up until the second ring waits for it, so that
  // the second looks for the group while the first is still making it.
  try {
    const [one, two] = await overtake(server, { table: 'ChatGroup', event: 'INSERT', when: `NEW."channelId" = ${q(channel)}`, release: AWAITED },
      ...clients.slice(0, 2).map((c) => () => c.ack('call:start', { organizationId: org, kind: 'channel', channelId: channel, ring: true })));
    assert.equal(one.ok, true);
    assert.equal(two.ok, true);
    assert.equal(one.call.id, two.call.id);
    const groups = server.sql(`SELECT id FROM "ChatGroup" WHERE "channelId" = ${q(channel)}`).trim().split('\n');
    assert.equal(groups.length, 1, 'one chat group for the channel');
    const members = server.sql(`SELECT "userId" FROM "ChatGroupMember" WHERE "groupId" = ${q(groups[0])} ORDER BY 1`).trim();
    assert.equal(members, [u.r1, u.r2, u.r3].map((x) => x.id).sort().join('\n'));
    for (const c of clients) {
      // The two rings' notices come from two requests, in either order.
      await until(() => c.of('group:created').length > 0 && c.of('group:updated').length > 0, 30000,
        'the first ring\'s group:created and the second ring\'s group:updated');
      assert.deepEqual(c.of('group:created').map((e) => e.group.id), groups, 'created once');
      assert.deepEqual(c.of('group:updated').map((e) => e.group.id), groups);
    }
  } finally {
    closeAll(...clients);
  }
});

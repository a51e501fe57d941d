// Organization rooms and the presence snapshot, the audiences of route emits, and the typing relay.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { request } from './lib/harness.mjs';
import { serverPerFile } from './lib/suite.mjs';
import { world, connect, connectAll, closeAll, settle, q } from './realtime-lib.mjs';

const server = serverPerFile();

test('subscribe checks the membership, joins the room and sends the snapshot to that socket', async () => {
  const w = world(server);
  const u = w.users(['user', 'peer', 'friend', 'quiet', 'hidden', 'sameOrg', 'outsider'], { hidden: { preference: 'INVISIBLE' } });
  const org = w.org([u.user, u.peer, u.quiet, u.hidden, u.sameOrg]);
  w.project(org, [u.user, u.peer, u.quiet, u.hidden]);
  w.friends(u.user, u.friend); // a friend from no shared organization
  const org42 = w.org([u.user], '42');
  w.commit();

  const peers = await connectAll(server, u, ['friend', 'peer', 'hidden', 'sameOrg', 'quiet']);
  const mine = await connect(server, u.user);
  const other = await connect(server, u.user);
  const outsider = await connect(server, u.outsider);
  try {
    // Activities in this order: the friend, then the peer; the user's own one and those of an
    // invisible peer and of a member who shares no project stay out of the snapshot.
    const set = (c, projectName) => c.ack('activity:set', { kind: 'playing', projectId: 'g1', projectName });
    assert.deepEqual(await set(peers.friend, 'Arkadaş oyunu'), { ok: true });
    assert.deepEqual(await set(peers.peer, 'Akran oyunu'), { ok: true });
    assert.deepEqual(await set(peers.hidden, 'Gizli oyun'), { ok: true });
    assert.deepEqual(await set(peers.sameOrg, 'Yabancı oyun'), { ok: true });
    assert.deepEqual(await set(mine, 'Benim oyunum'), { ok: true });
    await settle(mine, other);
    mine.clear();
    other.clear();

    assert.deepEqual(await mine.ack('presence:snapshot', { organizationId: org }), { ok: false }, 'not subscribed yet');
    assert.deepEqual(await mine.ack('subscribe', { organizationId: org }), { ok: true });
    const snapshot = mine.of('presence:activity');
    assert.deepEqual(snapshot.map((p) => p.userId), [u.friend.id, u.peer.id]);
    assert.deepEqual(Object.keys(snapshot[0]), ['userId', 'activity']);
    assert.deepEqual(Object.keys(snapshot[0].activity), ['kind', 'projectId', 'projectName', 'since']);
    assert.equal(snapshot[1].activity.projectName, 'Akran oyunu');
    await settle(other);
    assert.deepEqual(other.names(), [], 'the snapshot goes to the subscribing socket alone');

    mine.clear();
    assert.deepEqual(await mine.ack('subscribe', { organizationId: org }), { ok: true });
    assert.deepEqual(await mine.ack('presence:snapshot', { organizationId: org }), { ok: true });
    assert.equal(mine.of('presence:activity').length, 4, 'two snapshots');

    // The id is the String() of the field: 42 is the organization "42".
    assert.deepEqual(await other.ack('subscribe', { organizationId: 42 }), { ok: true });
    assert.deepEqual(await other.ack('presence:snapshot', { organizationId: '42' }), { ok: true });
    assert.equal(org42, '42');

    for (const payload of [{}, { organizationId: '' }, { organizationId: 0 }, 'x', null]) {
      assert.deepEqual(await mine.ack('subscribe', payload), { ok: false }, JSON.stringify(payload));
    }
    assert.deepEqual(await outsider.ack('subscribe', { organizationId: org }), { ok: false });
    assert.deepEqual(await outsider.ack('presence:snapshot', { organizationId: org }), { ok: false });
  } finally {
    closeAll(mine, other, outsider, ...Object.values(peers));
  }
});

test('route emits reach the online viewers of a channel and the online members of a project', async () => {
  const w = world(server);
  const u = w.users(['owner', 'viewer', 'blind', 'outsider']);
  const org = w.org([u.owner, u.outsider]);
  const project = w.project(org, [u.owner, u.viewer, u.blind], { deny: { [u.blind.id]: ['channel.view'] } });
  w.commit();
  const clients = await connectAll(server, u);
  const all = Object.values(clients);
  try {
    const base = `/organizations/${org}/projects/${project.id}/channels/${project.channel}`;
    const auth = { authorization: `Bearer ${u.owner.token}` };
    const posted = await request(server, 'POST', `${base}/messages`, { headers: auth, body: { content: 'merhaba' } });
    assert.equal(posted.status, 201, posted.text);
    await settle(...all);
    for (const k of ['owner', 'viewer']) assert.equal(clients[k].of('message:created').length, 1, k);
    for (const k of ['blind', 'outsider']) assert.deepEqual(clients[k].of('message:created'), [], k);

    const removed = await request(server, 'DELETE', `/organizations/${org}/projects/${project.id}/channels/${project.channel}`, { headers: auth });
    assert.ok(removed.status < 300, removed.text);
    await settle(...all);
    for (const k of ['owner', 'viewer', 'blind']) assert.equal(clients[k].of('channel:deleted').length, 1, k);
    assert.deepEqual(clients.outsider.of('channel:deleted'), []);
  } finally {
    closeAll(...all);
  }
});

test('typing in a channel reaches its online viewers; a sender who may not view it is refused', async () => {
  const w = world(server);
  const u = w.users(['sender', 'viewer', 'blind', 'orgOnly', 'stranger']);
  const org = w.org([u.sender, u.orgOnly]);
  const project = w.project(org, [u.sender, u.viewer, u.blind], { deny: { [u.blind.id]: ['channel.view'] } });
  const numbered = w.project(org, [u.sender, u.viewer], { channelId: '7' });
  w.commit();
  const c = await connectAll(server, u);
  const viewer2 = await connect(server, u.viewer);
  const all = [...Object.values(c), viewer2];
  const typing = (client, extra) => client.ack('typing', { organizationId: org, channelId: project.channel, ...extra });
  try {
    assert.deepEqual(await typing(c.sender, { typing: true }), { ok: true });
    await settle(...all);
    const expected = { userId: u.sender.id, displayName: u.sender.displayName, channelId: project.channel, conversationId: null, typing: true };
    for (const client of [c.sender, c.viewer, viewer2]) {
      const [payload] = client.of('typing');
      assert.deepEqual(Object.keys(payload), ['userId', 'displayName', 'channelId', 'conversationId', 'typing']);
      assert.deepEqual(payload, expected);
    }
    for (const k of ['blind', 'orgOnly', 'stranger']) assert.deepEqual(c[k].of('typing'), [], k);

    // "typing" is false only for the JSON value false.
    for (const [value, relayed] of [[false, false], [0, true], [null, true], ['', true], [undefined, true]]) {
      c.viewer.clear();
      assert.deepEqual(await typing(c.sender, value === undefined ? {} : { typing: value }), { ok: true });
      await settle(c.viewer);
      assert.equal(c.viewer.of('typing')[0].typing, relayed, String(value));
    }

    // The channel's id is the String() of the field; the payload carries the value as sent.
    c.viewer.clear();
    assert.deepEqual(await c.sender.ack('typing', { organizationId: org, channelId: 7, typing: true }), { ok: true });
    await settle(c.viewer);
    assert.equal(c.viewer.of('typing')[0].channelId, 7);
    assert.ok(numbered);

    for (const client of all) client.clear();
    assert.deepEqual(await typing(c.blind, { typing: true }), { ok: false }, 'may not view the channel');
    assert.deepEqual(await typing(c.orgOnly, { typing: true }), { ok: false }, 'not in the project');
    assert.deepEqual(await typing(c.stranger, { typing: true }), { ok: false }, 'not in the organization');
    assert.deepEqual(await typing(c.sender, { channelId: '' }), { ok: false }, 'empty channel id');
    assert.deepEqual(await c.sender.ack('typing', { channelId: project.channel }), { ok: false }, 'no organization');
    assert.deepEqual(await c.sender.ack('typing', 'x'), { ok: false }, 'no object');
    assert.deepEqual(await typing(c.sender, { channelId: 'missing' }), { ok: false }, 'no such channel');
    await settle(...all);
    for (const client of all) assert.deepEqual(client.of('typing'), []);
  } finally {
    closeAll(...all);
  }
});

test('typing in a direct conversation reaches both users unless one blocks the other', async () => {
  const w = world(server);
  const u = w.users(['a', 'b', 'c', 'd', 'e']);
  const org = w.org([u.a, u.b, u.c, u.d, u.e]);
  const ab = w.conversation(org, u.a, u.b);
  const cd = w.conversation(org, u.c, u.d);
  const ae = w.conversation(org, u.a, u.e);
  w.block(u.e, u.a);
  const project = w.project(org, [u.a, u.c]);
  w.commit();
  const c = await connectAll(server, u);
  const a2 = await connect(server, u.a);
  const all = [...Object.values(c), a2];
  try {
    assert.deepEqual(await c.a.ack('typing', { conversationId: ab, typing: true }), { ok: true });
    await settle(...all);
    const expected = { userId: u.a.id, displayName: u.a.displayName, channelId: null, conversationId: ab, typing: true };
    for (const client of [c.a, a2, c.b]) assert.deepEqual(client.of('typing'), [expected]);
    for (const k of ['c', 'd', 'e']) assert.deepEqual(c[k].of('typing'), [], k);

    // With both forms the conversation wins and the payload carries both ids.
    for (const client of all) client.clear();
    assert.deepEqual(await c.a.ack('typing', { conversationId: ab, organizationId: org, channelId: project.channel }), { ok: true });
    await settle(...all);
    assert.deepEqual(c.b.of('typing'), [{ ...expected, channelId: project.channel }]);
    assert.deepEqual(c.c.of('typing'), []);

    for (const client of all) client.clear();
    assert.deepEqual(await c.a.ack('typing', { conversationId: cd }), { ok: false }, "someone else's conversation");
    assert.deepEqual(await c.a.ack('typing', { conversationId: ae }), { ok: false }, 'blocked by the other side');
    assert.deepEqual(await c.e.ack('typing', { conversationId: ae }), { ok: false }, 'blocking the other side');
    assert.deepEqual(await c.a.ack('typing', { conversationId: 'nope' }), { ok: false });
    await settle(...all);
    for (const client of all) assert.deepEqual(client.of('typing'), []);
  } finally {
    closeAll(...all);
  }
});

test('the typing name is read once and then cached; an empty name is read again', async () => {
  const w = world(server);
  const u = w.users(['a', 'b', 'blank']);
  const org = w.org([u.a, u.b, u.blank]);
  const ab = w.conversation(org, u.a, u.b);
  const blankB = w.conversation(org, u.blank, u.b);
  w.sql(`UPDATE "User" SET "displayName" = '' WHERE id = ${q(u.blank.id)}`);
  w.commit();
  const a = await connect(server, u.a);
  const b = await connect(server, u.b);
  const blank = await connect(server, u.blank);
  try {
    await a.ack('typing', { conversationId: ab });
    await blank.ack('typing', { conversationId: blankB });
    server.sql(`UPDATE "User" SET "displayName" = 'Yeni ad' WHERE id IN (${q(u.a.id)}, ${q(u.blank.id)})`);
    await a.ack('typing', { conversationId: ab });
    await blank.ack('typing', { conversationId: blankB });
    await settle(b);
    const names = (id) => b.of('typing').filter((p) => p.userId === id).map((p) => p.displayName);
    assert.deepEqual(names(u.a.id), [u.a.displayName, u.a.displayName]);
    assert.deepEqual(names(u.blank.id), ['', 'Yeni ad']);
  } finally {
    closeAll(a, b, blank);
  }
});

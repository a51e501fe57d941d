// Membership changes of a group with a running call: new members are rung into it by their
// preferences, and a removed or leaving member is taken out of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import { groupWorld, groupsApi, listen, closeAll, settle, q } from './groups-fixture.mjs';

const server = serverPerFile();

const callEvents = (client) => client.events.filter(([n]) => n.startsWith('call:') || n.startsWith('group:')).map(([n]) => n);

// `a` and the friends `b`, `busy`, `free` and `offline` of one organization; a home group of `a`
// and `b`.
function cast() {
  const w = groupWorld(server);
  const u = w.users(['a', 'b', 'busy', 'free', 'offline'], { busy: { preference: 'BUSY' } });
  const org = w.org(Object.values(u));
  for (const x of [u.b, u.busy, u.free, u.offline]) w.friends(u.a, x);
  const group = w.group(org, [u.a, u.b]);
  w.commit();
  return { w, u, org, group, g: groupsApi(server, org) };
}

test('added members are rung into the running call: offline not, BUSY silently, the others aloud', async () => {
  const { u, org, group, g } = cast();
  const clients = await listen(server, u.a, u.b, u.busy, u.free);
  const [ca, cb, cbusy, cfree] = clients;
  try {
    // a calls without ringing; b joins, then loses his member row without leaving the call.
    const started = await ca.ack('call:start', { organizationId: org, kind: 'group', groupId: group, ring: false });
    assert.equal(started.ok, true);
    assert.equal((await cb.ack('call:start', { organizationId: org, kind: 'group', groupId: group })).ok, true);
    server.sql(`DELETE FROM "ChatGroupMember" WHERE "groupId" = ${q(group)} AND "userId" = ${q(u.b.id)}`);
    await settle(...clients);
    for (const c of clients) c.clear();

    await g.api(u.a, 'POST', `/${group}/members`, { userIds: [u.offline.id, u.busy.id, u.b.id, u.free.id] }, 201);
    const [toFree] = await cfree.wait('call:incoming');
    const [toBusy] = await cbusy.wait('call:incoming');
    assert.deepEqual(Object.keys(toFree), ['call', 'from', 'silent']);
    assert.deepEqual([toFree.silent, toBusy.silent], [false, true]);
    assert.deepEqual(toFree.from, { userId: u.a.id, displayName: u.a.displayName });
    // The call as built once, after the invitations.
    assert.equal(toFree.call.id, started.call.id);
    assert.deepEqual(toFree.call.invited, [u.busy.id, u.free.id]);
    assert.equal(JSON.stringify(toBusy.call), JSON.stringify(toFree.call));
    const [state] = await ca.wait('call:state');
    assert.deepEqual(state.call.invited, [u.busy.id, u.free.id]);
    await cfree.wait('group:created');
    await settle(...clients);
    for (const c of [cbusy, cfree]) assert.deepEqual(callEvents(c), ['call:incoming', 'call:state', 'group:message', 'group:created']);
    // Already in the call: added back to the group, not rung.
    assert.deepEqual(cb.of('call:incoming'), []);
    assert.deepEqual(ca.of('call:incoming'), []);
  } finally {
    closeAll(...clients);
  }
});

test('a removed member and a leaver are taken out of the group call with "call:ended" "left"', async () => {
  const { w, u, org, group, g } = cast();
  w.sql(`INSERT INTO "ChatGroupMember" (id, "groupId", "userId") VALUES (gen_random_uuid()::text, ${q(group)}, ${q(u.free.id)})`);
  w.commit();
  const clients = await listen(server, u.a, u.b, u.free);
  const [ca, cb, cfree] = clients;
  try {
    // a calls and rings b and free; b joins, free is only invited.
    const started = await ca.ack('call:start', { organizationId: org, kind: 'group', groupId: group });
    assert.deepEqual(started.call.invited, [u.b.id, u.free.id]);
    await cb.ack('call:start', { organizationId: org, kind: 'group', groupId: group });
    const callId = started.call.id;

    await g.api(u.a, 'DELETE', `/${group}/members/${u.b.id}`, undefined, 200);
    assert.deepEqual((await cb.wait('call:ended')).at(-1), { callId, reason: 'left' });
    await g.api(u.a, 'DELETE', `/${group}/members/${u.free.id}`, undefined, 200);
    assert.deepEqual((await cfree.wait('call:ended')).at(-1), { callId, reason: 'left' });
    // The last one in the call ends it on leaving: "ended", then "left", in two frames.
    await g.api(u.a, 'POST', `/${group}/leave`, undefined, 201);
    assert.deepEqual(await ca.wait('call:ended', 2), [{ callId, reason: 'ended' }, { callId, reason: 'left' }]);
    await settle(...clients);
    // Each learns of the call's end before he learns of leaving the group.
    for (const c of clients) {
      const names = callEvents(c);
      assert.ok(names.lastIndexOf('call:ended') < names.lastIndexOf('group:left'), names.join(' '));
    }
  } finally {
    closeAll(...clients);
  }
});

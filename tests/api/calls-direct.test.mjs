// Direct calls: start, ringing, accept, decline, signalling, media, leaving and the call log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { request } from './lib/harness.mjs';
import { serverPerFile } from './lib/suite.mjs';
import { team, connect, closeAll, settle, sleep, callLog, callDirect, CALL_KEYS, PARTICIPANT_KEYS, world } from './calls-lib.mjs';

const server = serverPerFile();

test('a direct call: start, accept, signal, media, leave, and its record in the pair\'s conversation', async () => {
  const { u, org } = team(server, ['a', 'b'], { options: { b: { avatarUrl: '/uploads/b.png' } } });
  const a = await connect(server, u.a);
  const b = await connect(server, u.b);
  try {
    const started = await callDirect(a, org, u.b);
    assert.deepEqual(Object.keys(started), ['ok', 'call']);
    const call = started.call;
    assert.deepEqual(Object.keys(call), CALL_KEYS);
    assert.match(call.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual([call.kind, call.organizationId, call.projectId, call.channelId, call.groupId, call.caller, call.callee],
      ['direct', org, null, null, null, u.a.id, u.b.id]);
    assert.deepEqual(call.participants, [{ userId: u.a.id, displayName: u.a.displayName, avatarUrl: null, muted: false, deafened: false, video: false, screen: false, rewind: 0 }]);
    assert.deepEqual(Object.keys(call.participants[0]), PARTICIPANT_KEYS);
    assert.deepEqual(call.invited, [u.b.id]);

    const [incoming] = await b.wait('call:incoming');
    assert.deepEqual(Object.keys(incoming), ['call', 'from', 'silent']);
    assert.deepEqual(incoming.from, { userId: u.a.id, displayName: u.a.displayName });
    assert.equal(incoming.silent, false);
    assert.equal(incoming.call.id, call.id);
    const [created] = await b.wait('direct:created');
    assert.deepEqual(Object.keys(created), ['conversationId', 'projectId', 'message']);
    assert.deepEqual(Object.keys(created.message), ['id', 'content', 'kind', 'createdAt', 'editedAt', 'author', 'quotedMessage']);
    assert.deepEqual([created.message.kind, created.message.content, created.message.author.id, created.projectId], ['CALL_STARTED', '0', u.a.id, null]);
    await a.wait('direct:created');
    assert.deepEqual((await a.wait('call:state'))[0].call.invited, [u.b.id]);
    await b.wait('call:state');
    assert.deepEqual(callLog(server, u.a, u.b).map((r) => [r.kind, r.content]), [['CALL_STARTED', '0']]);

    a.clear();
    b.clear();
    const accepted = await b.ack('call:accept', { callId: call.id });
    assert.equal(accepted.ok, true);
    assert.deepEqual(accepted.call.participants.map((p) => [p.userId, p.avatarUrl]), [[u.a.id, null], [u.b.id, '/uploads/b.png']]);
    assert.deepEqual(accepted.call.invited, []);
    assert.deepEqual((await a.wait('call:state'))[0].call.invited, []);
    const answeredAt = Date.now();

    // Signalling passes the value through untouched, whatever its shape (the relayed event's schema
    // takes any); no "data" key arrives without the key.
    const data = { type: 'offer', sdp: 'v=0\r\n', n: [1, 2.5, null] };
    const odd = [{ type: 5 }, { sdp: ['v=0'] }, 'v=0'];
    assert.deepEqual(await a.ack('call:signal', { callId: call.id, to: u.b.id, data }), { ok: true });
    assert.deepEqual(await b.ack('call:signal', { callId: call.id, to: u.a.id }), { ok: true });
    assert.deepEqual(await b.ack('call:signal', { callId: call.id, to: u.a.id, data: null }), { ok: true });
    for (const value of odd) assert.deepEqual(await b.ack('call:signal', { callId: call.id, to: u.a.id, data: value }), { ok: true });
    const [toB] = await b.wait('call:signal');
    assert.deepEqual(toB, { callId: call.id, from: u.a.id, data });
    const toA = await a.wait('call:signal', 2 + odd.length);
    assert.deepEqual(toA[0], { callId: call.id, from: u.b.id });
    assert.deepEqual(Object.keys(toA[1]), ['callId', 'from', 'data']);
    assert.equal(toA[1].data, null);
    assert.deepEqual(toA.slice(2).map((e) => e.data), odd);

    a.clear();
    assert.deepEqual(await a.ack('call:media', { callId: call.id, muted: true }), { ok: true });
    const [state] = await a.wait('call:state');
    assert.equal(state.call.participants[0].muted, true);

    await sleep(Math.max(0, 1600 - (Date.now() - answeredAt)));
    a.clear();
    b.clear();
    assert.deepEqual(await b.ack('call:leave', { callId: call.id }), { ok: true });
    assert.deepEqual((await a.wait('call:ended'))[0], { callId: call.id, reason: 'ended' });
    assert.deepEqual((await b.wait('call:ended'))[0], { callId: call.id, reason: 'ended' });
    const [updated] = await a.wait('direct:updated');
    const seconds = Math.floor((Date.now() - answeredAt) / 1000 + 0.5);
    assert.equal(updated.message.kind, 'CALL_ENDED');
    assert.ok(Math.abs(Number(updated.message.content) - seconds) <= 1, `${updated.message.content} ~ ${seconds}`);
    assert.equal(updated.message.editedAt, null);
    assert.equal(updated.message.id, created.message.id);
    const log = callLog(server, u.a, u.b);
    assert.deepEqual(log.map((r) => [r.kind, r.authorId]), [['CALL_ENDED', u.a.id]]);

    // The record sits in the conversation that POST …/direct opens for the pair, whoever calls.
    const opened = await request(server, 'POST', `/organizations/${org}/direct`, { body: { userId: u.a.id }, headers: { authorization: `Bearer ${u.b.token}` } });
    assert.equal(opened.status < 300, true, JSON.stringify(opened.json));
    assert.equal(opened.json.id, log[0].conversationId);
    const second = await callDirect(b, org, u.a);
    assert.equal(second.ok, true);
    assert.deepEqual(await b.ack('call:leave', { callId: second.call.id }), { ok: true });
    await settle(a, b);
    const both = callLog(server, u.a, u.b);
    assert.deepEqual(both.map((r) => [r.kind, r.content, r.authorId, r.conversationId]),
      [['CALL_ENDED', log[0].content, u.a.id, log[0].conversationId], ['CALL_MISSED', '0', u.b.id, log[0].conversationId]]);
    const listed = await request(server, 'GET', `/organizations/${org}/direct/${log[0].conversationId}/messages`, { headers: { authorization: `Bearer ${u.a.token}` } });
    assert.deepEqual(listed.json.map((m) => m.kind), ['CALL_ENDED', 'CALL_MISSED']);
  } finally {
    closeAll(a, b);
  }
});

test('ringing by preference: offline and invisible are not rung, busy is rung silently; a decline ends the call', async () => {
  const { u, org } = team(server, ['a', 'busy', 'offline', 'hidden'], { options: { busy: { preference: 'BUSY' }, hidden: { preference: 'INVISIBLE' } } });
  const a = await connect(server, u.a);
  const busy = await connect(server, u.busy);
  const hidden = await connect(server, u.hidden);
  try {
    for (const who of ['offline', 'hidden']) {
      const started = await callDirect(a, org, u[who]);
      assert.equal(started.ok, true, who);
      assert.deepEqual(started.call.invited, [u[who].id]);
      await a.wait('call:state');
      a.clear();
      assert.deepEqual(await a.ack('call:leave', { callId: started.call.id }), { ok: true });
      await a.wait('call:ended');
      a.clear();
    }
    await settle(hidden);
    assert.deepEqual(hidden.of('call:incoming'), []);

    const started = await callDirect(a, org, u.busy);
    const [incoming] = await busy.wait('call:incoming');
    assert.equal(incoming.silent, true);
    await a.wait('call:state');
    a.clear();
    busy.clear();
    assert.deepEqual(await busy.ack('call:decline', { callId: started.call.id }), { ok: true });
    assert.deepEqual((await a.wait('call:declined'))[0], { callId: started.call.id, userId: u.busy.id });
    assert.deepEqual((await a.wait('call:ended'))[0], { callId: started.call.id, reason: 'declined' });
    await settle(a, busy);
    assert.deepEqual(a.names().filter((n) => n.startsWith('call:')), ['call:declined', 'call:ended']);
    assert.deepEqual(busy.of('call:ended'), [], 'the decliner is no longer in the call');
    // A quick decline still turns the start record into a missed call.
    assert.deepEqual(callLog(server, u.a, u.busy).map((r) => [r.kind, r.content]), [['CALL_MISSED', '0']]);
    assert.deepEqual(await busy.ack('call:accept', { callId: started.call.id }), { ok: false }, 'the call is gone');
  } finally {
    closeAll(a, busy, hidden);
  }
});

test('two users calling each other at once make one call with one record; calling back answers', async () => {
  const { u, org } = team(server, ['a', 'b']);
  const a = await connect(server, u.a);
  const b = await connect(server, u.b);
  try {
    const [x, y] = await Promise.all([callDirect(a, org, u.b), callDirect(b, org, u.a)]);
    assert.equal(x.ok && y.ok, true);
    assert.equal(x.call.id, y.call.id);
    const id = x.call.id;
    await settle(a, b);
    // Whoever came second answered the other's call.
    const [state] = (await a.wait('call:state')).slice(-1);
    assert.equal(state.call.participants.length, 2);
    assert.deepEqual(state.call.invited, []);
    assert.equal(callLog(server, u.a, u.b).length, 1);
    // Calling again while in the call returns it unchanged.
    a.clear();
    const again = await callDirect(a, org, u.b);
    assert.equal(again.call.id, id);
    await settle(a, b);
    assert.deepEqual(a.of('call:state'), []);
    assert.deepEqual(await a.ack('call:leave', { callId: id }), { ok: true });
    await b.wait('call:ended');
    await settle(a, b);
    assert.deepEqual(callLog(server, u.a, u.b).map((r) => r.kind), ['CALL_ENDED']);
  } finally {
    closeAll(a, b);
  }
});

test('refusals and bad input: one acknowledgement, nothing changed', async () => {
  const { w, u, org, project } = team(server, ['a', 'b', 'c', 'stranger', 'blocker']);
  w.block(u.blocker, u.a);
  const other = world(server);
  const x = other.users(['x']);
  const otherOrg = other.org([u.a, u.b, x.x]);
  const foreignProject = other.project(otherOrg, [u.a, u.b], { everyone: ['call.start'] });
  w.commit();
  other.commit();
  const a = await connect(server, u.a);
  const b = await connect(server, u.b);
  const c = await connect(server, u.c);
  const stranger = await connect(server, u.stranger);
  const blocker = await connect(server, u.blocker);
  try {
    for (const payload of [null, 'x', 5, {}, { organizationId: 0 }, { organizationId: org }, { organizationId: org, targetUserId: u.a.id },
      { organizationId: org, targetUserId: 'nobody' }, { organizationId: otherOrg + 'x', targetUserId: u.b.id }]) {
      assert.deepEqual(await a.ack('call:start', payload), { ok: false }, JSON.stringify(payload));
    }
    // Blocks and a project of another organization are refused like every access check.
    for (const [target, extra] of [[u.blocker, {}], [u.blocker, { projectId: project.id }], [u.b, { projectId: foreignProject.id }]]) {
      a.clear();
      assert.deepEqual(await callDirect(a, org, target, extra), { ok: false, code: 'PERMISSION_DENIED' });
      assert.deepEqual((await a.wait('call:refused'))[0], { code: 'PERMISSION_DENIED', targetUserId: target.id, projectId: extra.projectId ?? null });
    }
    await settle(blocker, b);
    assert.deepEqual(blocker.of('call:incoming'), []);
    assert.deepEqual(b.of('call:incoming'), []);

    const { call } = await callDirect(a, org, u.b, { projectId: project.id });
    assert.equal(call.projectId, project.id);
    await b.wait('call:incoming');
    for (const event of ['call:accept', 'call:decline', 'call:leave', 'call:invite', 'call:media', 'call:moderate', 'call:signal']) {
      for (const payload of [null, 'x', {}, { callId: 0 }, { callId: 'no-such-call' }]) {
        assert.deepEqual(await a.ack(event, payload), { ok: false }, `${event} ${JSON.stringify(payload)}`);
      }
    }
    assert.deepEqual(await a.ack('call:sync', { callId: 0 }), { ok: false });
    assert.deepEqual((await a.wait('call:ended')).at(-1), { callId: '', reason: 'ended' });

    a.clear();
    b.clear();
    // A user neither rung nor in the call can neither decline nor leave it.
    assert.deepEqual(await stranger.ack('call:decline', { callId: call.id }), { ok: false });
    assert.deepEqual(await stranger.ack('call:leave', { callId: call.id }), { ok: false });
    assert.deepEqual(await stranger.ack('call:accept', { callId: call.id }), { ok: false });
    // An invitee can neither invite nor signal; nobody signals to an invitee.
    assert.deepEqual(await b.ack('call:invite', { callId: call.id, userId: u.c.id }), { ok: false });
    assert.deepEqual(await a.ack('call:signal', { callId: call.id, to: u.b.id, data: 1 }), { ok: false });
    // Inviting across a block in either direction is refused.
    assert.deepEqual(await a.ack('call:invite', { callId: call.id, userId: u.blocker.id }), { ok: false });
    await settle(a, b, blocker);
    assert.deepEqual(a.names().filter((n) => n.startsWith('call:')), []);
    assert.deepEqual(b.names().filter((n) => n.startsWith('call:')), []);
    assert.deepEqual(blocker.of('call:incoming'), []);

    // A participant invites a related member: rung, listed, everybody told.
    assert.deepEqual(await a.ack('call:invite', { callId: call.id, userId: u.c.id }), { ok: true });
    const [incoming] = await c.wait('call:incoming');
    assert.deepEqual(incoming.call.invited, [u.b.id, u.c.id]);
    await b.wait('call:state');
    assert.deepEqual(await a.ack('call:invite', { callId: call.id, userId: u.stranger.id + 'x' }), { ok: false });
    assert.deepEqual(await a.ack('call:sync', { callId: call.id }), { ok: true });
    assert.deepEqual(await b.ack('call:sync', { callId: call.id }), { ok: false }, 'an invitee is not in the call');
    assert.deepEqual(await a.ack('call:leave', { callId: call.id }), { ok: true });
    assert.deepEqual((await c.wait('call:ended'))[0].reason, 'ended');
  } finally {
    closeAll(a, b, c, stranger, blocker);
  }
});

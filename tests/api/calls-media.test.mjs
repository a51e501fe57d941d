// Media state, moderation and the call-leave grace.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { serverPerFile } from './lib/suite.mjs';
import { team, connect, closeAll, settle, sleep, until, callDirect } from './calls-lib.mjs';

const server = serverPerFile();

// A direct call from `a` to `b`, answered; its id.
async function answered(org, a, b, ub) {
  const { call } = await callDirect(a, org, ub);
  await b.wait('call:incoming');
  assert.equal((await b.ack('call:accept', { callId: call.id })).ok, true);
  return call.id;
}

test('media: the permission gates, the stored values and the rewind rule', async () => {
  const { u, org } = team(server, ['a', 'b'], { deny: { b: ['voice.video', 'voice.speak', 'screen.share'] } });
  const a = await connect(server, u.a);
  const b = await connect(server, u.b);
  try {
    const id = await answered(org, a, b, u.b);
    const mine = async (client, user) => {
      client.clear();
      assert.deepEqual(await client.ack('call:sync', { callId: id }), { ok: true });
      return (await client.wait('call:state'))[0].call.participants.find((p) => p.userId === user.id);
    };
    const DENIED = { ok: false, code: 'PERMISSION_DENIED' };
    // Turning things on needs the right; turning them off, deafening and muting never do.
    for (const [payload, answer] of [
      [{ video: true }, DENIED], [{ screen: true }, DENIED], [{ muted: true }, { ok: true }], [{ muted: false }, DENIED],
      [{ video: false, deafened: true }, { ok: true }], [{ muted: null }, { ok: true }],
    ]) {
      assert.deepEqual(await b.ack('call:media', { callId: id, ...payload }), answer, JSON.stringify(payload));
    }
    const bState = await mine(b, u.b);
    assert.deepEqual([bState.muted, bState.deafened, bState.video, bState.screen], [true, true, false, false]);

    // Values as sent, and the rewind that goes with a screen share.
    const steps = [
      [{ screen: true, rewind: 900 }, true, 600],
      [{ rewind: -5 }, true, 600],
      [{ rewind: 2.5 }, true, 600],
      [{ rewind: 30 }, true, 30],
      [{ rewind: '40' }, true, 30],
      [{ screen: false, rewind: 30 }, false, 0],
      [{ rewind: 30 }, false, 0],
      [{ screen: 'yes', rewind: 12 }, 'yes', 12],
    ];
    for (const [payload, screen, rewind] of steps) {
      assert.deepEqual(await a.ack('call:media', { callId: id, ...payload }), { ok: true }, JSON.stringify(payload));
      const s = await mine(a, u.a);
      assert.deepEqual([s.screen, s.rewind], [screen, rewind], JSON.stringify(payload));
    }
    assert.deepEqual(await a.ack('call:media', { callId: id, muted: 'yes', video: 1 }), { ok: true });
    const s = await mine(a, u.a);
    assert.deepEqual([s.muted, s.video], ['yes', 1]);
    // Already on: no check, the state goes out again.
    b.clear();
    assert.deepEqual(await a.ack('call:media', { callId: id, video: true }), { ok: true });
    await b.wait('call:state');
    // Moderation has no project in a direct call.
    assert.deepEqual(await a.ack('call:moderate', { callId: id, userId: u.b.id, muted: true }), { ok: false });
    assert.deepEqual(await a.ack('call:leave', { callId: id }), { ok: true });
  } finally {
    closeAll(a, b);
  }
});

test('moderation in a channel call: the project owner or member.kick force-mutes; nobody unmutes', async () => {
  const { u, org, project } = team(server, ['owner', 'b', 'c']);
  const owner = await connect(server, u.owner);
  const b = await connect(server, u.b);
  const c = await connect(server, u.c);
  try {
    const { call } = await b.ack('call:start', { organizationId: org, kind: 'channel', channelId: project.channel });
    await c.ack('call:start', { organizationId: org, kind: 'channel', channelId: project.channel });
    for (const payload of [{ userId: u.b.id, muted: false }, { userId: u.b.id, muted: 1 }, { userId: u.c.id, muted: true }]) {
      assert.deepEqual(await c.ack('call:moderate', { callId: call.id, ...payload }), { ok: false }, JSON.stringify(payload));
    }
    assert.deepEqual(await owner.ack('call:moderate', { callId: call.id, userId: u.owner.id, muted: true }), { ok: false }, 'not a participant');
    b.clear();
    c.clear();
    // The owner force-mutes without being in the call.
    assert.deepEqual(await owner.ack('call:moderate', { callId: call.id, userId: u.b.id, muted: true }), { ok: true });
    assert.deepEqual((await b.wait('call:force-mute'))[0], { callId: call.id, by: u.owner.id });
    const [state] = await c.wait('call:state');
    assert.equal(state.call.participants.find((p) => p.userId === u.b.id).muted, true);
    await settle(c);
    assert.deepEqual(c.of('call:force-mute'), []);
    server.sql(`UPDATE "ProjectMember" SET permissions = ARRAY['member.kick'] WHERE "userId" = '${u.c.id}'`);
    assert.deepEqual(await c.ack('call:moderate', { callId: call.id, userId: u.b.id, muted: true }), { ok: true });
    for (const x of [b, c]) await x.ack('call:leave', { callId: call.id });
  } finally {
    closeAll(owner, b, c);
  }
});

// A client in a process of its own that accepts the first call it is rung into, then waits to
// be killed.
function childClient(user) {
  const script = `
    import { io } from 'socket.io-client';
    const s = io(${JSON.stringify(server.base + '/stream')}, { auth: { token: ${JSON.stringify(user.token)} }, transports: ['websocket'], reconnection: false });
    s.on('call:incoming', async ({ call }) => {
      const r = await s.emitWithAck('call:accept', { callId: call.id });
      console.log(r.ok ? 'accepted' : 'refused');
    });
    s.on('connect', () => console.log('connected'));`;
  const child = spawn(process.execPath, ['--input-type=module', '-e', script], { cwd: fileURLToPath(new URL('.', import.meta.url)), stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  return {
    child,
    async saw(word) {
      const deadline = Date.now() + 60000;
      while (!out.includes(word)) {
        if (Date.now() > deadline) throw new Error(`child did not say ${word}: ${out}`);
        await sleep(20);
      }
    },
  };
}

test('grace: a killed callee leaves the call 3 s later; a reconnect within 3 s keeps it', async () => {
  const { u, org } = team(server, ['a', 'b', 'c', 'd', 'e']);
  const a = await connect(server, u.a);
  const c = await connect(server, u.c);
  const d = await connect(server, u.d);
  const e = await connect(server, u.e);
  const b = childClient(u.b);
  // The server's presence notices to `a`: a user's status as the server has it.
  const announced = (user, status) => () => a.of('presence:update').some((p) => p.userId === user.id && p.status === status);
  try {
    await b.saw('connected');
    // The child's connect is taken in once its presence is announced.
    await until(announced(u.b, 'ONLINE'), 30000, 'b ONLINE');
    const { call } = await callDirect(a, org, u.b);
    await b.saw('accepted');
    a.clear();
    const killed = Date.now();
    b.child.kill('SIGKILL');
    await until(() => a.of('call:ended').length > 0, 30000, 'call:ended');
    const [ended] = a.of('call:ended');
    const after = Date.now() - killed;
    assert.deepEqual(ended, { callId: call.id, reason: 'ended' });
    assert.ok(after >= 2900, `ended after ${after} ms`);

    // c drops and comes back within the grace: still in the call. A call of d and e, whose e
    // drops later than c, tells when c's grace would have run out: when d's call ends.
    const second = await callDirect(a, org, u.c);
    await c.wait('call:incoming');
    assert.equal((await c.ack('call:accept', { callId: second.call.id })).ok, true);
    const third = await answered(org, d, e, u.e);
    a.clear();
    c.close();
    await until(announced(u.c, 'OFFLINE'), 30000, 'c OFFLINE');
    const back = await connect(server, u.c);
    await until(announced(u.c, 'ONLINE'), 30000, 'c ONLINE again');
    d.clear();
    e.close();
    await until(() => d.of('call:ended').length > 0, 30000, "the end of d's call");
    assert.deepEqual(d.of('call:ended'), [{ callId: third, reason: 'ended' }]);
    assert.deepEqual(await back.ack('call:sync', { callId: second.call.id }), { ok: true });
    back.clear();
    assert.deepEqual(await a.ack('call:leave', { callId: second.call.id }), { ok: true });
    await back.wait('call:ended');
    back.close();
  } finally {
    b.child.kill('SIGKILL');
    closeAll(a, c, d, e);
  }
});

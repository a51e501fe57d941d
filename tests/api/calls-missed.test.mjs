// The ring time-out: an unanswered direct call ends as missed after 45 s for everybody rung.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import { team, connect, closeAll, until, callLog, callDirect } from './calls-lib.mjs';

const server = serverPerFile();

test('A calls B and invites C; nobody answers: all three hear "missed" 45 s after the start', { timeout: 120000 }, async () => {
  const { u, org } = team(server, ['a', 'b', 'c']);
  const clients = { a: await connect(server, u.a), b: await connect(server, u.b), c: await connect(server, u.c) };
  try {
    // The call starts on the server between these two moments.
    const startedAt = Date.now();
    const { call } = await callDirect(clients.a, org, u.b);
    const ackedAt = Date.now();
    assert.deepEqual(await clients.a.ack('call:invite', { callId: call.id, userId: u.c.id }), { ok: true });
    await clients.c.wait('call:incoming');
    const seen = {};
    await until(() => {
      for (const [k, c] of Object.entries(clients)) if (!seen[k] && c.of('call:ended').length) seen[k] = Date.now();
      return Object.keys(seen).length === 3;
    }, 90000, 'call:ended for all three');
    for (const [k, c] of Object.entries(clients)) {
      assert.deepEqual(c.of('call:ended'), [{ callId: call.id, reason: 'missed' }], k);
      // Never before the 45 s; after them only by what delivery takes, bounded generously.
      assert.ok(seen[k] - startedAt >= 45000 && seen[k] - ackedAt <= 52000, `${k} after ${seen[k] - startedAt} ms`);
    }
    await until(() => callLog(server, u.a, u.b)[0]?.kind === 'CALL_MISSED', 30000, 'the missed record');
    assert.deepEqual(callLog(server, u.a, u.b).map((r) => [r.kind, r.content]), [['CALL_MISSED', '0']]);
  } finally {
    closeAll(...Object.values(clients));
  }
});

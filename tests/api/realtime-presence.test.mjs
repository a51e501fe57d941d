// Presence: who hears of a user's status, the effective status of each preference, and the
// "presence:prefer" and "presence:idle" events.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import {
  world, connect, connectAll, closeAll, settle, storedStatus, q,
} from './realtime-lib.mjs';

const server = serverPerFile();

test('presence:update reaches shared-project members, accepted friends and the user alone', async () => {
  const w = world(server);
  const u = w.users(['user', 'peer', 'friend', 'otherOrgPeer', 'pending', 'oldPeer', 'stranger']);
  const org = w.org([u.user, u.peer, u.stranger]);
  w.project(org, [u.user, u.peer]);
  w.project(w.org([u.otherOrgPeer, u.user]), [u.otherOrgPeer, u.user]);
  w.project(org, [u.user, u.oldPeer], { deleted: true }); // in the recycle bin: no relation
  w.friends(u.friend, u.user);
  w.friends(u.user, u.pending, 'PENDING');
  w.commit();

  const listeners = await connectAll(server, u, ['peer', 'friend', 'otherOrgPeer', 'pending', 'oldPeer', 'stranger']);
  try {
    const me = await connect(server, u.user, { presence: false });
    const [self] = await me.wait('presence:self');
    assert.deepEqual(self, { preference: 'ONLINE', status: 'ONLINE' });
    const all = Object.values(listeners);
    await settle(me, ...all);
    const heard = (c) => c.of('presence:update').filter((p) => p.userId === u.user.id);
    for (const k of ['peer', 'friend', 'otherOrgPeer']) assert.deepEqual(heard(listeners[k]), [{ userId: u.user.id, status: 'ONLINE', activity: null }], k);
    for (const k of ['pending', 'oldPeer', 'stranger']) assert.deepEqual(heard(listeners[k]), [], k);
    assert.deepEqual(heard(me), [{ userId: u.user.id, status: 'ONLINE', activity: null }]);
    // presence:self goes to the user's own room only.
    for (const c of all) assert.deepEqual(c.of('presence:self'), []);
    me.close();
  } finally {
    for (const c of Object.values(listeners)) c.close();
  }
});

test('the effective status follows the preference, the idle mark and the connection', async () => {
  const cases = [
    // preference, idle, status
    ['ONLINE', false, 'ONLINE'],
    ['ONLINE', true, 'AWAY'],
    ['AWAY', false, 'AWAY'],
    ['BUSY', true, 'BUSY'],
    ['INVISIBLE', false, 'OFFLINE'],
    ['INVISIBLE', true, 'OFFLINE'],
  ];
  const w = world(server);
  const user = w.user('durum');
  const friend = w.user('arkadas');
  w.friends(user, friend);
  w.commit();
  const watcher = await connect(server, friend);
  const me = await connect(server, user);
  try {
    await me.ack('activity:set', { kind: 'working', projectId: 'p', projectName: 'İş' });
    for (const [preference, idle, status] of cases) {
      assert.deepEqual(await me.ack('presence:prefer', { status: preference }), { ok: true, preference });
      // The preference's own update travels to the watcher on another connection: it has to be
      // in before the slate is wiped, or it would pass for the idle mark's.
      await settle(me, watcher);
      me.clear();
      watcher.clear();
      assert.deepEqual(await me.ack('presence:idle', { away: idle }), { ok: true });
      await settle(watcher);
      const label = `${preference} idle=${idle}`;
      const [update] = watcher.of('presence:update');
      assert.equal(update.status, status, label);
      // An OFFLINE user shows no activity, even while one is stored.
      assert.equal(update.activity === null, status === 'OFFLINE', label);
      assert.deepEqual(me.of('presence:self'), [{ preference, status }], label);
      assert.deepEqual(storedStatus(server, user), { status, preference }, label);
    }
  } finally {
    me.close();
    watcher.close();
  }
});

test('presence:prefer takes only the four upper-case preferences, by their String()', async () => {
  const w = world(server);
  const user = w.user('tercih');
  w.commit();
  const me = await connect(server, user);
  try {
    const refused = [{ status: 'online' }, { status: 'Busy' }, { status: 1 }, { status: true }, { status: '' }, {}, 'BUSY', null];
    for (const payload of refused) {
      assert.deepEqual(await me.ack('presence:prefer', payload), { ok: false }, JSON.stringify(payload));
    }
    await settle(me);
    assert.deepEqual(me.names(), []);
    assert.equal(storedStatus(server, user).preference, 'ONLINE');

    const before = server.sql(`SELECT "updatedAt" FROM "User" WHERE id = ${q(user.id)}`);
    assert.deepEqual(await me.ack('presence:prefer', { status: ['BUSY'] }), { ok: true, preference: 'BUSY' });
    assert.equal(storedStatus(server, user).preference, 'BUSY');
    // The current preference again still writes and publishes.
    me.clear();
    await new Promise((r) => setTimeout(r, 5));
    assert.deepEqual(await me.ack('presence:prefer', { status: 'BUSY' }), { ok: true, preference: 'BUSY' });
    assert.notEqual(server.sql(`SELECT "updatedAt" FROM "User" WHERE id = ${q(user.id)}`), before);
    assert.deepEqual(me.of('presence:self'), [{ preference: 'BUSY', status: 'BUSY' }]);
    assert.equal(me.of('presence:update').length, 1);
  } finally {
    me.close();
  }
});

test('a preference the database refuses to store is acknowledged as refused', async () => {
  const w = world(server);
  const user = w.user('yazilamaz');
  w.commit();
  const me = await connect(server, user);
  const trigger = `kovra_test_refuse_${user.id.replaceAll('-', '')}`;
  server.sql(`CREATE FUNCTION ${trigger}() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN IF NEW.id = ${q(user.id)} AND NEW."statusPreference" <> OLD."statusPreference" THEN
        RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$;
    CREATE TRIGGER ${trigger} BEFORE UPDATE ON "User" FOR EACH ROW EXECUTE FUNCTION ${trigger}()`);
  try {
    assert.deepEqual(await me.ack('presence:prefer', { status: 'BUSY' }), { ok: false });
    assert.equal(storedStatus(server, user).preference, 'ONLINE');
    // The publication that still runs tells the user the preference that stands.
    const [self] = await me.wait('presence:self');
    assert.deepEqual(self, { preference: 'ONLINE', status: 'ONLINE' });
  } finally {
    server.sql(`DROP TRIGGER ${trigger} ON "User"; DROP FUNCTION ${trigger}()`);
    me.close();
  }
});

test('presence:idle takes an object whose "away", when given, is a boolean, and refuses anything else unchanged', async () => {
  const w = world(server);
  const user = w.user('bosta');
  w.commit();
  const me = await connect(server, user);
  try {
    // The payload and the status it leaves, or null for a refusal that publishes nothing.
    const cases = [
      [{ away: true }, 'AWAY'],
      [{ away: 'yes' }, null],
      [{ away: 0 }, null],
      [{ away: null }, null],
      [{}, 'ONLINE'],
      [{ away: 'no' }, null],
      [{ away: [] }, null],
      [{ away: 1 }, null],
      [{ away: true, other: 1 }, 'AWAY'],
      ['away', null],
      [[{ away: false }], null],
      [{ away: false }, 'ONLINE'],
    ];
    for (const [payload, status] of cases) {
      me.clear();
      const ack = await me.ack('presence:idle', payload);
      await settle(me);
      const label = JSON.stringify(payload);
      assert.deepEqual(ack, { ok: status !== null }, label);
      assert.deepEqual(me.of('presence:self'), status ? [{ preference: 'ONLINE', status }] : [], label);
    }
    // A refusal changes nothing: the next publication still shows the user idle.
    assert.deepEqual(await me.ack('presence:idle', { away: true }), { ok: true });
    assert.deepEqual(await me.ack('presence:idle', { away: 0 }), { ok: false });
    me.clear();
    assert.deepEqual(await me.ack('presence:prefer', { status: 'ONLINE' }), { ok: true, preference: 'ONLINE' });
    await settle(me);
    assert.deepEqual(me.of('presence:self'), [{ preference: 'ONLINE', status: 'AWAY' }]);
  } finally {
    me.close();
  }
});

test('a user whose row is gone gets true from presence:prefer and no events', async () => {
  const w = world(server);
  const ghost = w.user('silinen');
  w.commit();
  const me = await connect(server, ghost);
  try {
    server.sql(`DELETE FROM "User" WHERE id = ${q(ghost.id)}`);
    assert.deepEqual(await me.ack('presence:prefer', { status: 'AWAY' }), { ok: true, preference: 'AWAY' });
    await settle(me);
    assert.deepEqual(me.names(), []);
  } finally {
    me.close();
  }
});

test('users who connect at the same time each get their own publication', async () => {
  // Overlapping publications are prepared together; each user still hears of everyone who shares
  // a project, once per connection, and sees their own status in presence:self.
  const w = world(server);
  const names = Array.from({ length: 12 }, (_, i) => `ayni_an_${i}`);
  const u = w.users(['watcher', ...names]);
  w.project(w.org(Object.values(u)), Object.values(u));
  w.commit();
  const watcher = await connect(server, u.watcher);
  const clients = await Promise.all(names.map((n) => connect(server, u[n], { presence: false })));
  try {
    for (const [k, c] of clients.entries()) {
      const [self] = await c.wait('presence:self');
      assert.deepEqual(self, { preference: 'ONLINE', status: 'ONLINE' }, names[k]);
    }
    await settle(watcher, ...clients);
    const heard = watcher.of('presence:update');
    for (const n of names) {
      assert.deepEqual(heard.filter((p) => p.userId === u[n].id), [{ userId: u[n].id, status: 'ONLINE', activity: null }], n);
      assert.equal(storedStatus(server, u[n]).status, 'ONLINE', n);
    }
    // And each hears its own publication once.
    for (const [k, c] of clients.entries()) {
      assert.equal(c.of('presence:update').filter((p) => p.userId === u[names[k]].id).length, 1, names[k]);
    }
  } finally {
    closeAll(watcher, ...clients);
  }
});

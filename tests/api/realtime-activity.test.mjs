// User activities, library announcements and document cursors.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import { world, connect, connectAll, closeAll, settle, q } from './realtime-lib.mjs';

const server = serverPerFile();

// A user with a friend who watches the user's presence:activity events.
async function watched() {
  const w = world(server);
  const user = w.user('oyuncu');
  const friend = w.user('izleyici');
  w.friends(user, friend);
  w.commit();
  const me = await connect(server, user);
  const watcher = await connect(server, friend);
  // Sends an activity:set, checks the acknowledgement and returns what the friend was told.
  const set = async (payload, ok = true) => {
    watcher.clear();
    assert.deepEqual(await me.ack('activity:set', payload), { ok }, JSON.stringify(payload));
    await settle(watcher);
    const got = watcher.of('presence:activity');
    if (!ok) assert.deepEqual(got, [], 'a refused event sends nothing');
    return got[0];
  };
  return { user, me, watcher, set, close: () => closeAll(me, watcher) };
}

test('activity:set stores and announces the activity, keeping since while kind and project stay', async () => {
  const t = await watched();
  try {
    const before = Date.now();
    const first = await t.set({ kind: 'playing', projectId: 'p1', projectName: 'Oyun' });
    assert.deepEqual(Object.keys(first), ['userId', 'activity']);
    assert.equal(first.userId, t.user.id);
    assert.deepEqual(Object.keys(first.activity), ['kind', 'projectId', 'projectName', 'since']);
    const { since } = first.activity;
    assert.ok(Number.isInteger(since) && since >= before - 5 && since <= Date.now() + 5);
    assert.deepEqual(t.me.of('presence:activity').at(-1), first, 'the user hears it too');

    const second = await t.set({ kind: 'playing', projectId: 'p1', projectName: 'Oyun 2', detail: 'Bölüm 3', percent: 42.5, since: 5 });
    assert.deepEqual(second.activity, { kind: 'playing', projectId: 'p1', projectName: 'Oyun 2', detail: 'Bölüm 3', percent: 43, since });
    assert.deepEqual(Object.keys(second.activity), ['kind', 'projectId', 'projectName', 'detail', 'percent', 'since']);

    // A new kind or project starts a new since: the client's when its Number() is not 0.
    assert.equal((await t.set({ kind: 'working', projectId: 'p1', projectName: 'İş', since: '12345' })).activity.since, 12345);
    assert.equal((await t.set({ kind: 'working', projectId: 'p2', projectName: 'İş', since: 1.5 })).activity.since, 1.5);
    const fresh = (await t.set({ kind: 'uploading', projectId: 'p2', projectName: 'İş', since: 0 })).activity.since;
    assert.ok(fresh >= before);

    // The presence update carries the stored activity.
    t.watcher.clear();
    await t.me.ack('presence:idle', { away: true });
    await settle(t.watcher);
    assert.equal(t.watcher.of('presence:update')[0].activity.kind, 'uploading');
  } finally {
    t.close();
  }
});

test('activity:set fields: percent, String() of the ids, cuts, and what is refused', async () => {
  const t = await watched();
  const base = { kind: 'downloading', projectId: 'p', projectName: 'Ad' };
  try {
    for (const [percent, expected] of [[-3, 0], [250, 100], ['17', 17], [0.49, 0], [null, 0], ['abc', undefined], [{}, undefined], [undefined, undefined]]) {
      const got = await t.set({ ...base, percent });
      assert.equal(got.activity.percent, expected, `percent ${JSON.stringify(percent)}`);
    }
    // The ids are the String() of the field.
    const texts = [
      [123, '123'], [-3.5, '-3.5'], [1e21, '1e21'], [1e-7, '1e-7'], [1.5e-6, '1.5e-6'], [0.00001, '0.00001'],
      [2.5e30, '2.5e30'], [1e16, '10000000000000000'], [12.25, '12.25'], [true, 'true'], [[1, null, 'x'], '1,,x'],
      [[[1, 2], 3], '1,2,3'], [{}, '[object Object]'], [9.3e18, '9223372036854775807'],
    ];
    for (const [projectId, text] of texts) {
      assert.equal((await t.set({ ...base, projectId })).activity.projectId, text, JSON.stringify(projectId));
    }
    const long = 'x'.repeat(100);
    assert.equal((await t.set({ ...base, projectName: long, detail: long })).activity.projectName.length, 80);
    // The 80th unit would be the first half of a surrogate pair: cut to 79.
    assert.equal((await t.set({ ...base, projectName: 'a'.repeat(79) + '😀' })).activity.projectName, 'a'.repeat(79));
    assert.equal((await t.set({ ...base, projectId: 'y'.repeat(70) })).activity.projectId, 'y'.repeat(64));
    assert.equal('detail' in (await t.set({ ...base, detail: '' })).activity, false);

    for (const bad of [{ ...base, kind: 'Playing' }, { ...base, kind: 5 }, { ...base, kind: ['playing'] }, { ...base, projectId: '' },
      { ...base, projectName: 0 }, { kind: 'playing', projectName: 'x' }]) {
      await t.set(bad, false);
    }
    // Nothing of the refused events was stored.
    t.watcher.clear();
    await t.me.ack('presence:idle', {});
    await settle(t.watcher);
    assert.equal(t.watcher.of('presence:update')[0].activity.projectId, 'p');
  } finally {
    t.close();
  }
});

test('activity:set clears with a falsy kind; an invisible user stores but announces nothing', async () => {
  const t = await watched();
  try {
    for (const payload of [{}, { kind: null }, { kind: '' }, { kind: 0 }, 'playing', null]) {
      await t.set({ kind: 'playing', projectId: 'p', projectName: 'Ad' });
      assert.deepEqual(await t.set(payload), { userId: t.user.id, activity: null }, JSON.stringify(payload));
    }
    await t.me.ack('presence:prefer', { status: 'INVISIBLE' });
    assert.equal(await t.set({ kind: 'working', projectId: 'gizli', projectName: 'Gizli' }), undefined);
    t.watcher.clear();
    await t.me.ack('presence:prefer', { status: 'ONLINE' });
    await settle(t.watcher);
    assert.equal(t.watcher.of('presence:update')[0].activity.projectId, 'gizli');
  } finally {
    t.close();
  }
});

test('library:announce reaches the other online members of the project only', async () => {
  const w = world(server);
  const u = w.users(['sender', 'm1', 'm2', 'outsider', 'hidden', 'otherOrg'], {
    sender: { avatarUrl: null }, hidden: { preference: 'INVISIBLE' },
  });
  const org = w.org([u.sender, u.m1, u.m2, u.outsider, u.hidden]);
  const project = w.project(org, [u.sender, u.m1, u.m2, u.hidden]);
  const gone = w.project(org, [u.sender, u.m1], { deleted: true });
  const foreignOrg = w.org([u.otherOrg, u.sender]);
  w.commit();
  const c = await connectAll(server, u);
  const m1b = await connect(server, u.m1);
  const sender2 = await connect(server, u.sender);
  const all = [...Object.values(c), m1b, sender2];
  const announce = (client, payload) => client.ack('library:announce', { organizationId: org, projectId: project.id, ...payload });
  try {
    const before = Date.now();
    assert.deepEqual(await announce(c.sender, { projectName: 'Kütüphane oyunu' }), { ok: true });
    await settle(...all);
    const [payload] = c.m2.of('library:playing');
    assert.deepEqual(Object.keys(payload), ['user', 'projectId', 'projectName', 'at']);
    assert.deepEqual(payload.user, { id: u.sender.id, username: u.sender.username, displayName: u.sender.displayName, avatarUrl: null });
    assert.equal(payload.projectId, project.id);
    assert.equal(payload.projectName, 'Kütüphane oyunu');
    assert.ok(payload.at >= before && payload.at <= Date.now() + 5);
    for (const client of [c.m1, m1b]) assert.deepEqual(client.of('library:playing'), [payload]);
    for (const client of [c.sender, sender2, c.outsider, c.otherOrg]) assert.deepEqual(client.of('library:playing'), []);
    assert.deepEqual(c.hidden.of('library:playing'), [payload], 'recipients are not filtered by their preference');

    for (const client of all) client.clear();
    assert.deepEqual(await announce(c.sender, {}), { ok: true });
    await settle(c.m2);
    assert.equal(c.m2.of('library:playing')[0].projectName, '');

    for (const client of all) client.clear();
    assert.deepEqual(await announce(c.outsider, { projectName: 'x' }), { ok: false }, 'not a member of the project');
    assert.deepEqual(await announce(c.sender, { organizationId: foreignOrg }), { ok: false }, 'project of another organization');
    assert.deepEqual(await announce(c.sender, { projectId: gone.id }), { ok: false }, 'project in the recycle bin');
    assert.deepEqual(await c.sender.ack('library:announce', { projectId: project.id }), { ok: false }, 'no organization');
    // An organization id the database cannot take makes the membership check fail: refused as a
    // non-member is.
    assert.deepEqual(await announce(c.sender, { organizationId: `${org}\u0000` }), { ok: false }, 'membership check failed');
    assert.deepEqual(await announce(c.hidden, { projectName: 'x' }), { ok: true }, 'invisible: nothing is sent');
    await settle(...all);
    for (const client of all) assert.deepEqual(client.of('library:playing'), []);
  } finally {
    closeAll(...all);
  }
});

test('document:cursor goes from a user with access to the other users of the document', async () => {
  const w = world(server);
  const u = w.users(['owner', 'h1', 'h2', 'member', 'lonely'], { owner: { avatarUrl: '/uploads/a.png' } });
  const org = w.org([u.owner, u.h1, u.h2, u.member, u.lonely]);
  const project = w.project(org, [u.owner, u.h1, u.h2, u.member, u.lonely]);
  const doc = w.document(project, u.owner, [u.h1, u.h2]);
  const solo = w.document(project, u.lonely);
  const other = w.project(org, [u.owner]);
  const gone = w.project(org, [u.owner], { deleted: true });
  const goneDoc = w.document(gone, u.owner, [u.h1]);
  w.commit();
  const c = await connectAll(server, u);
  const owner2 = await connect(server, u.owner);
  const all = [...Object.values(c), owner2];
  const cursor = (client, payload) =>
    client.ack('document:cursor', { organizationId: org, projectId: project.id, documentId: doc, area: 'PAGE', x: 1, y: 2, ...payload });
  try {
    const before = Date.now();
    assert.deepEqual(await cursor(c.owner, { x: 123.4, y: -7 }), { ok: true });
    await settle(...all);
    const [payload] = c.h1.of('document:cursor');
    assert.deepEqual(Object.keys(payload), ['documentId', 'userId', 'displayName', 'avatarUrl', 'area', 'x', 'y', 'at']);
    assert.deepEqual({ ...payload, at: 0 }, {
      documentId: doc, userId: u.owner.id, displayName: u.owner.displayName, avatarUrl: '/uploads/a.png', area: 'PAGE', x: 123.4, y: -7, at: 0,
    });
    assert.ok(payload.at >= before);
    assert.deepEqual(c.h2.of('document:cursor'), [payload]);
    for (const client of [c.owner, owner2, c.member]) assert.deepEqual(client.of('document:cursor'), []);

    for (const client of all) client.clear();
    assert.deepEqual(await cursor(c.h1, { area: 'CANVAS' }), { ok: true });
    await settle(...all);
    assert.equal(c.owner.of('document:cursor').length, 1);
    assert.equal(owner2.of('document:cursor').length, 1);
    assert.deepEqual(c.h2.of('document:cursor')[0].area, 'CANVAS');
    assert.deepEqual(c.h1.of('document:cursor'), []);

    for (const [x, relayed] of [[7, 7], [250000, 100000], [-250000, -100000], [-0.5, -0.5], [undefined, 0]]) {
      c.h2.clear();
      await cursor(c.owner, x === undefined ? { x: undefined } : { x });
      await settle(c.h2);
      assert.equal(c.h2.of('document:cursor')[0].x, relayed, JSON.stringify(x));
    }

    for (const client of all) client.clear();
    // Off the payload's schema (a number as text, a list, null, an id that is no text), or not the
    // sender's to open.
    const refused = [
      [c.owner, { area: 'page' }], [c.owner, { area: undefined }], [c.owner, { area: ['PAGE'] }], [c.owner, { documentId: '' }],
      [c.owner, { x: '12' }], [c.owner, { y: '12' }], [c.owner, { x: [] }], [c.owner, { y: null }], [c.owner, { x: true }],
      [c.owner, { documentId: [doc] }], [c.owner, { projectId: { id: project.id } }],
      [c.member, {}], [c.owner, { projectId: other.id }], [c.owner, { organizationId: 'baska' }],
      [c.owner, { projectId: gone.id, documentId: goneDoc }],
    ];
    for (const [client, extra] of refused) assert.deepEqual(await cursor(client, extra), { ok: false }, JSON.stringify(extra));
    assert.deepEqual(await cursor(c.lonely, { documentId: solo }), { ok: true }, 'nobody else: nothing to send');
    await settle(...all);
    for (const client of all) assert.deepEqual(client.of('document:cursor'), []);
  } finally {
    closeAll(...all);
  }
});

// Friend requests, acceptance, the friend list, removal and blocks: answers, rows and events.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import { ISO_MS } from './lib/answers.mjs';
import {
  socialWorld, listen, closeAll, settle, q, randomUUID, call, err, invalid, card, sqlJson,
  USER_BLOCKED, USER_NOT_FOUND,
} from './social-fixture.mjs';

const server = serverPerFile();

const REQUEST_NOT_FOUND = err('FRIEND_REQUEST_NOT_FOUND', 'Arkadaşlık isteği bulunamadı.', { safe: true });
const friendshipRows = (a, b) => sqlJson(server, `SELECT coalesce(json_agg(json_build_object('id', id,
    'requesterId', "requesterId", 'addresseeId', "addresseeId", 'status', status, 'acceptedAt', "acceptedAt" IS NOT NULL)), '[]')
  FROM "Friendship" WHERE ${q(a.id)} IN ("requesterId", "addresseeId") AND ${q(b.id)} IN ("requesterId", "addresseeId")`);
const send = (from, body) => call(server, from, 'POST', '/friends/requests', body);

test('a request by id or by "  @@name " answers 201, stores PENDING and tells both', async () => {
  const w = socialWorld(server);
  const u = w.users(['ayse', 'bora', 'cem']);
  w.commit();
  const [a, b] = await listen(server, u.ayse, u.bora);
  try {
    const r = await send(u.ayse, { userId: `  ${u.bora.id}\u00a0`, username: 'nobody' });
    assert.equal(r.status, 201);
    assert.equal(r.text, JSON.stringify({ status: 'PENDING', requestId: r.json.requestId, user: card(u.bora) }));
    const [row] = friendshipRows(u.ayse, u.bora);
    assert.deepEqual(row, { id: r.json.requestId, requesterId: u.ayse.id, addresseeId: u.bora.id, status: 'PENDING', acceptedAt: false });
    const createdAt = server.sql(`SELECT to_char("createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"') FROM "Friendship" WHERE id = ${q(row.id)}`).trim();
    const event = { requestId: row.id, from: card(u.ayse), to: card(u.bora), createdAt };
    for (const c of [a, b]) {
      const [got] = await c.wait('friend:request');
      assert.equal(JSON.stringify(got), JSON.stringify(event));
    }
    assert.match(createdAt, ISO_MS);

    // Blanks, then "@" signs, then the user name in another case.
    const byName = await send(u.cem, { userId: '   ', username: `  @@${u.bora.username.toUpperCase()} ` });
    assert.equal(byName.status, 201, byName.text);
    assert.equal(byName.json.user.id, u.bora.id);
    // A number as "userId" counts as not given.
    const numeric = await send(u.cem, { userId: 5, username: u.ayse.username });
    assert.equal(numeric.json.user?.id, u.ayse.id);
  } finally {
    closeAll(a, b);
  }
});

test('request refusals in the order of the checks, writing nothing', async () => {
  const w = socialWorld(server);
  const u = w.users(['me', 'target', 'blocked', 'blocker', 'mutual', 'banned', 'friend', 'asked']);
  w.block(u.me, u.blocked);
  w.block(u.blocker, u.me);
  w.block(u.me, u.mutual);
  w.block(u.mutual, u.me);
  w.ban(u.banned);
  w.friends(u.me, u.friend);
  w.friends(u.me, u.asked, 'PENDING');
  w.commit();
  const nameRequired = invalid('username', 'Kullanıcı adı gerekli.');
  const cases = [
    [{}, 400, nameRequired],
    [{ username: '@' }, 400, nameRequired],
    [{ username: ' @@@ ' }, 400, nameRequired],
    [{ username: ' \u3000 ' }, 400, nameRequired],
    [{ userId: '', username: 5 }, 400, nameRequired],
    [{ username: `@ ${u.target.username}` }, 404, USER_NOT_FOUND],
    [{ userId: randomUUID(), username: u.target.username }, 404, USER_NOT_FOUND],
    [{ userId: u.banned.id }, 404, USER_NOT_FOUND],
    [{ username: u.banned.username }, 404, USER_NOT_FOUND],
    [{ userId: u.me.id }, 409, err('SELF_FRIEND', 'Kendine arkadaşlık isteği gönderemezsin.', { safe: true })],
    [{ userId: u.blocked.id }, 409, err('BLOCKED_BY_ME', 'Bu kişiyi engelledin. Önce engeli kaldır.', { safe: true })],
    [{ userId: u.blocker.id }, 403, USER_BLOCKED],
    [{ userId: u.mutual.id }, 409, err('BLOCKED_BY_ME', 'Bu kişiyi engelledin. Önce engeli kaldır.', { safe: true })],
    [{ userId: u.friend.id }, 409, err('ALREADY_FRIENDS', 'Zaten arkadaşsınız.', { safe: true })],
    [{ userId: u.asked.id }, 409, err('FRIEND_REQUEST_EXISTS', 'Bu kişiye zaten istek gönderdin.', { safe: true })],
  ];
  const before = server.sql('SELECT count(*) FROM "Friendship"');
  for (const [body, status, answer] of cases) {
    const r = await send(u.me, body);
    assert.equal(r.status, status, JSON.stringify(body));
    assert.equal(r.text, JSON.stringify(answer), JSON.stringify(body));
  }
  assert.equal(server.sql('SELECT count(*) FROM "Friendship"'), before);
  // Twice: the first one stores, the second is refused.
  assert.equal((await send(u.me, { userId: u.target.id })).status, 201);
  assert.equal((await send(u.me, { userId: u.target.id })).json.code, 'FRIEND_REQUEST_EXISTS');
  assert.equal(friendshipRows(u.me, u.target).length, 1);
  assert.equal((await call(server, null, 'POST', '/friends/requests', { userId: u.target.id })).status, 401);
});

test('sending back, accepting, declining and cancelling; the wrong party gets 404', async () => {
  const w = socialWorld(server);
  const u = w.users(['req', 'addr', 'third']);
  w.commit();
  const [r1, a1] = await listen(server, u.req, u.addr);
  try {
    const first = (await send(u.req, { userId: u.addr.id })).json.requestId;
    const wrong = [
      [u.req, 'POST', `/friends/requests/${first}/accept`],
      [u.third, 'POST', `/friends/requests/${first}/accept`],
      [u.req, 'POST', `/friends/requests/${first}/decline`],
      [u.addr, 'DELETE', `/friends/requests/${first}`],
      [u.addr, 'POST', `/friends/requests/${randomUUID()}/accept`],
    ];
    for (const [who, method, path] of wrong) {
      const r = await call(server, who, method, path);
      assert.equal(r.status, 404, `${method} ${path}`);
      assert.equal(r.text, JSON.stringify(REQUEST_NOT_FOUND));
    }
    assert.equal(friendshipRows(u.req, u.addr)[0].status, 'PENDING');

    // The addressee sending a request back accepts the pending one.
    r1.clear();
    a1.clear();
    const back = await send(u.addr, { username: u.req.username });
    assert.equal(back.status, 201);
    assert.equal(back.text, JSON.stringify({ status: 'ACCEPTED', requestId: first, user: card(u.req, 'ONLINE') }));
    const payload = { requestId: first, requester: card(u.req, 'ONLINE'), addressee: card(u.addr, 'ONLINE') };
    for (const c of [r1, a1]) assert.equal(JSON.stringify((await c.wait('friend:accepted'))[0]), JSON.stringify(payload));
    assert.deepEqual(friendshipRows(u.req, u.addr)[0].acceptedAt, true);
    const again = await call(server, u.addr, 'POST', `/friends/requests/${first}/accept`);
    assert.equal(again.text, JSON.stringify(REQUEST_NOT_FOUND));

    // Declining and cancelling: {"removed": true} and "friend:removed" to both, requester first.
    for (const reason of ['declined', 'cancelled']) {
      const id = (await send(u.req, { userId: u.third.id })).json.requestId;
      const cancel = reason === 'cancelled';
      const actor = cancel ? u.req : u.third;
      r1.clear();
      const r = await call(server, actor, cancel ? 'DELETE' : 'POST', cancel ? `/friends/requests/${id}` : `/friends/requests/${id}/decline`);
      assert.equal(r.status, 200, reason);
      assert.equal(r.text, '{"removed":true}');
      const [event] = await r1.wait('friend:removed');
      assert.equal(JSON.stringify(event), JSON.stringify({ requestId: id, userIds: [u.req.id, u.third.id], byId: actor.id, reason }));
      assert.deepEqual(friendshipRows(u.req, u.third), []);
    }
  } finally {
    closeAll(r1, a1);
  }
});

test('a pending request across a block cannot be accepted until the block is lifted', async () => {
  const w = socialWorld(server);
  const u = w.users(['req', 'addr']);
  w.friends(u.req, u.addr, 'PENDING');
  w.block(u.req, u.addr);
  w.commit();
  const [{ id }] = friendshipRows(u.req, u.addr);
  let r = await call(server, u.addr, 'POST', `/friends/requests/${id}/accept`);
  assert.equal(r.status, 403);
  assert.equal(r.text, JSON.stringify(USER_BLOCKED));
  assert.equal(friendshipRows(u.req, u.addr)[0].status, 'PENDING');
  assert.equal((await call(server, u.req, 'DELETE', `/blocks/${u.addr.id}`)).status, 200);
  r = await call(server, u.addr, 'POST', `/friends/requests/${id}/accept`);
  assert.equal(r.status, 201);
  assert.equal(r.json.status, 'ACCEPTED');
});

test('accepting gives the pair a shared organization when they have none', async () => {
  const w = socialWorld(server);
  const memberships = (user) => sqlJson(server, `SELECT coalesce(json_agg(json_build_object('org', "organizationId", 'role', role,
      'permissions', permissions, 'denied', "deniedPermissions") ORDER BY "joinedAt", "organizationId"), '[]')
    FROM "OrganizationMember" WHERE "userId" = ${q(user.id)}`);
  const u = w.users(['r1', 'a1', 'r2', 'a2', 'r3', 'a3', 'r4', 'a4']);
  const o1 = w.org([u.r1]);
  const o2 = w.org([u.r1]);
  w.sql(`UPDATE "OrganizationMember" SET "joinedAt" = now() - interval '1 day' WHERE "organizationId" = ${q(o1)}`);
  const o3 = w.org([u.a2]);
  const shared = w.org([u.r4, u.a4]);
  w.org([u.r4]);
  for (const k of ['1', '2', '3', '4']) w.friends(u[`r${k}`], u[`a${k}`], 'PENDING');
  w.commit();
  const accept = async (r, a) => {
    const [{ id }] = friendshipRows(r, a);
    const answer = await call(server, a, 'POST', `/friends/requests/${id}/accept`);
    assert.equal(answer.status, 201, answer.text);
    assert.equal(answer.text, JSON.stringify({ status: 'ACCEPTED', requestId: id, user: card(r, 'OFFLINE') }));
  };
  const member = (org) => ({ org, role: 'MEMBER', permissions: [], denied: [] });
  // The addressee joins the requester's earliest organization, and only that one.
  await accept(u.r1, u.a1);
  assert.deepEqual(memberships(u.a1), [member(o1)]);
  // A requester without any joins the addressee's.
  await accept(u.r2, u.a2);
  assert.deepEqual(memberships(u.r2), [member(o3)]);
  // Neither has one: nothing is written, the acceptance stands.
  await accept(u.r3, u.a3);
  assert.deepEqual([memberships(u.r3), memberships(u.a3)], [[], []]);
  // Already sharing one: nothing is added.
  await accept(u.r4, u.a4);
  assert.deepEqual(memberships(u.a4).map((m) => m.org), [shared]);
});

test('accepting sends each party a presence update about the other with the stored status', async () => {
  const w = socialWorld(server);
  const u = w.users(['req', 'addr']);
  w.friends(u.req, u.addr, 'PENDING');
  w.commit();
  const [r, a] = await listen(server, u.req, u.addr);
  try {
    server.sql(`UPDATE "User" SET status = 'BUSY' WHERE id = ${q(u.req.id)}; UPDATE "User" SET status = 'AWAY' WHERE id = ${q(u.addr.id)}`);
    const [{ id }] = friendshipRows(u.req, u.addr);
    assert.equal((await call(server, u.addr, 'POST', `/friends/requests/${id}/accept`)).status, 201);
    await settle(r, a);
    assert.deepEqual(a.names(), ['friend:accepted', 'presence:update']);
    assert.deepEqual(r.names(), ['friend:accepted', 'presence:update']);
    assert.equal(JSON.stringify(a.of('presence:update')[0]), JSON.stringify({ userId: u.req.id, status: 'BUSY', activity: null }));
    assert.equal(JSON.stringify(r.of('presence:update')[0]), JSON.stringify({ userId: u.addr.id, status: 'AWAY', activity: null }));
    assert.equal(a.of('friend:accepted')[0].requester.status, 'BUSY');
  } finally {
    closeAll(r, a);
  }
});

test('GET /friends: the four lists, their orders and the banned users', async () => {
  const w = socialWorld(server);
  const empty = w.user('yalniz');
  const me = w.user('ben');
  const names = { f1: 'beta', f2: 'Alfa', f3: 'alfa', f4: 'Banned', i1: 'i1', i2: 'i2', i3: 'i3', o1: 'o1', o2: 'o2', b1: 'b1', b2: 'b2' };
  const u = {};
  for (const [k, displayName] of Object.entries(names)) {
    u[k] = w.user(k);
    u[k].displayName = displayName;
    w.sql(`UPDATE "User" SET "displayName" = ${q(displayName)} WHERE id = ${q(u[k].id)}`);
  }
  u.f1.title = 'Ünvan';
  w.sql(`UPDATE "User" SET title = 'Ünvan', status = 'BUSY' WHERE id = ${q(u.f1.id)}`);
  const row = (id, req, addr, status, created, accepted = null) =>
    w.sql(`INSERT INTO "Friendship" (id, "requesterId", "addresseeId", status, "createdAt", "acceptedAt")
           VALUES (${q(id)}, ${q(req.id)}, ${q(addr.id)}, ${q(status)}, ${q(created)}, ${q(accepted)})`);
  const ids = Object.fromEntries(Object.keys(names).map((k) => [k, randomUUID()]));
  row(ids.f1, me, u.f1, 'ACCEPTED', '2026-01-01 00:00:00', '2026-01-05 00:00:00.123');
  row(ids.f2, u.f2, me, 'ACCEPTED', '2026-01-02 00:00:00.250');
  row(ids.f3, me, u.f3, 'ACCEPTED', '2026-01-03 00:00:00', '2026-01-04 00:00:00');
  row(ids.f4, me, u.f4, 'ACCEPTED', '2026-01-03 00:00:00', '2026-01-04 00:00:00');
  row(ids.i1, u.i1, me, 'PENDING', '2026-02-01 00:00:00');
  row(ids.i2, u.i2, me, 'PENDING', '2026-02-03 00:00:00');
  row(ids.i3, u.i3, me, 'PENDING', '2026-02-02 00:00:00');
  row(ids.o1, me, u.o1, 'PENDING', '2026-02-01 00:00:00');
  row(ids.o2, me, u.o2, 'PENDING', '2026-02-04 00:00:00');
  w.sql(`INSERT INTO "UserBlock" ("blockerId", "blockedId", "createdAt") VALUES
           (${q(me.id)}, ${q(u.b1.id)}, '2026-03-01'), (${q(me.id)}, ${q(u.b2.id)}, '2026-03-02'), (${q(u.b1.id)}, ${q(me.id)}, '2026-03-03')`);
  w.ban(u.f4);
  w.ban(u.i3);
  w.ban(u.b2);
  w.commit();

  let r = await call(server, empty, 'GET', '/friends');
  assert.equal(r.text, '{"friends":[],"incoming":[],"outgoing":[],"blocked":[]}');

  r = await call(server, me, 'GET', '/friends');
  assert.equal(r.status, 200);
  const friend = (k, status, since) => ({ ...card(u[k]), status, since });
  const [alfaFirst, alfaSecond] = [u.f2, u.f3].sort((x, y) => (x.id < y.id ? -1 : 1));
  const expected = {
    friends: [
      friend(alfaFirst === u.f2 ? 'f2' : 'f3', 'OFFLINE', alfaFirst === u.f2 ? '2026-01-02T00:00:00.250Z' : '2026-01-04T00:00:00.000Z'),
      friend(alfaSecond === u.f2 ? 'f2' : 'f3', 'OFFLINE', alfaSecond === u.f2 ? '2026-01-02T00:00:00.250Z' : '2026-01-04T00:00:00.000Z'),
      friend('f1', 'BUSY', '2026-01-05T00:00:00.123Z'),
    ],
    incoming: [
      { id: ids.i2, user: card(u.i2), createdAt: '2026-02-03T00:00:00.000Z' },
      { id: ids.i1, user: card(u.i1), createdAt: '2026-02-01T00:00:00.000Z' },
    ],
    outgoing: [
      { id: ids.o2, user: card(u.o2), createdAt: '2026-02-04T00:00:00.000Z' },
      { id: ids.o1, user: card(u.o1), createdAt: '2026-02-01T00:00:00.000Z' },
    ],
    blocked: [
      { user: card(u.b2), createdAt: '2026-03-02T00:00:00.000Z' },
      { user: card(u.b1), createdAt: '2026-03-01T00:00:00.000Z' },
    ],
  };
  assert.equal(r.text, JSON.stringify(expected));
});

test('removing a friend or a request: "friend:removed" to both, presence only without a shared project', async () => {
  const w = socialWorld(server);
  const u = w.users(['me', 'colleague', 'stranger', 'asker', 'nobody']);
  w.project(w.org([u.me, u.colleague]), [u.me, u.colleague]);
  w.friends(u.me, u.colleague);
  w.friends(u.stranger, u.me);
  w.friends(u.asker, u.me, 'PENDING');
  w.commit();
  const keys = ['me', 'colleague', 'stranger', 'asker'];
  const clients = Object.fromEntries((await listen(server, ...keys.map((k) => u[k]))).map((c, i) => [keys[i], c]));
  try {
    for (const [k, sharesProject] of [['colleague', true], ['stranger', false], ['asker', false]]) {
      const [row] = friendshipRows(u.me, u[k]);
      await settle(clients.me, clients[k]);
      clients.me.clear();
      clients[k].clear();
      const r = await call(server, u.me, 'DELETE', `/friends/${u[k].id}`);
      assert.equal(r.status, 200, k);
      assert.equal(r.text, '{"removed":true}');
      assert.deepEqual(friendshipRows(u.me, u[k]), []);
      await settle(clients.me, clients[k]);
      const removed = { requestId: row.id, userIds: [row.requesterId, row.addresseeId], byId: u.me.id, reason: 'removed' };
      const offline = (id) => ({ userId: id, status: 'OFFLINE', activity: null });
      for (const [c, about] of [[clients.me, u[k]], [clients[k], u.me]]) {
        assert.deepEqual(c.names(), sharesProject ? ['friend:removed'] : ['friend:removed', 'presence:update'], k);
        assert.equal(JSON.stringify(c.of('friend:removed')[0]), JSON.stringify(removed));
        if (!sharesProject) assert.equal(JSON.stringify(c.of('presence:update')[0]), JSON.stringify(offline(about.id)));
      }
    }
    const r = await call(server, u.me, 'DELETE', `/friends/${u.nobody.id}`);
    assert.equal(r.status, 404);
    assert.equal(r.text, JSON.stringify(err('NOT_FRIENDS', 'Bu kişiyle arkadaş değilsin.', { safe: true })));
  } finally {
    closeAll(...Object.values(clients));
  }
});

test('blocking ends a friendship or request and keeps the first createdAt; unblocking tells the caller only', async () => {
  const w = socialWorld(server);
  const u = w.users(['me', 'friend', 'asker', 'asked', 'blocksMe']);
  w.friends(u.me, u.friend);
  w.friends(u.asker, u.me, 'PENDING');
  w.friends(u.me, u.asked, 'PENDING');
  w.block(u.blocksMe, u.me);
  w.commit();
  const [mine, theirs] = await listen(server, u.me, u.friend);
  try {
    let r = await call(server, u.me, 'POST', `/blocks/${u.me.id}`);
    assert.equal(r.text, JSON.stringify(err('SELF_BLOCK', 'Kendini engelleyemezsin.', { safe: true })));
    r = await call(server, u.me, 'POST', `/blocks/${randomUUID()}`);
    assert.equal(r.status, 404);
    assert.equal(r.text, JSON.stringify(USER_NOT_FOUND));
    assert.equal(server.sql(`SELECT count(*) FROM "UserBlock" WHERE "blockerId" = ${q(u.me.id)}`).trim(), '0');

    for (const k of ['friend', 'asker', 'asked']) {
      r = await call(server, u.me, 'POST', `/blocks/${u[k].id}`);
      assert.equal(r.status, 201, k);
      assert.equal(r.text, JSON.stringify({ blocked: true, user: card(u[k]) }));
      assert.deepEqual(friendshipRows(u.me, u[k]), [], k);
    }
    const blockedEvent = JSON.stringify({ byId: u.me.id, userId: u.friend.id });
    assert.equal(JSON.stringify((await theirs.wait('friend:blocked'))[0]), blockedEvent);
    // Blocking again answers 201, keeps the first row and tells both again.
    const createdAt = () => server.sql(`SELECT "createdAt" FROM "UserBlock" WHERE "blockerId" = ${q(u.me.id)} AND "blockedId" = ${q(u.friend.id)}`).trim();
    const first = createdAt();
    await new Promise((res) => setTimeout(res, 5));
    assert.equal((await call(server, u.me, 'POST', `/blocks/${u.friend.id}`)).status, 201);
    assert.equal(createdAt(), first);
    assert.equal((await theirs.wait('friend:blocked', 2)).length, 2);

    // Unblocking: only the caller's own block counts, and only the caller is told.
    await settle(mine, theirs);
    mine.clear();
    theirs.clear();
    r = await call(server, u.me, 'DELETE', `/blocks/${u.friend.id}`);
    assert.equal(r.status, 200);
    assert.equal(r.text, '{"blocked":false}');
    await settle(mine, theirs);
    assert.deepEqual(mine.events, [['friend:unblocked', { byId: u.me.id, userId: u.friend.id }]]);
    assert.deepEqual(theirs.events, []);
    assert.deepEqual(friendshipRows(u.me, u.friend), []);
    const notBlocked = JSON.stringify(err('NOT_BLOCKED', 'Bu kişi engelli değil.', { safe: true }));
    for (const other of [u.friend, u.blocksMe]) {
      r = await call(server, u.me, 'DELETE', `/blocks/${other.id}`);
      assert.equal(r.status, 404);
      assert.equal(r.text, notBlocked);
    }
  } finally {
    closeAll(mine, theirs);
  }
});

// Direct conversations: opening (home and project scope, every refusal in order), the list and
// its filters, the read mark and the hidden state.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import { ISO_MS, PROJECT_NOT_FOUND } from './lib/answers.mjs';
import { signAccessToken, userInsert } from './lib/users.mjs';
import {
  socialWorld, listen, closeAll, settle, q, randomUUID, call, err, invalid, sqlJson,
  USER_BLOCKED, ORG_NOT_FOUND, CONVERSATION_NOT_FOUND, CLOSED, NO_DIRECT_SEND,
} from './social-fixture.mjs';

const server = serverPerFile();

const open = (caller, org, body) => call(server, caller, 'POST', `/organizations/${org}/direct`, body);
const other = (u) => ({ id: u.id, username: u.username, displayName: u.displayName, status: 'OFFLINE', avatarUrl: u.avatarUrl ?? null, title: null });
const conversationRow = (id) => sqlJson(server, `SELECT json_build_object('a', "userAId", 'b', "userBId", 'projectId', "projectId",
    'aHidden', "userAHidden", 'bHidden', "userBHidden", 'aRead', "userALastReadAt", 'bRead', "userBLastReadAt", 'updatedAt', "updatedAt")
  FROM "DirectConversation" WHERE id = ${q(id)}`);

// An organization of five members with a project of three, a friend outside it and a stranger.
function cast() {
  const w = socialWorld(server);
  const u = w.users(['me', 'peer', 'blocker', 'lonely', 'mute', 'friend', 'outsider']);
  const org = w.org([u.me, u.peer, u.blocker, u.lonely, u.mute]);
  const project = w.project(org, [u.me, u.peer, u.blocker, u.mute]);
  w.deny(project, u.mute, ['direct.send']);
  w.block(u.blocker, u.me);
  w.friends(u.me, u.friend);
  w.commit();
  return { w, u, org, project };
}

test('open refusals come in the order of the checks', async () => {
  const { w, u, org, project } = cast();
  const foreign = w.project(w.org([u.outsider]), [u.outsider]);
  w.commit();
  const cases = [
    [u.outsider, {}, 400, invalid('userId')],
    [u.outsider, { userId: 5, projectId: project.id }, 400, invalid('userId')],
    [u.outsider, { userId: u.me.id }, 404, ORG_NOT_FOUND],
    [u.me, { userId: u.me.id, projectId: 'whatever' }, 409, err('SELF_CONVERSATION', 'Kendinle sohbet başlatamazsın.')],
    // Project scope.
    [u.me, { userId: u.peer.id, projectId: foreign.id }, 404, PROJECT_NOT_FOUND],
    [u.me, { userId: u.lonely.id, projectId: project.id }, 403, err('NOT_PROJECT_MEMBER', 'Bu kişi projenin üyesi değil.', { safe: true })],
    [u.me, { userId: u.blocker.id, projectId: project.id }, 403, USER_BLOCKED],
    [u.blocker, { userId: u.me.id, projectId: project.id }, 403, USER_BLOCKED],
    [u.mute, { userId: u.peer.id, projectId: project.id }, 403, NO_DIRECT_SEND],
    // Home scope.
    [u.me, { userId: u.outsider.id }, 404, ORG_NOT_FOUND],
    [u.me, { userId: randomUUID() }, 404, ORG_NOT_FOUND],
    [u.me, { userId: u.blocker.id }, 403, USER_BLOCKED],
    [u.me, { userId: u.lonely.id, projectId: '' }, 403, err('NO_SHARED_PROJECT', 'Bu kişiyle arkadaş değilsin ve ortak bir projen yok.', { safe: true })],
    [u.mute, { userId: u.peer.id }, 403, NO_DIRECT_SEND],
  ];
  for (const [caller, body, status, answer] of cases) {
    const r = await open(caller, org, body);
    assert.equal(r.status, status, `${caller.username} ${JSON.stringify(body)}`);
    assert.equal(r.text, JSON.stringify(answer), `${caller.username} ${JSON.stringify(body)}`);
  }
  assert.equal(server.sql(`SELECT count(*) FROM "DirectConversation" WHERE "organizationId" = ${q(org)}`).trim(), '0');
  assert.equal(server.sql(`SELECT count(*) FROM "OrganizationMember" WHERE "organizationId" = ${q(org)} AND "userId" = ${q(u.outsider.id)}`).trim(), '0');
});

test('a new home conversation: the ordered pair, the answer and the event to both', async () => {
  const { u, org } = cast();
  const [mine, theirs] = await listen(server, u.me, u.peer);
  try {
    const r = await open(u.me, org, { userId: u.peer.id, projectId: null });
    assert.equal(r.status, 201);
    const c = r.json;
    assert.equal(r.text, JSON.stringify({
      id: c.id, projectId: null, hidden: false, user: { ...other(u.peer), status: 'ONLINE' }, friend: false, blockedByMe: false,
      updatedAt: c.updatedAt, lastReadAt: null, unread: 0, lastMessage: null,
    }));
    assert.match(c.updatedAt, ISO_MS);
    const row = conversationRow(c.id);
    assert.deepEqual([row.a, row.b], [u.me.id, u.peer.id].sort());
    for (const s of [mine, theirs]) {
      assert.equal(JSON.stringify((await s.wait('direct:conversation'))[0]), JSON.stringify({ conversationId: c.id, projectId: null }));
    }
    // Opened again (by either side, "projectId" empty): the same conversation, no event.
    await settle(mine, theirs);
    mine.clear();
    theirs.clear();
    for (const [caller, peer] of [[u.me, u.peer], [u.peer, u.me]]) {
      const again = await open(caller, org, { userId: peer.id, projectId: '' });
      assert.equal(again.status, 201);
      assert.equal(again.json.id, c.id);
    }
    await settle(mine, theirs);
    assert.deepEqual([mine.names(), theirs.names()], [[], []]);
  } finally {
    closeAll(mine, theirs);
  }
});

test('the pair is stored in byte order, whoever opens', async () => {
  // Ids whose byte order and case-folded order disagree.
  const ids = ['Zeta-' + randomUUID(), 'alpha-' + randomUUID()];
  server.sql(ids.map((id) => userInsert({ id, email: `${id}@example.com`, username: id.toLowerCase(), displayName: id })).join(';'));
  const [upper, lower] = ids.map((id) => ({ id, token: signAccessToken(server.env.JWT_ACCESS_SECRET, id, id) }));
  const w = socialWorld(server);
  const org = w.org([upper, lower]);
  w.friends(upper, lower);
  w.commit();
  const r = await open(lower, org, { userId: upper.id });
  assert.equal(r.status, 201, r.text);
  const row = conversationRow(r.json.id);
  assert.deepEqual([row.a, row.b], ids);
});

test('a friend outside the organization joins it; a home conversation with a blocker is still returned', async () => {
  const { w, u, org, project } = cast();
  const r = await open(u.me, org, { userId: u.friend.id });
  assert.equal(r.status, 201);
  assert.equal(r.json.friend, true);
  assert.equal(server.sql(`SELECT role || ' ' || permissions::text || ' ' || "deniedPermissions"::text FROM "OrganizationMember"
    WHERE "organizationId" = ${q(org)} AND "userId" = ${q(u.friend.id)}`).trim(), 'MEMBER {} {}');

  // Conversations that exist already with a user who has since blocked the caller.
  const home = w.conversation(org, u.me, u.blocker);
  const pid = randomUUID();
  const [x, y] = [u.me.id, u.blocker.id].sort();
  w.sql(`INSERT INTO "DirectConversation" (id, "organizationId", "projectId", "userAId", "userBId", "updatedAt")
         VALUES (${q(pid)}, ${q(org)}, ${q(project.id)}, ${q(x)}, ${q(y)}, now())`);
  w.commit();
  const again = await open(u.me, org, { userId: u.blocker.id });
  assert.equal(again.status, 201);
  assert.equal(again.json.id, home);
  const inProject = await open(u.me, org, { userId: u.blocker.id, projectId: project.id });
  assert.equal(inProject.status, 403);
  assert.equal(inProject.text, JSON.stringify(USER_BLOCKED));
  // The blocker sees the flag.
  const seen = await open(u.blocker, org, { userId: u.me.id });
  assert.equal(seen.json.blockedByMe, true);
});

test('a project conversation, closed when a member leaves and open again when he is back', async () => {
  const { w, u, org, project } = cast();
  const [mine, theirs] = await listen(server, u.me, u.peer);
  try {
    const r = await open(u.me, org, { userId: u.peer.id, projectId: project.id });
    assert.equal(r.status, 201);
    assert.equal(r.json.projectId, project.id);
    const event = JSON.stringify({ conversationId: r.json.id, projectId: project.id });
    for (const s of [mine, theirs]) assert.equal(JSON.stringify((await s.wait('direct:conversation'))[0]), event);
    const home = (await open(u.me, org, { userId: u.peer.id })).json.id;
    assert.notEqual(home, r.json.id);

    const list = async (query = '') => (await call(server, u.me, 'GET', `/organizations/${org}/direct${query}`)).json.map((c) => c.id);
    const read = () => call(server, u.me, 'POST', `/organizations/${org}/direct/${r.json.id}/read`);
    w.sql(`DELETE FROM "ProjectMember" WHERE "projectId" = ${q(project.id)} AND "userId" = ${q(u.peer.id)}`);
    w.commit();
    assert.deepEqual(await list(), [home]);
    let res = await read();
    assert.equal(res.status, 403);
    assert.equal(res.text, JSON.stringify(CLOSED));
    // A closed conversation can still be hidden and shown.
    res = await call(server, u.me, 'PUT', `/organizations/${org}/direct/${r.json.id}/hidden`, { hidden: true });
    assert.equal(res.status, 200);
    w.member(project, u.peer);
    w.commit();
    assert.deepEqual((await list()).sort(), [home, r.json.id].sort());
    assert.equal((await read()).status, 201);
    // In the recycle bin the project closes it again.
    w.sql(`UPDATE "Project" SET "deletedAt" = now() WHERE id = ${q(project.id)}`);
    w.commit();
    assert.equal((await read()).status, 403);
  } finally {
    closeAll(mine, theirs);
  }
});

test('the list: unread counts, last message, filters and order by activity', async () => {
  const { w, u, org, project } = cast();
  const second = w.project(org, [u.me, u.peer]);
  w.commit();
  const ids = {};
  ids.home = (await open(u.me, org, { userId: u.peer.id })).json.id;
  ids.p1 = (await open(u.me, org, { userId: u.peer.id, projectId: project.id })).json.id;
  ids.p2 = (await open(u.me, org, { userId: u.peer.id, projectId: second.id })).json.id;
  ids.friend = (await open(u.me, org, { userId: u.friend.id })).json.id;
  // Messages in the home conversation: two of the peer's, one of mine, one of a stranger blocked by me.
  const banned = w.user('engelli');
  w.block(u.me, banned);
  const msg = (conv, author, at, content = 'x') => w.sql(`INSERT INTO "DirectMessage" (id, "conversationId", "authorId", content, "createdAt")
    VALUES (${q(randomUUID())}, ${q(conv)}, ${q(author.id)}, ${q(content)}, ${q(at)})`);
  msg(ids.home, u.peer, '2026-05-01 10:00:00');
  msg(ids.home, u.peer, '2026-05-01 10:00:01');
  msg(ids.home, u.me, '2026-05-01 10:00:02');
  msg(ids.home, banned, '2026-05-01 10:00:03', 'son');
  const order = ['p2', 'friend', 'home', 'p1'];
  order.forEach((k, i) => w.sql(`UPDATE "DirectConversation" SET "updatedAt" = '2026-06-0${4 - i}' WHERE id = ${q(ids[k])}`));
  w.commit();
  const list = async (query = '') => {
    const r = await call(server, u.me, 'GET', `/organizations/${org}/direct${query}`);
    assert.equal(r.status, 200, query);
    return r.json;
  };
  const all = await list();
  assert.deepEqual(all.map((c) => c.id), order.map((k) => ids[k]));
  const home = all.find((c) => c.id === ids.home);
  assert.equal(home.unread, 2);
  const last = sqlJson(server, `SELECT json_build_object('id', id, 'content', content, 'createdAt', '2026-05-01T10:00:03.000Z', 'authorId', "authorId")
    FROM "DirectMessage" WHERE content = 'son' AND "conversationId" = ${q(ids.home)}`);
  assert.equal(JSON.stringify(home.lastMessage), JSON.stringify(last));
  assert.deepEqual(Object.keys(home), ['id', 'projectId', 'hidden', 'user', 'friend', 'blockedByMe', 'updatedAt', 'lastReadAt', 'unread', 'lastMessage']);
  // The peer's side: my message and the blocked stranger's count for him.
  const peers = (await call(server, u.peer, 'GET', `/organizations/${org}/direct?scope=home`)).json;
  assert.deepEqual(peers.map((c) => [c.id, c.unread]), [[ids.home, 2]]);

  const filters = [
    ['?scope=home', ['friend', 'home']],
    ['?scope=HOME', order],
    ['?scope=', order],
    [`?projectId=${project.id}`, ['p1']],
    ['?projectId=', order],
    [`?projectId=${project.id}&scope=home`, []],
    [`?projectId=${randomUUID()}`, []],
  ];
  for (const [query, keys] of filters) assert.deepEqual((await list(query)).map((c) => c.id), keys.map((k) => ids[k]), query);
  assert.equal((await call(server, u.lonely, 'GET', `/organizations/${org}/direct`)).text, '[]');
  const refused = await call(server, u.outsider, 'GET', `/organizations/${org}/direct`);
  assert.equal(refused.text, JSON.stringify(ORG_NOT_FOUND));

  // The read mark: 201 with the time written, nothing unread, and the conversation heads the list.
  const r = await call(server, u.me, 'POST', `/organizations/${org}/direct/${ids.home}/read`);
  assert.equal(r.status, 201);
  assert.deepEqual(Object.keys(r.json), ['lastReadAt']);
  assert.match(r.json.lastReadAt, ISO_MS);
  const after = await list();
  assert.equal(after[0].id, ids.home);
  assert.equal(after[0].unread, 0);
  assert.equal(after[0].lastReadAt, r.json.lastReadAt);
  assert.ok(after[0].updatedAt >= r.json.lastReadAt);
  const row = conversationRow(ids.home);
  assert.equal(row[row.a === u.peer.id ? 'aRead' : 'bRead'], null);
  for (const [caller, id, answer] of [[u.outsider, ids.home, ORG_NOT_FOUND], [u.lonely, ids.home, CONVERSATION_NOT_FOUND], [u.me, randomUUID(), CONVERSATION_NOT_FOUND]]) {
    const refusal = await call(server, caller, 'POST', `/organizations/${org}/direct/${id}/read`);
    assert.equal(refusal.text, JSON.stringify(answer));
  }
});

test('hiding and showing: the caller alone is told, hiding marks read, a new open shows it again', async () => {
  const { u, org } = cast();
  const id = (await open(u.me, org, { userId: u.peer.id })).json.id;
  const [mine, theirs] = await listen(server, u.me, u.peer);
  const hide = (caller, body, conversation = id) => call(server, caller, 'PUT', `/organizations/${org}/direct/${conversation}/hidden`, body);
  try {
    for (const [caller, body, answer] of [
      [u.outsider, { hidden: 'true' }, invalid('hidden')],
      [u.me, {}, invalid('hidden')],
      [u.outsider, { hidden: true }, ORG_NOT_FOUND],
      [u.lonely, { hidden: true }, CONVERSATION_NOT_FOUND],
    ]) {
      assert.equal((await hide(caller, body)).text, JSON.stringify(answer));
    }
    const before = conversationRow(id);
    const meIsA = before.a === u.me.id;
    let r = await hide(u.me, { hidden: true });
    assert.equal(r.status, 200);
    assert.equal(r.text, JSON.stringify({ id, hidden: true }));
    await settle(mine, theirs);
    assert.deepEqual(mine.events, [['direct:conversation', { conversationId: id, projectId: null, hidden: true }]]);
    assert.deepEqual(theirs.events, []);
    const hidden = conversationRow(id);
    assert.deepEqual([hidden.aHidden, hidden.bHidden], meIsA ? [true, false] : [false, true]);
    assert.notEqual(hidden[meIsA ? 'aRead' : 'bRead'], null);
    assert.equal(hidden[meIsA ? 'bRead' : 'aRead'], null);
    assert.equal(hidden.updatedAt, before.updatedAt);
    const listed = (await call(server, u.me, 'GET', `/organizations/${org}/direct`)).json;
    assert.deepEqual(listed.map((c) => [c.id, c.hidden, c.unread]), [[id, true, 0]]);

    // Opening it again shows it, tells the caller alone and leaves the read times alone.
    mine.clear();
    r = await open(u.me, org, { userId: u.peer.id });
    assert.equal(r.status, 201);
    assert.equal(r.json.hidden, false);
    await settle(mine, theirs);
    assert.deepEqual(mine.events, [['direct:conversation', { conversationId: id, projectId: null, hidden: false }]]);
    assert.deepEqual(theirs.events, []);
    const shown = conversationRow(id);
    assert.deepEqual([shown.aHidden, shown.bHidden, shown.aRead, shown.bRead], [false, false, hidden.aRead, hidden.bRead]);
    // Showing by the route leaves the read time too.
    r = await hide(u.me, { hidden: false });
    assert.equal(r.text, JSON.stringify({ id, hidden: false }));
    assert.equal(conversationRow(id)[meIsA ? 'aRead' : 'bRead'], hidden[meIsA ? 'aRead' : 'bRead']);
  } finally {
    closeAll(mine, theirs);
  }
});

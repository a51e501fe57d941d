// Direct messages and their reactions: input rules, refusals in order, pages, quotes, edits,
// deletes, the events to both participants and the reaction summary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import { ISO_MS } from './lib/answers.mjs';
import {
  socialWorld, listen, closeAll, settle, q, randomUUID, call, err, invalid, sqlJson,
  USER_BLOCKED, ORG_NOT_FOUND, CONVERSATION_NOT_FOUND, CLOSED, MESSAGE_NOT_FOUND, NO_DIRECT_SEND,
} from './social-fixture.mjs';

const server = serverPerFile();

const author = (u) => ({ id: u.id, username: u.username, displayName: u.displayName, avatarUrl: u.avatarUrl ?? null });

// Two members of an organization and a project, with a home and a project conversation.
async function pair({ avatarUrl } = {}) {
  const w = socialWorld(server);
  const u = { me: w.user('ben', { avatarUrl }), peer: w.user('sen'), outsider: w.user('dis') };
  const org = w.org([u.me, u.peer]);
  const project = w.project(org, [u.me, u.peer]);
  w.commit();
  const openIn = async (projectId) => {
    const r = await call(server, u.me, 'POST', `/organizations/${org}/direct`, { userId: u.peer.id, projectId });
    assert.equal(r.status, 201, r.text);
    return r.json.id;
  };
  const c = { w, u, org, project, home: await openIn(null), inProject: await openIn(project.id) };
  c.path = (conv = c.home, rest = '') => `/organizations/${org}/direct/${conv}/messages${rest}`;
  c.send = async (user, content, conv = c.home, extra = {}) => {
    const r = await call(server, user, 'POST', c.path(conv), { content, ...extra });
    assert.equal(r.status, 201, r.text);
    return r.json;
  };
  c.list = async (user, query = '', conv = c.home) => {
    const r = await call(server, user, 'GET', c.path(conv) + query);
    assert.equal(r.status, 200, query);
    return r.json;
  };
  // Rows written straight into the table: [author, createdAt] pairs; returns their ids.
  c.seed = (rows, conv = c.home) => {
    const ids = rows.map(() => randomUUID());
    w.sql(`INSERT INTO "DirectMessage" (id, "conversationId", "authorId", content, "createdAt") VALUES ${rows
      .map(([user, at], i) => `(${q(ids[i])}, ${q(conv)}, ${q(user.id)}, ${q(`m${i}`)}, ${q(at)})`).join(', ')}`);
    w.commit();
    return ids;
  };
  return c;
}

test('sending: the answer, the stored trimmed text, the event to both and the conversation shown again', async () => {
  const c = await pair({ avatarUrl: '/uploads/a.png' });
  const { u } = c;
  const sides = () => sqlJson(server, `SELECT json_build_object('a', "userAId", 'aHidden', "userAHidden", 'bHidden', "userBHidden",
      'aRead', to_char("userALastReadAt", 'YYYY-MM-DD HH24:MI:SS.MS'), 'bRead', to_char("userBLastReadAt", 'YYYY-MM-DD HH24:MI:SS.MS'),
      'updatedAt', to_char("updatedAt", 'YYYY-MM-DD HH24:MI:SS.MS')) FROM "DirectConversation" WHERE id = ${q(c.home)}`);
  c.w.sql(`UPDATE "DirectConversation" SET "userAHidden" = true, "userBHidden" = true WHERE id = ${q(c.home)}`);
  c.w.commit();
  const [mine, theirs] = await listen(server, u.me, u.peer);
  try {
    const r = await call(server, u.me, 'POST', c.path(), { content: '\u3000 merhaba \u00a0\n' });
    assert.equal(r.status, 201);
    const m = r.json;
    assert.match(m.createdAt, ISO_MS);
    const message = { id: m.id, content: 'merhaba', kind: 'TEXT', createdAt: m.createdAt, editedAt: null, author: author(u.me), quotedMessage: null, reactions: [] };
    assert.equal(r.text, JSON.stringify(message));
    const event = JSON.stringify({ message, conversationId: c.home, projectId: null });
    for (const s of [mine, theirs]) assert.equal(JSON.stringify((await s.wait('direct:created'))[0]), event);
    const after = sides();
    assert.deepEqual([after.aHidden, after.bHidden], [false, false]);
    const meIsA = after.a === u.me.id;
    assert.equal(after[meIsA ? 'aRead' : 'bRead'], after.updatedAt);
    assert.equal(after[meIsA ? 'bRead' : 'aRead'], null);

    // Blanks only are stored as the empty text; U+FEFF is no white space and stays.
    assert.equal((await c.send(u.peer, '  \t ')).content, '');
    assert.equal((await c.send(u.peer, '\ufeffselam ')).content, '\ufeffselam');
    // A project conversation's events name the project.
    const inProject = await c.send(u.peer, 'proje', c.inProject);
    const last = (await mine.wait('direct:created', 4))[3];
    assert.deepEqual([last.message.id, last.conversationId, last.projectId], [inProject.id, c.inProject, c.project.id]);
  } finally {
    closeAll(mine, theirs);
  }
});

test('content is counted in characters, a variation selector after a character not counted', async () => {
  const c = await pair();
  const cases = [
    ['a'.repeat(4000), 201],
    ['a'.repeat(4001), 400],
    ['\u2764\ufe0f'.repeat(4000), 201],
    ['\u2764\ufe0f'.repeat(4000) + 'a', 400],
    ['a\ufe0f\ufe0f' + 'a'.repeat(3998), 201], // the letter and the second selector count
    ['a\ufe0f\ufe0f' + 'a'.repeat(3999), 400],
    ['\ufe0f', 201], // a selector at the start counts
    ['', 400],
  ];
  for (const [content, status] of cases) {
    const r = await call(server, c.u.me, 'POST', c.path(), { content });
    assert.equal(r.status, status, `${content.length} units`);
    if (status === 400) assert.equal(r.text, JSON.stringify(invalid('content')));
  }
});

test('send refusals in the order of the checks, before anything is written', async () => {
  const c = await pair();
  const { w, u, org, project } = c;
  const blocker = w.user('engelleyen');
  const mute = w.user('sessiz');
  w.member(project, blocker);
  w.member(project, mute);
  w.deny(project, mute, ['direct.send']);
  w.commit();
  const conv = async (user, other, projectId = null) =>
    (await call(server, user, 'POST', `/organizations/${org}/direct`, { userId: other.id, projectId })).json.id;
  const blockedHome = await conv(u.me, blocker);
  const blockedProject = await conv(u.me, blocker, project.id);
  const muteProject = await conv(u.me, mute, project.id);
  w.block(blocker, u.me);
  const closed = randomUUID();
  const [x, y] = [u.me.id, u.outsider.id].sort();
  w.sql(`INSERT INTO "DirectConversation" (id, "organizationId", "projectId", "userAId", "userBId", "updatedAt")
         VALUES (${q(closed)}, ${q(org)}, ${q(project.id)}, ${q(x)}, ${q(y)}, now())`);
  w.commit();
  const other = await c.send(u.me, 'başka', c.inProject);
  const cases = [
    [u.outsider, c.home, {}, 400, invalid('content')],
    [u.outsider, c.home, { content: 5, quotedMessageId: 5 }, 400, invalid('content')],
    [u.outsider, c.home, { content: 'x', quotedMessageId: 5 }, 400, invalid('quotedMessageId')],
    [u.outsider, c.home, { content: 'x' }, 404, ORG_NOT_FOUND],
    [u.me, randomUUID(), { content: 'x' }, 404, CONVERSATION_NOT_FOUND],
    [blocker, c.home, { content: 'x' }, 404, CONVERSATION_NOT_FOUND],
    [u.me, closed, { content: 'x' }, 403, CLOSED],
    [u.me, blockedHome, { content: 'x' }, 403, USER_BLOCKED],
    [u.me, blockedProject, { content: 'x' }, 403, USER_BLOCKED],
    [mute, muteProject, { content: 'x' }, 403, NO_DIRECT_SEND],
    [u.me, c.home, { content: 'x', quotedMessageId: other.id }, 404, err('QUOTED_MESSAGE_NOT_FOUND', 'Alıntılanan mesaj bulunamadı.')],
  ];
  const count = () => server.sql(`SELECT count(*) FROM "DirectMessage" m JOIN "DirectConversation" d ON d.id = m."conversationId" WHERE d."organizationId" = ${q(org)}`).trim();
  const before = count();
  for (const [user, conversation, body, status, answer] of cases) {
    const r = await call(server, user, 'POST', c.path(conversation), body);
    assert.equal(r.status, status, `${user.username} ${JSON.stringify(body)}`);
    assert.equal(r.text, JSON.stringify(answer), `${user.username} ${JSON.stringify(body)}`);
  }
  assert.equal(count(), before);
});

test('quotes: a message of the same conversation; the empty text quotes nothing; a deleted one reads null', async () => {
  const c = await pair();
  const quoted = await c.send(c.u.peer, 'alıntı');
  const m = await c.send(c.u.me, 'cevap', c.home, { quotedMessageId: quoted.id });
  assert.equal(JSON.stringify(m.quotedMessage), JSON.stringify({ id: quoted.id, content: 'alıntı', author: { displayName: c.u.peer.displayName } }));
  assert.equal((await c.send(c.u.me, 'yok', c.home, { quotedMessageId: '' })).quotedMessage, null);
  assert.equal((await call(server, c.u.peer, 'DELETE', c.path(c.home, `/${quoted.id}`))).status, 200);
  const [listed] = (await c.list(c.u.me)).filter((x) => x.id === m.id);
  assert.equal(listed.quotedMessage, null);
});

test('pages: limit and before as read from the query, oldest first', async () => {
  const c = await pair();
  const base = Date.UTC(2026, 0, 1);
  const at = (i) => new Date(base + i * 1000).toISOString();
  const ids = c.seed(Array.from({ length: 205 }, (_, i) => [i % 2 ? c.u.me : c.u.peer, at(i)]));
  const limits = [
    ['', 200], ['?limit=0', 1], ['?limit=-1', 1], ['?limit=2.9', 2], ['?limit=abc', 200], ['?limit=', 200],
    ['?limit=500', 200], ['?limit=%2B7', 7], ['?limit=+7', 7], ['?limit=.5', 1], ['?limit=1e1', 10],
  ];
  for (const [query, count] of limits) {
    const page = await c.list(c.u.me, query);
    assert.equal(page.length, count, query);
    assert.deepEqual(page.map((m) => m.id), ids.slice(205 - count), query);
  }
  const befores = [
    // An offset whose "+" came percent-encoded: 01:00:10+01:00 is 00:00:10Z.
    [`?before=${encodeURIComponent('2026-01-01T01:00:10+01:00')}&limit=3`, ids.slice(7, 10)],
    // A bare "+" decodes to a blank: not a date, so ignored.
    ['?before=2026-01-01T01:00:10+01:00&limit=3', ids.slice(202)],
    ['?before=2026-02-30T00:00:00Z&limit=3', ids.slice(202)],
    // Equal to a message's time leaves it out; half a millisecond later lists it.
    [`?before=${at(10)}&limit=2`, ids.slice(8, 10)],
    ['?before=2026-01-01T00:00:10.0005Z&limit=2', ids.slice(9, 11)],
    ['?before=1999-01-01T00:00:00Z', []],
  ];
  for (const [query, expected] of befores) assert.deepEqual((await c.list(c.u.me, query)).map((m) => m.id), expected, query);
  // Paging back with the first message's time.
  const page = await c.list(c.u.me, '?limit=100');
  const older = await c.list(c.u.me, `?limit=100&before=${page[0].createdAt}`);
  assert.deepEqual([...older, ...page].map((m) => m.id), ids.slice(5));
  for (const [user, conv, answer] of [[c.u.outsider, c.home, ORG_NOT_FOUND], [c.u.me, randomUUID(), CONVERSATION_NOT_FOUND]]) {
    assert.equal((await call(server, user, 'GET', c.path(conv))).text, JSON.stringify(answer));
  }
});

test('a blocked author is hidden from the blocker only, and the conversation stays readable', async () => {
  const c = await pair();
  const mine = await c.send(c.u.me, 'benden');
  const theirs = await c.send(c.u.peer, 'senden');
  c.w.block(c.u.me, c.u.peer);
  c.w.commit();
  assert.deepEqual((await c.list(c.u.me)).map((m) => m.id), [mine.id]);
  assert.deepEqual((await c.list(c.u.peer)).map((m) => m.id), [mine.id, theirs.id]);
});

test('editing: the author only, trimmed, kind kept; the event to both', async () => {
  const c = await pair();
  const { u } = c;
  const own = await c.send(u.me, 'ilk');
  const foreign = await c.send(u.peer, 'onun');
  const elsewhere = await c.send(u.me, 'proje', c.inProject);
  const [callLog] = c.seed([[u.me, '2026-01-01 00:00:00']]);
  c.w.sql(`UPDATE "DirectMessage" SET kind = 'CALL_ENDED', content = '42' WHERE id = ${q(callLog)}`);
  c.w.commit();
  const edit = (id, body) => call(server, u.me, 'PATCH', c.path(c.home, `/${id}`), body);
  for (const [id, body, status, answer] of [
    [own.id, { content: '' }, 400, invalid('content')],
    [own.id, { content: 'x', quotedMessageId: [] }, 400, invalid('quotedMessageId')],
    [foreign.id, { content: 'x' }, 404, MESSAGE_NOT_FOUND],
    [elsewhere.id, { content: 'x' }, 404, MESSAGE_NOT_FOUND],
    [randomUUID(), { content: 'x' }, 404, MESSAGE_NOT_FOUND],
  ]) {
    const r = await edit(id, body);
    assert.equal(r.status, status);
    assert.equal(r.text, JSON.stringify(answer));
  }
  const [peer] = await listen(server, u.peer);
  try {
    const r = await edit(own.id, { content: ' yeni ', quotedMessageId: foreign.id });
    assert.equal(r.status, 200);
    assert.match(r.json.editedAt, ISO_MS);
    assert.equal(r.text, JSON.stringify({ ...own, content: 'yeni', editedAt: r.json.editedAt }));
    const [event] = await peer.wait('direct:updated');
    assert.equal(JSON.stringify(event), JSON.stringify({ message: r.json, conversationId: c.home, projectId: null }));
    const logEdit = await edit(callLog, { content: '43' });
    assert.deepEqual([logEdit.json.kind, logEdit.json.content], ['CALL_ENDED', '43']);
  } finally {
    peer.close();
  }
});

test('deleting: the author, or a holder of message.delete_unlimited in the conversation scope', async () => {
  const c = await pair();
  const { w, u, org, project } = c;
  const del = (user, id, conv = c.home) => call(server, user, 'DELETE', c.path(conv, `/${id}`));
  const mineThere = async (conv) => (await c.send(u.me, 'sil', conv)).id;
  // Without the permission the other's message reads as missing; the author may delete his own.
  const [peer] = await listen(server, u.peer);
  try {
    let id = await mineThere(c.home);
    assert.equal((await del(u.peer, id)).text, JSON.stringify(MESSAGE_NOT_FOUND));
    assert.equal((await del(u.peer, randomUUID())).text, JSON.stringify(MESSAGE_NOT_FOUND));
    const r = await del(u.me, id);
    assert.equal(r.status, 200);
    assert.equal(r.text, '{"deleted":true}');
    const [event] = await peer.wait('direct:deleted');
    assert.equal(JSON.stringify(event), JSON.stringify({ messageId: id, conversationId: c.home, projectId: null }));
    assert.equal(server.sql(`SELECT count(*) FROM "DirectMessage" WHERE id = ${q(id)}`).trim(), '0');

    // The permission in the project counts for the project conversation and, as a project of
    // the organization, for the home one; in the recycle bin it counts for neither.
    w.grant(project, u.peer, ['message.delete_unlimited']);
    w.commit();
    for (const conv of [c.inProject, c.home]) {
      id = await mineThere(conv);
      assert.equal((await del(u.peer, id, conv)).status, 200, conv);
    }
    const other = w.project(org, [u.me, u.peer]);
    w.grant(other, u.peer, ['message.delete_unlimited']);
    w.grant(project, u.peer, []);
    w.sql(`UPDATE "Project" SET "deletedAt" = now() WHERE id = ${q(other.id)}`);
    w.commit();
    id = await mineThere(c.home);
    assert.equal((await del(u.peer, id)).status, 404);
    id = await mineThere(c.inProject);
    assert.equal((await del(u.peer, id, c.inProject)).status, 404);
  } finally {
    peer.close();
  }
});

test('reactions: the emoji rule, the toggle, the summary for the caller and the rows for both', async () => {
  const c = await pair();
  const { u } = c;
  const message = await c.send(u.peer, 'tepki');
  const react = (user, emoji, id = message.id, conv = c.home) =>
    call(server, user, 'POST', c.path(conv, `/${id}/reactions`), emoji === undefined ? {} : { emoji });
  const x = '\u{1F44D}';
  for (const [emoji, status] of [
    [undefined, 400], [5, 400], ['', 400], ['a'.repeat(25), 400], ['a'.repeat(24) + ' ', 400],
    ['\u2764\ufe0f'.repeat(24) + '\ufe0f', 400],
  ]) {
    const r = await react(u.outsider, emoji);
    assert.equal(r.status, status, String(emoji));
    assert.equal(r.text, JSON.stringify(invalid('emoji')));
  }
  const [mine, theirs] = await listen(server, u.me, u.peer);
  try {
    assert.equal((await react(u.me, 'a'.repeat(24))).status, 201);
    assert.equal((await react(u.me, 'a'.repeat(24))).text, '[]');
    // X by me, Y by the peer, X by the peer; a trailing blank is trimmed before storing.
    let r = await react(u.me, x);
    assert.equal(r.status, 201);
    assert.equal(r.text, JSON.stringify([{ emoji: x, count: 1, reacted: true }]));
    await react(u.peer, '\u2764\ufe0f');
    r = await react(u.peer, `${x} `);
    assert.equal(r.text, JSON.stringify([{ emoji: x, count: 2, reacted: true }, { emoji: '\u2764\ufe0f', count: 1, reacted: true }]));
    const rows = [{ emoji: x, userId: u.me.id }, { emoji: '\u2764\ufe0f', userId: u.peer.id }, { emoji: x, userId: u.peer.id }];
    const event = JSON.stringify({ messageId: message.id, rows, conversationId: c.home, projectId: null });
    for (const s of [mine, theirs]) assert.equal(JSON.stringify((await s.wait('direct:reactions', 5)).at(-1)), event);
    const listed = (await c.list(u.me)).find((m) => m.id === message.id);
    assert.equal(JSON.stringify(listed.reactions), JSON.stringify(rows));
    r = await react(u.me, ` ${x}\u3000`);
    assert.equal(r.text, JSON.stringify([{ emoji: '\u2764\ufe0f', count: 1, reacted: false }, { emoji: x, count: 1, reacted: false }]));
    // Blanks only toggle the empty emoji.
    r = await react(u.me, '   ');
    assert.deepEqual(r.json.at(-1), { emoji: '', count: 1, reacted: true });
  } finally {
    closeAll(mine, theirs);
  }
  // Reacting needs the conversation and a message of it, nothing more: a blocked pair and a
  // participant who left the organization may still react.
  const other = await c.send(u.me, 'proje', c.inProject);
  for (const [id, conv, answer] of [[other.id, c.home, MESSAGE_NOT_FOUND], [message.id, randomUUID(), CONVERSATION_NOT_FOUND]]) {
    assert.equal((await react(u.me, x, id, conv)).text, JSON.stringify(answer));
  }
  c.w.block(u.me, u.peer);
  c.w.sql(`DELETE FROM "OrganizationMember" WHERE "userId" = ${q(u.peer.id)} AND "organizationId" = ${q(c.org)}`);
  c.w.commit();
  assert.equal((await react(u.peer, x)).status, 201);
  assert.equal((await call(server, u.peer, 'GET', c.path())).text, JSON.stringify(ORG_NOT_FOUND));
});

// Group messages: sending with quotes, threads, mentions, the paged list, editing, deleting,
// reactions and the read mark, with the events to the members.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import { ISO_MS } from './lib/answers.mjs';
import {
  groupWorld, groupsApi, listen, closeAll, settle, q, err, invalid, sqlJson, randomUUID, authorJson, activities,
  MESSAGE_KEYS, GROUP_NOT_FOUND, MESSAGE_NOT_FOUND, OK,
} from './groups-fixture.mjs';

const server = serverPerFile();

// Three members of a home group (one of them named ismail, for the capital I), an outsider, and a
// project group of the same people.
function cast() {
  const w = groupWorld(server);
  const u = w.users(['ben', 'sen', 'ismail', 'dis']);
  const org = w.org([u.ben, u.sen, u.ismail, u.dis]);
  const project = w.project(org, [u.ben, u.sen, u.ismail]);
  const home = w.group(org, [u.ben, u.sen, u.ismail], { name: 'Ev' });
  const inProject = w.group(org, [u.ben, u.sen, u.ismail], { projectId: project.id, name: 'Proje' });
  const other = w.group(org, [u.ben, u.dis], { name: 'Öteki' });
  w.commit();
  return { w, u, org, project, home, inProject, other, g: groupsApi(server, org) };
}

const NOT_AUTHOR_EDIT = err('NOT_AUTHOR', 'Yalnızca kendi mesajını düzenleyebilirsin.');
const NOT_AUTHOR_DELETE = err('NOT_AUTHOR', 'Bu mesajı silme yetkin yok.');

test('sending: the answer, the untrimmed text, the event to every member and the group moved up', async () => {
  const { u, home, g } = cast();
  const clients = await listen(server, u.ben, u.sen, u.ismail, u.dis);
  try {
    server.sql(`UPDATE "ChatGroup" SET "updatedAt" = '2026-01-01' WHERE id = ${q(home)}`);
    const r = await g.api(u.sen, 'POST', `/${home}/messages`, { content: '  merhaba \n', quotedMessageId: null }, 201);
    const m = r.json;
    assert.deepEqual(Object.keys(m), MESSAGE_KEYS);
    assert.match(m.createdAt, ISO_MS);
    const expected = {
      id: m.id, content: '  merhaba \n', kind: 'TEXT', createdAt: m.createdAt, editedAt: null, author: authorJson(u.sen),
      quotedMessage: null, reactions: [], parentId: null, _count: { replies: 0 }, replies: [],
    };
    assert.equal(r.text, JSON.stringify(expected));
    const event = JSON.stringify({ groupId: home, message: expected });
    for (const c of clients.slice(0, 3)) assert.equal(JSON.stringify((await c.wait('group:message'))[0]), event);
    await settle(clients[3]);
    assert.deepEqual(clients[3].of('group:message'), []);
    const updated = server.sql(`SELECT to_char("updatedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"') FROM "ChatGroup" WHERE id = ${q(home)}`).trim();
    assert.ok(updated >= m.createdAt, `${updated} < ${m.createdAt}`);
    // Blanks only are a message as well.
    assert.equal((await g.send(u.ben, home, ' \t ')).content, ' \t ');
  } finally {
    closeAll(...clients);
  }
});

test('sending: content counted in characters, quotedMessageId checked, both before the group lookup', async () => {
  const { u, home, g } = cast();
  const cases = [
    [u.ben, { content: 'a'.repeat(4000) }, 201],
    [u.ben, { content: '\u2764\ufe0f'.repeat(4000) }, 201],
    [u.ben, { content: 'a'.repeat(4001) }, 400, 'content'],
    [u.ben, { content: '' }, 400, 'content'],
    [u.ben, { content: 5 }, 400, 'content'],
    [u.ben, {}, 400, 'content'],
    [u.ben, { content: 'a', quotedMessageId: 5 }, 400, 'quotedMessageId'],
    [u.ben, { content: 'a', quotedMessageId: {} }, 400, 'quotedMessageId'],
    [u.ben, { content: '', quotedMessageId: false }, 400, 'content'],
    // A stranger to the group: the rules come first, then the gate.
    [u.dis, { content: '' }, 400, 'content'],
    [u.dis, { content: 'a' }, 404],
  ];
  for (const [user, body, status, field] of cases) {
    const r = await g.api(user, 'POST', `/${home}/messages`, body);
    assert.equal(r.status, status, JSON.stringify(body).slice(0, 60));
    if (field) assert.equal(r.text, JSON.stringify(invalid(field)));
    if (status === 404) assert.equal(r.text, JSON.stringify(GROUP_NOT_FOUND));
  }
});

test('quotes: a message of the group is quoted; empty, unknown or another group\'s ids are dropped', async () => {
  const { u, home, other, g } = cast();
  const quoted = await g.send(u.sen, home, 'alıntı');
  const elsewhere = await g.send(u.ben, other, 'başka');
  const m = await g.send(u.ben, home, 'cevap', { quotedMessageId: quoted.id });
  assert.equal(JSON.stringify(m.quotedMessage), JSON.stringify({ id: quoted.id, content: 'alıntı', author: { displayName: u.sen.displayName } }));
  for (const quotedMessageId of ['', elsewhere.id, randomUUID(), "x' OR '1'='1"]) {
    const plain = await g.send(u.ben, home, 'yok', { quotedMessageId });
    assert.equal(plain.quotedMessage, null, quotedMessageId);
    assert.equal(server.sql(`SELECT "quotedMessageId" IS NULL FROM "ChatGroupMessage" WHERE id = ${q(plain.id)}`).trim(), 't');
  }
});

test('threads: replies, the reply count and preview, the REPLY activity and the replies list', async () => {
  const { w, u, home, other, g } = cast();
  const notice = w.message(home, u.ben, 'Ben gruba eklendi.', { kind: 'SYSTEM' });
  w.commit();
  const parent = await g.send(u.ben, home, 'soru');
  const clients = await listen(server, u.ben, u.sen);
  try {
    const replies = [];
    for (let i = 0; i < 4; i++) replies.push(await g.reply(i % 2 ? u.ben : u.sen, home, parent.id, `yanıt ${i}`));
    const first = replies[0];
    assert.deepEqual([first.kind, first.parentId, first._count, first.replies], ['TEXT', parent.id, { replies: 0 }, []]);
    const events = await clients[1].wait('group:reply', 4);
    assert.equal(JSON.stringify(events[0]), JSON.stringify({ groupId: home, parentId: parent.id, message: first, replies: 1 }));
    assert.deepEqual(events.map((e) => e.replies), [1, 2, 3, 4]);
    assert.equal((await clients[0].wait('group:reply', 4)).length, 4);

    const [shown] = (await g.page(u.ben, home)).filter((x) => x.id === parent.id);
    assert.deepEqual(shown._count, { replies: 4 });
    assert.equal(JSON.stringify(shown.replies), JSON.stringify([3, 2, 1].map((i) => ({
      id: replies[i].id, createdAt: replies[i].createdAt, author: { id: (i % 2 ? u.ben : u.sen).id, displayName: (i % 2 ? u.ben : u.sen).displayName },
    }))));
    // The parent's author gets a REPLY for the replies of others only.
    assert.deepEqual(activities(server, u.ben, 'REPLY'), [0, 2].map((i) => ({
      actorId: u.sen.id, groupId: home, groupName: 'Ev', messageId: replies[i].id, parentId: parent.id, emoji: null, preview: `yanıt ${i}`,
    })));
    const list = await g.api(u.sen, 'GET', `/${home}/messages/${parent.id}/replies`, undefined, 200);
    assert.deepEqual(list.json.map((x) => x.id), replies.map((x) => x.id));
    assert.equal(JSON.stringify(list.json[3]), JSON.stringify(replies[3]));
  } finally {
    closeAll(...clients);
  }
  // A reply to a reply, to another group's message or to nothing; a reply to a notice is fine.
  const foreign = await g.send(u.ben, other, 'öteki');
  for (const target of [(await g.api(u.ben, 'GET', `/${home}/messages/${parent.id}/replies`)).json[0].id, foreign.id, randomUUID()]) {
    const r = await g.api(u.ben, 'POST', `/${home}/messages/${target}/replies`, { content: 'x', quotedMessageId: 5 });
    assert.equal(r.status, 404);
    assert.equal(r.text, JSON.stringify(MESSAGE_NOT_FOUND));
  }
  assert.equal((await g.reply(u.sen, home, notice, 'tamam')).parentId, notice);
  for (const target of [randomUUID(), foreign.id]) {
    assert.equal((await g.api(u.ben, 'GET', `/${home}/messages/${target}/replies`, undefined, 200)).text, '[]');
  }
  const r = await g.api(u.ben, 'POST', `/${home}/messages/${parent.id}/replies`, { content: '' });
  assert.equal(r.text, JSON.stringify(invalid('content')));
});

test('mentions reach members only, once, never the author, and a capital I is a dotless ı', async () => {
  const { w, u, org, project, home, inProject, g } = cast();
  const mentioned = (user) => activities(server, user, 'MENTION');
  const a = await g.send(u.sen, home, `@${u.ben.username} @${u.ben.username.toUpperCase()} @${u.dis.username} @${u.sen.username}`);
  assert.deepEqual(mentioned(u.ben), [{ actorId: u.sen.id, groupId: home, groupName: 'Ev', messageId: a.id, parentId: null, emoji: null, preview: a.content }]);
  assert.deepEqual([mentioned(u.dis), mentioned(u.sen)], [[], []]);

  // "ismail_N" written with a capital I does not reach him; in lower case it does.
  const capital = '@I' + u.ismail.username.slice(1);
  await g.send(u.ben, home, `${capital} merhaba`);
  assert.deepEqual(mentioned(u.ismail), []);
  const reply = await g.reply(u.ben, home, a.id, `@${u.ismail.username}`);
  assert.deepEqual(mentioned(u.ismail).map((x) => [x.messageId, x.parentId]), [[reply.id, a.id]]);

  // A project group reaches its project's members only when they are members of the group too.
  const extra = w.user('ekstra');
  w.member(project, extra);
  const team = randomUUID();
  w.sql(`INSERT INTO "UserGroup" (id, "organizationId", "projectId", name, handle, "createdById", "updatedAt")
         VALUES (${q(team)}, ${q(org)}, ${q(project.id)}, 'Ekip', 'ekip', ${q(u.ben.id)}, now())`);
  w.sql(`INSERT INTO "UserGroupMember" ("groupId", "userId") VALUES (${q(team)}, ${q(extra.id)}), (${q(team)}, ${q(u.sen.id)})`);
  w.commit();
  const p = await g.send(u.ben, inProject, `@${extra.username} @ekip`);
  assert.deepEqual(mentioned(extra), []);
  assert.deepEqual(mentioned(u.sen).map((x) => [x.groupId, x.messageId]), [[inProject, p.id]]);
});

test('the page: limits, the before bound in its forms, oldest first, replies left out', async () => {
  const { w, u, home, other, g } = cast();
  // 250 top-level messages one second apart from 06:57:00 UTC; number 180 is stamped 07:00:00.
  const ids = [];
  const values = [];
  for (let i = 0; i < 250; i++) {
    const id = randomUUID();
    ids.push(id);
    values.push(`(${q(id)}, ${q(home)}, ${q(u.ben.id)}, 'm${i}', TIMESTAMP '2026-01-01 06:57:00' + ${i} * interval '1 second')`);
  }
  w.sql(`INSERT INTO "ChatGroupMessage" (id, "groupId", "authorId", content, "createdAt") VALUES ${values.join(', ')}`);
  w.message(home, u.sen, 'yanıt', { at: '2026-06-01 00:00:00', parentId: ids[0] });
  w.commit();
  const range = (from, to) => ids.slice(from, to);
  const cases = [
    ['', range(50, 250)],
    ['?limit=0', range(249, 250)],
    ['?limit=-5', range(249, 250)],
    ['?limit=0.7', range(249, 250)],
    ['?limit=1', range(249, 250)],
    ['?limit=2.9', range(248, 250)],
    ['?limit=%2B7', range(243, 250)],
    ['?limit=+7', range(243, 250)],
    ['?limit=%2050%20', range(200, 250)],
    ['?limit=1e3', range(50, 250)],
    ['?limit=500', range(50, 250)],
    ['?limit=', range(50, 250)],
    ['?limit=abc', range(50, 250)],
    ['?limit=NaN', range(50, 250)],
    ['?limit=inf', range(50, 250)],
    ['?limit=0x10', range(50, 250)],
    ['?limit=5&limit=10', range(240, 250)],
    ['?before=2026-01-01T10:00:00%2B03:00', range(0, 180)],
    ['?before=2026-01-01T10:00:00+03:00', range(50, 250)],
    ['?before=2026-01-01%2007:00:00Z', range(0, 180)],
    ['?before=2026-01-01T06:00:00%E2%88%9201:00', range(0, 180)],
    ['?before=2026-01-01T07:00:00.001Z&limit=3', range(178, 181)],
    ['?before=2026-01-01', range(50, 250)],
    ['?before=2026-01-01T07:00:00', range(50, 250)],
    ['?before=2026-01-01T06:57:00Z', []],
    ['?limit=5&before=2026-01-01T07:00:00Z&other=1', range(175, 180)],
  ];
  for (const [query, expected] of cases) {
    const page = await g.page(u.sen, home, query);
    assert.deepEqual(page.map((m) => m.id), expected, query);
  }
  assert.equal((await g.page(u.ben, other)).length, 0);
});

test('editing: the author only, content as sent, the quote kept, the event to every member', async () => {
  const { w, u, home, g } = cast();
  const quoted = await g.send(u.sen, home, 'alıntı');
  const mine = await g.send(u.ben, home, 'ilk', { quotedMessageId: quoted.id });
  const reply = await g.reply(u.ben, home, quoted.id, 'yanıt');
  const notice = w.message(home, u.ben, 'not', { kind: 'SYSTEM' });
  w.commit();
  const path = (id) => `/${home}/messages/${id}`;
  const clients = await listen(server, u.ben, u.sen);
  try {
    const r = await g.api(u.ben, 'PATCH', path(mine.id), { content: ' yeni ', quotedMessageId: randomUUID() }, 200);
    assert.match(r.json.editedAt, ISO_MS);
    assert.equal(r.text, JSON.stringify({ ...mine, content: ' yeni ', editedAt: r.json.editedAt }));
    assert.equal(JSON.stringify((await clients[1].wait('group:message:updated'))[0]), JSON.stringify({ groupId: home, message: r.json }));
    await clients[0].wait('group:message:updated');
  } finally {
    closeAll(...clients);
  }
  for (const id of [reply.id, notice]) assert.equal((await g.api(u.ben, 'PATCH', path(id), { content: 'düz' }, 200)).json.content, 'düz');
  const cases = [
    [u.ben, mine.id, {}, 400, invalid('content')],
    [u.ben, mine.id, { content: '' }, 400, invalid('content')],
    [u.ben, mine.id, { content: 'a'.repeat(4001) }, 400, invalid('content')],
    [u.ben, mine.id, { content: 'a', quotedMessageId: 5 }, 400, invalid('quotedMessageId')],
    [u.dis, mine.id, { content: '' }, 400, invalid('content')],
    [u.dis, mine.id, { content: 'a' }, 404, GROUP_NOT_FOUND],
    [u.ben, randomUUID(), { content: 'a' }, 404, MESSAGE_NOT_FOUND],
    // The group's creator has no right to another member's message.
    [u.ben, quoted.id, { content: 'a' }, 403, NOT_AUTHOR_EDIT],
  ];
  for (const [user, id, body, status, answer] of cases) {
    const res = await g.api(user, 'PATCH', path(id), body);
    assert.equal(res.status, status, JSON.stringify(body).slice(0, 50));
    assert.equal(res.text, JSON.stringify(answer));
  }
  assert.equal(server.sql(`SELECT content FROM "ChatGroupMessage" WHERE id = ${q(quoted.id)}`).trim(), 'alıntı');
});

test('deleting: author or message.delete_unlimited in a project group; the thread and reactions go with it', async () => {
  const { w, u, project, home, inProject, g } = cast();
  const top = await g.send(u.sen, home, 'üst');
  const r1 = await g.reply(u.ben, home, top.id, 'bir');
  const quoting = await g.send(u.ben, home, 'alıntılayan', { quotedMessageId: top.id });
  for (const id of [top.id, r1.id]) await g.api(u.ben, 'POST', `/${home}/messages/${id}/reactions`, { emoji: '👍' }, 201);
  // Another member, the group's creator, cannot delete in a home group, whatever his project rights.
  w.grant(project, u.ben, ['message.delete_unlimited']);
  w.commit();
  let r = await g.api(u.ben, 'DELETE', `/${home}/messages/${top.id}`);
  assert.equal(r.status, 403);
  assert.equal(r.text, JSON.stringify(NOT_AUTHOR_DELETE));
  const clients = await listen(server, u.ben, u.ismail);
  try {
    r = await g.api(u.sen, 'DELETE', `/${home}/messages/${top.id}`, undefined, 200);
    assert.equal(r.text, JSON.stringify(OK));
    for (const c of clients) assert.deepEqual(await c.wait('group:message:deleted'), [{ groupId: home, messageId: top.id }]);
    await settle(...clients);
    assert.equal(clients[0].of('group:message:deleted').length, 1);
  } finally {
    closeAll(...clients);
  }
  assert.equal(server.sql(`SELECT count(*) FROM "ChatGroupMessage" WHERE id IN (${q(top.id)}, ${q(r1.id)})`).trim(), '0');
  assert.equal(server.sql(`SELECT count(*) FROM "ChatReaction" WHERE "groupMessageId" IN (${q(top.id)}, ${q(r1.id)})`).trim(), '0');
  assert.equal((await g.page(u.ben, home)).find((m) => m.id === quoting.id).quotedMessage, null);

  // A project group: the permission overrides, the project's owner holds it; others may not.
  const bySen = await g.send(u.sen, inProject, 'proje');
  const byIsmail = await g.send(u.ismail, inProject, 'proje 2');
  const third = await g.send(u.sen, inProject, 'proje 3');
  r = await g.api(u.ismail, 'DELETE', `/${inProject}/messages/${bySen.id}`);
  assert.equal(r.text, JSON.stringify(NOT_AUTHOR_DELETE));
  w.grant(project, u.ismail, ['message.delete_unlimited']);
  w.commit();
  await g.api(u.ismail, 'DELETE', `/${inProject}/messages/${bySen.id}`, undefined, 200);
  await g.api(u.ben, 'DELETE', `/${inProject}/messages/${third.id}`, undefined, 200);
  // A member who left the project cannot delete even his own message.
  w.sql(`DELETE FROM "ProjectMember" WHERE "projectId" = ${q(project.id)} AND "userId" = ${q(u.ismail.id)}`);
  w.commit();
  r = await g.api(u.ismail, 'DELETE', `/${inProject}/messages/${byIsmail.id}`);
  assert.equal(r.status, 404);
  assert.equal(r.json.code, 'PROJECT_NOT_FOUND');
});

test('reactions: the toggle, its summary, the rows to every member and REACTION on adding only', async () => {
  const { u, home, other, g } = cast();
  const top = await g.send(u.ben, home, 'tepki bekleyen');
  const reply = await g.reply(u.ben, home, top.id, 'yanıt');
  const elsewhere = await g.send(u.ben, other, 'başka');
  const path = (id) => `/${home}/messages/${id}/reactions`;
  const clients = await listen(server, u.ben, u.sen, u.ismail);
  try {
    let r = await g.api(u.sen, 'POST', path(top.id), { emoji: ' 👍 ' }, 201);
    assert.equal(r.text, JSON.stringify([{ emoji: '👍', count: 1, reacted: true }]));
    r = await g.api(u.ismail, 'POST', path(top.id), { emoji: '🎉' }, 201);
    assert.equal(r.text, JSON.stringify([{ emoji: '👍', count: 1, reacted: false }, { emoji: '🎉', count: 1, reacted: true }]));
    const rows = [{ emoji: '👍', userId: u.sen.id }, { emoji: '🎉', userId: u.ismail.id }];
    for (const c of clients) {
      const events = await c.wait('group:reactions', 2);
      assert.equal(JSON.stringify(events[1]), JSON.stringify({ groupId: home, messageId: top.id, rows }));
    }
    r = await g.api(u.sen, 'POST', path(top.id), { emoji: '👍' }, 201);
    assert.equal(r.text, JSON.stringify([{ emoji: '🎉', count: 1, reacted: false }]));
    r = await g.api(u.ismail, 'POST', path(top.id), { emoji: '🎉' }, 201);
    assert.equal(r.text, '[]');
  } finally {
    closeAll(...clients);
  }
  await g.api(u.ben, 'POST', path(top.id), { emoji: '👍' }, 201);
  await g.api(u.sen, 'POST', path(reply.id), { emoji: '👀' }, 201);
  // Removing did not add or withdraw one; his own reaction gave him none.
  assert.deepEqual(activities(server, u.ben, 'REACTION').map((a) => [a.actorId, a.messageId, a.parentId, a.emoji, a.preview]), [
    [u.sen.id, top.id, null, '👍', 'tepki bekleyen'],
    [u.ismail.id, top.id, null, '🎉', 'tepki bekleyen'],
    [u.sen.id, reply.id, top.id, '👀', 'yanıt'],
  ]);
  const refusals = [
    [u.dis, top.id, { emoji: '' }, 400, invalid('emoji')],
    [u.dis, top.id, { emoji: 'x'.repeat(25) }, 400, invalid('emoji')],
    [u.dis, top.id, { emoji: '👍' }, 404, GROUP_NOT_FOUND],
    [u.ben, elsewhere.id, { emoji: '👍' }, 404, MESSAGE_NOT_FOUND],
  ];
  for (const [user, id, body, status, answer] of refusals) {
    const res = await g.api(user, 'POST', path(id), body);
    assert.equal(res.status, status);
    assert.equal(res.text, JSON.stringify(answer));
  }
});

test('the read mark: unread falls to zero, later messages of others count again', async () => {
  const { w, u, home, g } = cast();
  await g.send(u.sen, home, 'bir');
  await g.send(u.ismail, home, 'iki');
  const unread = async () => (await g.list(u.ben, '?home=1')).find((x) => x.id === home);
  assert.equal((await unread()).unread, 2);
  for (let i = 0; i < 2; i++) {
    const r = await g.api(u.ben, 'POST', `/${home}/read`, undefined, 201);
    assert.equal(r.text, JSON.stringify(OK));
  }
  const marked = await unread();
  assert.equal(marked.unread, 0);
  assert.match(marked.lastReadAt, ISO_MS);
  w.message(home, u.sen, 'sonra', { at: '2100-01-01 00:00:00' });
  w.message(home, u.ben, 'benim', { at: '2100-01-01 00:00:01' });
  w.commit();
  assert.equal((await unread()).unread, 1);
  const r = await g.api(u.dis, 'POST', `/${home}/read`);
  assert.equal(r.text, JSON.stringify(GROUP_NOT_FOUND));
});

// Reading channel messages: pages with limit and before, thread and topic replies, edit history,
// and search.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWorld, denied } from './messages-fixture.mjs';

let w;
before(async () => {
  w = await startWorld({
    owner: { role: 'OWNER' },
    ali: {},
    bob: {},
    viewonly: { permissions: ['channel.view'] },
    outsider: { org: false },
  });
});
after(async () => {
  await w?.stop();
});

const at = (i) => new Date(Date.UTC(2025, 0, 2, 3, 0, 0) + i * 1000).toISOString();
const list = (user, channel, query = '') => w.call(user, 'GET', w.path(channel, `/messages${query}`));
const contents = (r) => r.json.map((m) => m.content);
const author = (u) => ({ id: u.id, username: u.username, displayName: u.displayName, avatarUrl: null });
const reactAt = (messageId, user, emoji, when) =>
  w.sql(`INSERT INTO "MessageReaction" (id, "messageId", "userId", emoji, "createdAt")
         VALUES (gen_random_uuid()::text, '${messageId}', '${w.users[user].id}', '${emoji}', '${when}'::timestamptz AT TIME ZONE 'UTC')`);

test('a page entry has the ten keys in order, reactions grouped for the caller, one reply preview', async () => {
  await w.addChannel('shape');
  const [quoted, top, r1, r2, r3] = w.seed('shape', [
    { content: 'alıntı', author: 'bob', at: at(0) },
    { content: 'üst', author: 'ali', at: at(1) },
    { content: 'y1', author: 'bob', at: at(2) },
    { content: 'y2', author: 'ali', at: at(3) },
    { content: 'y3', author: 'bob', at: at(4) },
  ]);
  for (const r of [r1, r2, r3]) w.sql(`UPDATE "ChannelMessage" SET "parentId" = '${top.id}' WHERE id = '${r.id}'`);
  w.sql(`UPDATE "ChannelMessage" SET "quotedMessageId" = '${quoted.id}' WHERE id = '${top.id}'`);
  reactAt(top.id, 'ali', '👍', at(10));
  reactAt(top.id, 'bob', '❤️', at(11));
  reactAt(top.id, 'viewonly', '👍', at(12));
  reactAt(top.id, 'bob', '👍🏽', at(13));

  const r = await list('viewonly', 'shape');
  assert.equal(r.status, 200);
  assert.equal(r.json.length, 2); // replies are not listed
  const expected = {
    id: top.id,
    reactions: [
      { emoji: '👍', count: 2, reacted: true },
      { emoji: '❤️', count: 1, reacted: false },
      { emoji: '👍🏽', count: 1, reacted: false },
    ],
    content: 'üst', createdAt: at(1), editedAt: null, forwardedFromId: null,
    quotedMessage: { id: quoted.id, content: 'alıntı', author: { displayName: w.users.bob.displayName } },
    _count: { replies: 3 },
    replies: [{ createdAt: at(4), author: { displayName: w.users.bob.displayName } }],
    author: author(w.users.ali),
  };
  const plain = {
    id: quoted.id, reactions: [], content: 'alıntı', createdAt: at(0), editedAt: null, forwardedFromId: null,
    quotedMessage: null, _count: { replies: 0 }, replies: [], author: author(w.users.bob),
  };
  assert.equal(r.text, JSON.stringify([plain, expected]));
  // Another viewer sees the same counts with its own marks.
  const b = await list('bob', 'shape');
  assert.deepEqual(b.json[1].reactions.map((x) => x.reacted), [false, true, true]);
});

test('limit: defaults, rounding down and clamping', async () => {
  await w.addChannel('many');
  w.seed('many', Array.from({ length: 105 }, (_, i) => ({ content: `m${i}`, author: 'ali', at: at(i) })));
  const cases = [
    ['', 100], ['?limit=', 100], ['?limit=%20%20', 100], ['?limit=abc', 100], ['?limit=0x10', 100],
    ['?limit=Infinity', 100], ['?limit=NaN', 100], ['?limit=0', 1], ['?limit=-5', 1], ['?limit=2.9', 2],
    ['?limit=1e3', 100], ['?limit=250', 100], ['?limit=%2020%20', 20], ['?limit=7&other=1', 7], ['?limit=3&limit=4', 4],
  ];
  for (const [query, count] of cases) {
    const r = await list('ali', 'many', query);
    assert.equal(r.status, 200, query);
    assert.equal(r.json.length, count, query);
    // The newest messages, answered oldest first.
    assert.equal(r.json.at(-1).content, 'm104', query);
    assert.equal(r.json[0].content, `m${105 - count}`, query);
  }
});

test('before: only strictly older messages; unusable cursors are ignored', async () => {
  await w.addChannel('paged');
  w.seed('paged', [0, 1, 2, 3, 4].map((i) => ({ content: `p${i}`, author: 'ali', at: at(i * 3600) })));
  // at(7200) = 2025-01-02T05:00:00Z
  const cases = [
    ['2025-01-02T05:00:00Z', ['p0', 'p1']],
    ['2025-01-02T05:00:00.000001Z', ['p0', 'p1', 'p2']],
    // Finer than a microsecond: p2 is still strictly earlier than the instant named.
    ['2025-01-02T05:00:00.000000001Z', ['p0', 'p1', 'p2']],
    ['2025-01-02T05:00:00.0000001Z', ['p0', 'p1', 'p2']],
    ['2025-01-02T07:00:00.0000001%2B02:00', ['p0', 'p1', 'p2']],
    ['2025-01-02T05:00:00.0000000Z', ['p0', 'p1']],
    ['2025-01-02T04:59:59.9999999Z', ['p0', 'p1']],
    ['2025-01-02t05:00:00z', ['p0', 'p1']],
    ['2025-01-02 05:00:00Z', ['p0', 'p1']],
    ['2025-01-02T07:00:00%2B02:00', ['p0', 'p1']],
    ['2025-01-02T04:00:00-01:00', ['p0', 'p1']],
    ['2025-01-02T07:00:00+02:00', ['p0', 'p1', 'p2', 'p3', 'p4']], // a bare plus reads as a blank
    ['2025-01-02', ['p0', 'p1', 'p2', 'p3', 'p4']],
    ['yesterday', ['p0', 'p1', 'p2', 'p3', 'p4']],
    ['%202025-01-02T05:00:00Z', ['p0', 'p1', 'p2', 'p3', 'p4']],
    ['2025-02-30T05:00:00Z', ['p0', 'p1', 'p2', 'p3', 'p4']],
    ['2025-01-02T05:00:00', ['p0', 'p1', 'p2', 'p3', 'p4']],
    ['1000-01-01T00:00:00Z', []],
  ];
  for (const [cursor, expected] of cases) {
    const r = await list('ali', 'paged', `?before=${cursor}`);
    assert.equal(r.status, 200, cursor);
    assert.deepEqual(contents(r), expected, cursor);
  }
  // Walking back page by page with the oldest createdAt of each page.
  const first = await list('ali', 'paged', '?limit=2');
  assert.deepEqual(contents(first), ['p3', 'p4']);
  const second = await list('ali', 'paged', `?limit=2&before=${first.json[0].createdAt}`);
  assert.deepEqual(contents(second), ['p1', 'p2']);
});

test('an empty channel answers []; an unknown channel 403 on the list, 404 on the other reads', async () => {
  await w.addChannel('empty');
  const r = await list('ali', 'empty');
  assert.equal(r.text, '[]');
  assert.deepEqual((await list('ali', 'nope')).json, denied('Kanalı görüntüle'));
  // A channel of the other project, named under this one: the rights pass, the lookup does not.
  for (const path of ['/messages', '/search?q=ab']) {
    const x = await w.call('ali', 'GET', w.path('foreign', path));
    assert.equal(x.status, 404, path);
    assert.deepEqual(x.json, { code: 'CHANNEL_NOT_FOUND', message: 'Kanal bulunamadı.' });
  }
  for (const path of ['/messages/x/replies', '/topics/x/replies', '/messages/x/history']) {
    const x = await w.call('ali', 'GET', w.path('nope', path));
    assert.equal(x.status, 404, path);
    assert.deepEqual(x.json, { code: 'CHANNEL_NOT_FOUND', message: 'Kanal bulunamadı.' });
  }
  const o = await w.call('outsider', 'GET', w.path('text', '/messages/x/history'));
  assert.deepEqual(o.json, { code: 'ORGANIZATION_NOT_FOUND', message: 'Kuruluş bulunamadı.' });
});

test('thread and topic replies: oldest first, seven keys, only for top-level ids, forum check first', async () => {
  await w.addChannel('threads');
  await w.addChannel('topics', 'FORUM');
  const [top] = w.seed('threads', [{ content: 'üst', author: 'ali', at: at(0) }]);
  const replies = w.seed('threads', [
    { content: 'r2', author: 'bob', at: at(2), parentId: top.id },
    { content: 'r1', author: 'ali', at: at(1), parentId: top.id },
  ]);
  reactAt(replies[0].id, 'viewonly', '🎉', at(5));
  const r = await w.call('viewonly', 'GET', w.path('threads', `/messages/${top.id}/replies`));
  assert.equal(r.status, 200);
  assert.equal(r.text, JSON.stringify([
    { id: replies[1].id, reactions: [], content: 'r1', createdAt: at(1), editedAt: null, quotedMessage: null, author: author(w.users.ali) },
    { id: replies[0].id, reactions: [{ emoji: '🎉', count: 1, reacted: true }], content: 'r2', createdAt: at(2), editedAt: null, quotedMessage: null, author: author(w.users.bob) },
  ]));
  const [lonely] = w.seed('threads', [{ content: 'yalnız', author: 'ali', at: at(3) }]);
  assert.equal((await w.call('ali', 'GET', w.path('threads', `/messages/${lonely.id}/replies`))).text, '[]');

  const notFound = { code: 'MESSAGE_NOT_FOUND', message: 'Mesaj bulunamadı.' };
  for (const id of [replies[0].id, 'nothing']) {
    assert.deepEqual((await w.call('ali', 'GET', w.path('threads', `/messages/${id}/replies`))).json, notFound);
  }
  // The topic route wants a forum channel, checked before the topic itself.
  const t = await w.call('ali', 'GET', w.path('threads', `/topics/${top.id}/replies`));
  assert.equal(t.status, 409);
  assert.deepEqual(t.json, { code: 'CHANNEL_NOT_FORUM', message: 'Bu kanal forum değil.' });

  const [topic] = w.seed('topics', [{ content: 'konu', author: 'ali', at: at(0) }]);
  const [tr] = w.seed('topics', [{ content: 'cevap', author: 'bob', at: at(1), parentId: topic.id }]);
  const viaTopic = await w.call('ali', 'GET', w.path('topics', `/topics/${topic.id}/replies`));
  const viaThread = await w.call('ali', 'GET', w.path('topics', `/messages/${topic.id}/replies`));
  assert.equal(viaTopic.status, 200);
  assert.equal(viaTopic.text, viaThread.text);
  const bad = await w.call('ali', 'GET', w.path('topics', `/topics/${tr.id}/replies`));
  assert.equal(bad.status, 404);
  assert.deepEqual(bad.json, { code: 'TOPIC_NOT_FOUND', message: 'Konu bulunamadı.' });
});

test('reads need only channel.view', async () => {
  w.override('text', 'bob', [], ['channel.view']);
  const top = await w.post('ali', 'gizli');
  for (const path of ['/messages', `/messages/${top.id}/replies`, `/messages/${top.id}/history`, '/search?q=gizli']) {
    const r = await w.call('bob', 'GET', w.path('text', path));
    assert.equal(r.status, 403, path);
    assert.deepEqual(r.json, denied('Kanalı görüntüle'));
    assert.equal((await w.call('viewonly', 'GET', w.path('text', path))).status, 200, path);
  }
  w.sql(`DELETE FROM "ChannelPermission" WHERE "targetId" = '${w.users.bob.id}'`);
});

test('edit history: newest first, open to every viewer, replies too, [] when never edited', async () => {
  const top = await w.post('ali', 'A');
  const reply = await w.reply('ali', top.id, 'ra');
  const history = (id) => w.call('viewonly', 'GET', w.path('text', `/messages/${id}/history`));
  assert.equal((await history(top.id)).text, '[]');
  for (const content of ['B', 'C']) {
    assert.equal((await w.call('ali', 'PATCH', w.path('text', `/messages/${top.id}`), { content })).status, 200);
  }
  await w.call('ali', 'PATCH', w.path('text', `/messages/${reply.id}`), { content: 'rb' });
  const h = await history(top.id);
  assert.equal(h.status, 200);
  assert.deepEqual(h.json.map((x) => x.content), ['B', 'A']);
  assert.deepEqual(Object.keys(h.json[0]), ['id', 'content', 'createdAt']);
  assert.ok(h.json[0].createdAt >= h.json[1].createdAt);
  assert.deepEqual((await history(reply.id)).json.map((x) => x.content), ['ra']);
  const missing = await history('nothing');
  assert.deepEqual(missing.json, { code: 'MESSAGE_NOT_FOUND', message: 'Mesaj bulunamadı.' });
});

test('search: phrases under two UTF-16 units ask nothing; LIKE wildcards; newest 50; this channel only', async () => {
  await w.addChannel('find');
  w.seed('find', [
    { content: 'abc', author: 'ali', at: at(1) },
    { content: 'aXc', author: 'bob', at: at(2) },
    { content: 'Merhaba Dünya', author: 'ali', at: at(3) },
    { content: 'emoji 🚀 here', author: 'ali', at: at(4) },
    { content: 'çiçek', author: 'ali', at: at(5) },
  ]);
  const [parent] = w.seed('find', [{ content: 'konu', author: 'ali', at: at(6) }]);
  const [reply] = w.seed('find', [{ content: 'yanıt merhaba', author: 'bob', at: at(7), parentId: parent.id }]);
  w.seed('other', [{ content: 'abc başka kanalda', author: 'ali', at: at(8) }]);
  const search = (q) => w.call('ali', 'GET', w.path('find', q === undefined ? '/search' : `/search?q=${q}`));
  const cases = [
    [undefined, []], ['', []], ['%20%20', []], ['a', []], ['%20a%20', []], ['%C3%A7', []],
    ['%F0%9F%9A%80', ['emoji 🚀 here']],
    ['a_c', ['aXc', 'abc']],
    ['MERHABA', ['yanıt merhaba', 'Merhaba Dünya']],
    ['%25%25', ['yanıt merhaba', 'konu', 'çiçek', 'emoji 🚀 here', 'Merhaba Dünya', 'aXc', 'abc']],
  ];
  for (const [q, expected] of cases) {
    const r = await search(q);
    assert.equal(r.status, 200, String(q));
    assert.deepEqual(contents(r), expected, String(q));
  }
  const r = await search('merhaba');
  assert.equal(r.text, JSON.stringify([
    { id: reply.id, content: 'yanıt merhaba', createdAt: at(7), parentId: parent.id, author: author(w.users.bob) },
    { id: r.json[1].id, content: 'Merhaba Dünya', createdAt: at(3), parentId: null, author: author(w.users.ali) },
  ]));

  await w.addChannel('crowd');
  w.seed('crowd', Array.from({ length: 60 }, (_, i) => ({ content: `hit ${i}`, author: 'ali', at: at(i) })));
  const many = await w.call('ali', 'GET', w.path('crowd', '/search?q=hit&limit=100'));
  assert.equal(many.json.length, 50);
  assert.equal(many.json[0].content, 'hit 59');
  assert.equal(many.json[49].content, 'hit 10');
});

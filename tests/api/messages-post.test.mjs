// Posting channel messages, thread replies and forum topic replies over HTTP.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWorld, request, ISO_MS, denied, MEMBER_KEYS } from './messages-fixture.mjs';

let w;
before(async () => {
  w = await startWorld({
    owner: { role: 'OWNER', displayName: 'Sahip', avatarUrl: '/uploads/a.png' },
    ali: { displayName: 'Ali Veli' },
    bob: {},
    nosend: { permissions: ['channel.view', 'thread.reply'] },
    noattach: { permissions: ['channel.view', 'message.send', 'thread.reply'] },
    allmention: { permissions: [...MEMBER_KEYS, 'message.mention_all'] },
    outsider: { org: false },
    orgonly: { project: false },
    here: {},
  });
  // A user group "devs" with bob in it, for group mentions.
  const g = '11111111-2222-4333-8444-555555555555';
  w.sql(`INSERT INTO "UserGroup" (id, "organizationId", handle, name, "createdById", "updatedAt", "projectId")
         VALUES ('${g}', '${w.org}', 'devs', 'Devs', '${w.users.owner.id}', now(), '${w.p1}');
         INSERT INTO "UserGroupMember" ("groupId", "userId") VALUES ('${g}', '${w.users.bob.id}');`);
});
after(async () => {
  await w?.stop();
});

const author = (u, avatarUrl = null) => ({ id: u.id, username: u.username, displayName: u.displayName, avatarUrl });

test('a post answers 201 with the seven keys in order and stores the trimmed text', async () => {
  const r = await w.call('owner', 'POST', w.path('text', '/messages'), { content: '  merhaba dünya \n', parentId: 'x' });
  assert.equal(r.status, 201);
  const m = r.json;
  assert.match(m.createdAt, ISO_MS);
  assert.match(m.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  const expected = {
    id: m.id, content: 'merhaba dünya', createdAt: m.createdAt, editedAt: null, forwardedFromId: null,
    quotedMessage: null, author: author(w.users.owner, '/uploads/a.png'),
  };
  assert.equal(r.text, JSON.stringify(expected));
  // "parentId" in the body is ignored: the message is top level.
  assert.equal(w.sql(`SELECT coalesce("parentId", 'null') FROM "ChannelMessage" WHERE id = '${m.id}'`).trim(), 'null');
});

test('a content of blanks only passes and is stored as the empty text', async () => {
  const m = await w.post('ali', '   ');
  assert.equal(m.content, '');
});

test('content and quotedMessageId are checked before membership', async () => {
  const long = 'a'.repeat(4001);
  const cases = [
    [{}, 'content'],
    [{ content: 5 }, 'content'],
    [{ content: '' }, 'content'],
    [{ content: null }, 'content'],
    [{ content: long }, 'content'],
    [{ content: 5, quotedMessageId: 5 }, 'content'],
    [{ content: 'ok', quotedMessageId: 5 }, 'quotedMessageId'],
    [{ content: 'ok', quotedMessageId: {} }, 'quotedMessageId'],
  ];
  for (const route of ['/messages', '/messages/whatever/replies', '/topics/whatever/replies']) {
    for (const [body, field] of cases) {
      const r = await w.call('outsider', 'POST', w.path('text', route), body);
      assert.equal(r.status, 400, `${route} ${JSON.stringify(body).slice(0, 40)}`);
      assert.equal(r.text, JSON.stringify({ code: 'VALIDATION_ERROR', message: 'Girdi alanlarını kontrol edin.', field }));
    }
  }
});

test('4000 visible characters pass, also with a variation selector after each', async () => {
  assert.equal((await w.post('ali', 'a'.repeat(4000))).content.length, 4000);
  const hearts = '\u2764\uFE0F'.repeat(4000);
  assert.equal((await w.post('ali', hearts)).content, hearts);
  const r = await w.call('ali', 'POST', w.path('text', '/messages'), { content: '\u2764\uFE0F'.repeat(4000) + 'x' });
  assert.equal(r.status, 400);
  // The bound counts the text as sent, the white space around it too; the trim comes after.
  const padded = await w.call('ali', 'POST', w.path('text', '/messages'), { content: ` ${'ş'.repeat(3999)} ` });
  assert.equal(padded.status, 400);
  assert.equal((await w.post('ali', ` ${'ş'.repeat(3998)} `)).content, 'ş'.repeat(3998));
});

test('frame errors: no token, a broken body, a body that is no object', async () => {
  let r = await request(w.server, 'POST', w.path('nothing', '/messages'), { raw: '{' });
  assert.equal(r.status, 401);
  assert.deepEqual(r.json, { code: 'UNAUTHORIZED', message: 'Oturum gerekli.' });
  r = await w.call('ali', 'POST', w.path('text', '/messages'), undefined, { raw: '{', headers: { authorization: `Bearer ${w.users.ali.token}`, 'content-type': 'application/json' } });
  assert.equal(r.status, 400);
  assert.equal(r.json.statusCode, 400);
  r = await w.call('ali', 'POST', w.path('text', '/messages'), ['content']);
  assert.equal(r.status, 400);
  assert.equal(r.json.field, 'content');
});

test('membership, permission and channel errors come in their order', async () => {
  const cases = [
    ['outsider', 'text', 404, { code: 'ORGANIZATION_NOT_FOUND', message: 'Kuruluş bulunamadı.' }],
    // An id that names no channel fails the permission check, not the lookup.
    ['ali', 'no-such-channel', 403, denied('Kanalı görüntüle')],
    ['orgonly', 'text', 403, denied('Kanalı görüntüle')],
    ['nosend', 'text', 403, denied('Mesaj gönder')],
  ];
  for (const [user, channel, status, body] of cases) {
    const r = await w.call(user, 'POST', w.path(channel, '/messages'), { content: 'selam [[kovra-file|x]] @everyone' });
    assert.equal(r.status, status, `${user} ${channel}`);
    assert.equal(r.text, JSON.stringify(body));
  }
  // A live channel of the other project, named under this project: permissions pass, lookup fails.
  const r = await w.call('ali', 'POST', w.path('foreign', '/messages'), { content: 'x' });
  assert.equal(r.status, 404);
  assert.deepEqual(r.json, { code: 'CHANNEL_NOT_FOUND', message: 'Kanal bulunamadı.' });
});

test('the file marker needs message.attach and @everyone / @here need message.mention_all', async () => {
  const cases = [
    ['noattach', 'bak [[kovra-file|/uploads/x.png|x.png]]', 403, 'Dosya ekle'],
    ['noattach', 'bak [[KOVRA-FILE|x]]', 201],
    ['ali', '@everyone', 403, '@everyone / @here kullan'],
    ['ali', 'hey @here!', 403, '@everyone / @here kullan'],
    ['ali', 'hey @hereç', 403, '@everyone / @here kullan'],
    ['ali', 'kimse@here', 403, '@everyone / @here kullan'],
    ['ali', '@everyones', 201],
    ['ali', '@here_ and @heres', 201],
    ['ali', 'hereby', 201],
    ['allmention', '@everyone toplantı', 201],
  ];
  for (const [user, content, status, label] of cases) {
    const r = await w.call(user, 'POST', w.path('text', '/messages'), { content });
    assert.equal(r.status, status, `${user}: ${content}`);
    if (label) assert.deepEqual(r.json, denied(label));
  }
});

test('quotes: a message or reply of the same channel; empty or null means none', async () => {
  const top = await w.post('ali', 'alıntılanacak');
  const reply = await w.reply('bob', top.id, 'yanıt');
  const other = await w.post('ali', 'başka kanal', 'other');
  for (const quotedMessageId of ['', null]) {
    const m = await w.post('bob', 'q', 'text', { quotedMessageId });
    assert.equal(m.quotedMessage, null);
  }
  const quoted = await w.post('bob', 'q', 'text', { quotedMessageId: reply.id });
  assert.equal(JSON.stringify(quoted.quotedMessage),
    JSON.stringify({ id: reply.id, content: 'yanıt', author: { displayName: w.users.bob.displayName } }));
  const r = await w.call('bob', 'POST', w.path('text', '/messages'), { content: 'q', quotedMessageId: other.id });
  assert.equal(r.status, 404);
  assert.deepEqual(r.json, { code: 'QUOTED_MESSAGE_NOT_FOUND', message: 'Alıntılanan mesaj bulunamadı.' });
});

test('posts go to any channel type; a forum post is a topic', async () => {
  for (const channel of ['forum', 'announce']) {
    const r = await w.call('ali', 'POST', w.path(channel, '/messages'), { content: 'x' });
    assert.equal(r.status, 201, channel);
  }
});

test('thread replies: six keys plus parentReplies, any channel type, only top-level parents', async () => {
  const top = await w.post('ali', 'konu');
  const r1 = await w.call('bob', 'POST', w.path('text', `/messages/${top.id}/replies`), { content: ' ilk ' });
  assert.equal(r1.status, 201);
  const m = r1.json;
  assert.equal(r1.text, JSON.stringify({
    id: m.id, content: 'ilk', createdAt: m.createdAt, editedAt: null, quotedMessage: null,
    author: author(w.users.bob), parentReplies: 1,
  }));
  const r2 = await w.call('bob', 'POST', w.path('text', `/messages/${top.id}/replies`), { content: 'ikinci' });
  assert.equal(r2.json.parentReplies, 2);
  assert.equal(w.sql(`SELECT "parentId" FROM "ChannelMessage" WHERE id = '${m.id}'`).trim(), top.id);

  // The parent must be a top-level message of this channel.
  const elsewhere = await w.post('ali', 'öteki', 'other');
  for (const parent of [m.id, elsewhere.id, 'nope']) {
    const r = await w.call('bob', 'POST', w.path('text', `/messages/${parent}/replies`), { content: 'x' });
    assert.equal(r.status, 404);
    assert.deepEqual(r.json, { code: 'MESSAGE_NOT_FOUND', message: 'Mesaj bulunamadı.' });
  }
  // A thread reply in a forum channel is accepted.
  const topic = await w.post('ali', 'forum konusu', 'forum');
  assert.equal((await w.call('bob', 'POST', w.path('forum', `/messages/${topic.id}/replies`), { content: 'x' })).status, 201);
});

test('topic replies: forum only (checked before the topic), top-level topics only', async () => {
  const textTop = await w.post('ali', 'metin');
  let r = await w.call('bob', 'POST', w.path('text', `/topics/${textTop.id}/replies`), { content: 'x' });
  assert.equal(r.status, 409);
  assert.equal(r.text, JSON.stringify({ code: 'CHANNEL_NOT_FORUM', message: 'Bu kanal forum değil.' }));
  r = await w.call('bob', 'POST', w.path('text', '/topics/nothing/replies'), { content: 'x' });
  assert.equal(r.status, 409);

  const topic = await w.post('ali', 'konu', 'forum');
  r = await w.call('bob', 'POST', w.path('forum', `/topics/${topic.id}/replies`), { content: 'cevap @ali' });
  assert.equal(r.status, 201);
  assert.deepEqual(Object.keys(r.json), ['id', 'content', 'createdAt', 'editedAt', 'quotedMessage', 'author', 'parentReplies']);
  assert.equal(r.json.parentReplies, 1);
  for (const id of [r.json.id, 'nothing']) {
    const x = await w.call('bob', 'POST', w.path('forum', `/topics/${id}/replies`), { content: 'x' });
    assert.equal(x.status, 404);
    assert.deepEqual(x.json, { code: 'TOPIC_NOT_FOUND', message: 'Konu bulunamadı.' });
  }
  // A topic reply records neither a REPLY nor a MENTION.
  assert.ok(!w.activities('ali').some((a) => a.messageId === r.json.id));
});

test('replies need thread.reply, and message.attach / mention_all like a new message', async () => {
  const top = await w.post('ali', 'üst');
  const path = w.path('text', `/messages/${top.id}/replies`);
  const cases = [
    ['nosend', 'düz yanıt', 201],
    ['noattach', '[[kovra-file|x]]', 403, 'Dosya ekle'],
    ['ali', 'hey @here', 403, '@everyone / @here kullan'],
    ['allmention', 'hey @here', 201],
  ];
  for (const [user, content, status, label] of cases) {
    const r = await w.call(user, 'POST', path, { content });
    assert.equal(r.status, status, `${user}: ${content}`);
    if (label) assert.deepEqual(r.json, denied(label));
  }
  w.override('text', 'bob', [], ['thread.reply']);
  const r = await w.call('bob', 'POST', path, { content: 'x' });
  assert.deepEqual(r.json, denied('Thread’e yanıt yaz'));
  w.sql(`DELETE FROM "ChannelPermission" WHERE "targetId" = '${w.users.bob.id}'`);
});

test('mentions: members and group members who may view the channel, once each, never the author', async () => {
  w.override('announce', 'here', [], ['channel.view']);
  const content = '@bob @BOB @devs @allmention @here @nobody @owner';
  const m = await w.post('allmention', content, 'announce');
  const mentionsOf = (user) => w.activities(user, 'MENTION').filter((a) => a.messageId === m.id);
  // bob once (by name and through the group), owner once; the author and "here" (who cannot view
  // the channel) get nothing.
  assert.deepEqual(mentionsOf('bob'), [{
    kind: 'MENTION', actorId: w.users.allmention.id, messageId: m.id, parentId: null, emoji: null,
    preview: content, channelName: 'başlangıç',
  }]);
  assert.equal(mentionsOf('owner').length, 1);
  assert.equal(mentionsOf('here').length, 0);
  assert.equal(mentionsOf('allmention').length, 0);
  assert.equal(mentionsOf('ali').length, 0);
});

test('@here is not expanded: it reaches only a member named here', async () => {
  const m = await w.post('allmention', 'bakın @here', 'text');
  const mentioned = Object.keys(w.users).filter((u) => w.activities(u, 'MENTION').some((a) => a.messageId === m.id));
  assert.deepEqual(mentioned, ['here']);
});

test('a thread reply records REPLY for the parent author and MENTION with the parent', async () => {
  const top = await w.post('ali', 'üst mesaj');
  const reply = await w.reply('bob', top.id, '  yanıt   @owner  ');
  const replies = w.activities('ali', 'REPLY').filter((a) => a.messageId === reply.id);
  assert.deepEqual(replies, [{
    kind: 'REPLY', actorId: w.users.bob.id, messageId: reply.id, parentId: top.id, emoji: null,
    preview: 'yanıt @owner', channelName: 'genel',
  }]);
  const mention = w.activities('owner', 'MENTION').filter((a) => a.messageId === reply.id);
  assert.equal(mention.length, 1);
  assert.equal(mention[0].parentId, top.id);
  // Replying to one's own message records no REPLY.
  const own = await w.reply('ali', top.id, 'kendime');
  assert.ok(!w.activities('ali', 'REPLY').some((a) => a.messageId === own.id));
});

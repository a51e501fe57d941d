// Changing channel messages: edits with history, deletes with the two-hour window and the delete
// rights, reaction toggles, forwarding.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWorld, denied, MEMBER_KEYS, ISO_MS } from './messages-fixture.mjs';

let w;
before(async () => {
  w = await startWorld({
    owner: { role: 'OWNER' },
    ali: {},
    bob: {},
    deleter: { permissions: [...MEMBER_KEYS, 'message.delete_any'] },
    unlimited: { permissions: [...MEMBER_KEYS, 'message.delete_unlimited'] },
    noreact: { permissions: ['channel.view', 'message.send'] },
    noforward: { permissions: ['channel.view', 'message.send'] },
    outsider: { org: false },
  });
});
after(async () => {
  await w?.stop();
});

const msgPath = (id, rest = '', channel = 'text') => w.path(channel, `/messages/${id}${rest}`);
const author = (u) => ({ id: u.id, username: u.username, displayName: u.displayName, avatarUrl: null });
const age = (id, ms) => w.sql(`UPDATE "ChannelMessage" SET "createdAt" = (now() AT TIME ZONE 'UTC') - interval '${ms} milliseconds' WHERE id = '${id}'`);
const exists = (id) => w.sql(`SELECT count(*) FROM "ChannelMessage" WHERE id = '${id}'`).trim() === '1';

// --- edit ---------------------------------------------------------------------------------------

test('an edit answers the seven keys with editedAt and keeps the old text in the history', async () => {
  const m = await w.post('ali', 'ilk hali');
  const r = await w.call('ali', 'PATCH', msgPath(m.id), { content: '  yeni hali  ', quotedMessageId: m.id, channelId: 'x' });
  assert.equal(r.status, 200);
  const e = r.json;
  assert.match(e.editedAt, ISO_MS);
  assert.equal(r.text, JSON.stringify({
    id: m.id, content: 'yeni hali', createdAt: m.createdAt, editedAt: e.editedAt, forwardedFromId: null,
    quotedMessage: null, author: author(w.users.ali),
  }));
  const h = await w.call('bob', 'GET', msgPath(m.id, '/history'));
  assert.deepEqual(h.json.map((x) => [x.content, x.createdAt]), [['ilk hali', e.editedAt]]);
});

test('an edit to the same trimmed text answers the nine-key lookup object and writes nothing', async () => {
  const top = await w.post('ali', 'üst');
  const m = await w.reply('ali', top.id, 'aynı');
  const r = await w.call('ali', 'PATCH', msgPath(m.id), { content: ' aynı \t' });
  assert.equal(r.status, 200);
  assert.equal(r.text, JSON.stringify({
    id: m.id, content: 'aynı', channelId: w.channels.text, authorId: w.users.ali.id, parentId: top.id,
    quotedMessageId: null, forwardedFromId: null, createdAt: m.createdAt, editedAt: null,
  }));
  assert.equal((await w.call('ali', 'GET', msgPath(m.id, '/history'))).text, '[]');
});

test('edit refusals in their order', async () => {
  const m = await w.post('ali', 'metin');
  const cases = [
    ['outsider', {}, 400, { code: 'VALIDATION_ERROR', message: 'Girdi alanlarını kontrol edin.', field: 'content' }],
    ['outsider', { content: null }, 400, { code: 'VALIDATION_ERROR', message: 'Girdi alanlarını kontrol edin.', field: 'content' }],
    ['outsider', { content: 'a'.repeat(4001) }, 400, { code: 'VALIDATION_ERROR', message: 'Girdi alanlarını kontrol edin.', field: 'content' }],
    ['outsider', { content: 'x' }, 404, { code: 'ORGANIZATION_NOT_FOUND', message: 'Kuruluş bulunamadı.' }],
    // Somebody else's message, the owner's included, reads as missing.
    ['owner', { content: 'x' }, 404, { code: 'MESSAGE_NOT_FOUND', message: 'Mesaj bulunamadı.' }],
    ['bob', { content: 'x' }, 404, { code: 'MESSAGE_NOT_FOUND', message: 'Mesaj bulunamadı.' }],
    ['ali', { content: 'hey @here' }, 403, denied('@everyone / @here kullan')],
  ];
  for (const [user, body, status, expected] of cases) {
    const r = await w.call(user, 'PATCH', msgPath(m.id), body);
    assert.equal(r.status, status, `${user} ${JSON.stringify(body).slice(0, 30)}`);
    assert.equal(r.text, JSON.stringify(expected));
  }
  const lost = await w.call('ali', 'PATCH', w.path('foreign', `/messages/${m.id}`), { content: 'x' });
  assert.deepEqual(lost.json, { code: 'CHANNEL_NOT_FOUND', message: 'Kanal bulunamadı.' });
  // Counted before trimming: blanks only pass and store the empty text.
  const blank = await w.call('ali', 'PATCH', msgPath(m.id), { content: '   ' });
  assert.equal(blank.json.content, '');
  // U+FE0F counts nothing after a letter and one at the start.
  assert.equal((await w.call('ali', 'PATCH', msgPath(m.id), { content: 'a'.repeat(3999) + 'b\uFE0F' })).status, 200);
  assert.equal((await w.call('ali', 'PATCH', msgPath(m.id), { content: '\uFE0F' + 'a'.repeat(4000) })).status, 400);
});

// --- delete -------------------------------------------------------------------------------------

test('who may delete, and the two-hour window', async () => {
  const hour2 = 7_200_000;
  const cases = [
    // [author, caller, age in ms, status, body]
    ['ali', 'ali', hour2 - 5000, 200],
    ['ali', 'ali', hour2 + 5000, 409, { code: 'MESSAGE_DELETE_WINDOW_EXPIRED', message: 'Mesajlar yalnızca ilk 2 saat içinde silinebilir.' }],
    ['deleter', 'deleter', hour2 + 5000, 409, { code: 'MESSAGE_DELETE_WINDOW_EXPIRED', message: 'Mesajlar yalnızca ilk 2 saat içinde silinebilir.' }],
    ['unlimited', 'unlimited', hour2 * 10, 200],
    ['ali', 'deleter', hour2 * 10, 200],
    ['ali', 'unlimited', hour2 * 10, 200],
    ['ali', 'owner', hour2 * 10, 200],
    ['ali', 'bob', 0, 403, denied('Her mesajı sil')],
  ];
  for (const [writer, caller, ms, status, body] of cases) {
    const m = await w.post(writer, `sil ${caller}`);
    age(m.id, ms);
    const r = await w.call(caller, 'DELETE', msgPath(m.id));
    assert.equal(r.status, status, `${writer} by ${caller}`);
    assert.equal(r.text, JSON.stringify(body ?? { deleted: true }), `${writer} by ${caller}`);
    assert.equal(exists(m.id), status !== 200);
  }
});

test('delete refusals: view right first even for the author, then missing messages', async () => {
  const m = await w.post('bob', 'görünmez olacak');
  w.override('text', 'bob', [], ['channel.view']);
  let r = await w.call('bob', 'DELETE', msgPath(m.id));
  assert.deepEqual(r.json, denied('Kanalı görüntüle'));
  w.sql(`DELETE FROM "ChannelPermission" WHERE "targetId" = '${w.users.bob.id}'`);
  assert.equal((await w.call('bob', 'DELETE', msgPath(m.id))).status, 200);
  r = await w.call('bob', 'DELETE', msgPath(m.id));
  assert.equal(r.status, 404);
  assert.deepEqual(r.json, { code: 'MESSAGE_NOT_FOUND', message: 'Mesaj bulunamadı.' });
  r = await w.call('outsider', 'DELETE', msgPath(m.id));
  assert.deepEqual(r.json, { code: 'ORGANIZATION_NOT_FOUND', message: 'Kuruluş bulunamadı.' });
});

test('deleting a top-level message takes its replies; quotes and forwards lose their link', async () => {
  const top = await w.post('ali', 'kök');
  const reply = await w.reply('bob', top.id, 'dal');
  const quoting = await w.post('bob', 'alıntılayan', 'text', { quotedMessageId: top.id });
  const fwd = await w.call('bob', 'POST', msgPath(top.id, '/forward'), { targetChannelId: w.channels.other });
  assert.equal(fwd.status, 201);
  assert.equal((await w.call('ali', 'DELETE', msgPath(top.id))).status, 200);
  assert.equal(exists(reply.id), false);
  const row = w.sql(`SELECT coalesce("quotedMessageId", 'null') || ' ' || (SELECT coalesce("forwardedFromId", 'null')
    FROM "ChannelMessage" WHERE id = '${fwd.json.id}') FROM "ChannelMessage" WHERE id = '${quoting.id}'`).trim();
  assert.equal(row, 'null null');
});

// --- reactions ----------------------------------------------------------------------------------

test('a reaction toggles: 201 with the summaries, then 201 with []', async () => {
  const m = await w.post('ali', 'tepki bekliyor');
  const react = (user, emoji, id = m.id) => w.call(user, 'POST', msgPath(id, '/reactions'), { emoji });
  let r = await react('bob', '👍');
  assert.equal(r.status, 201);
  assert.equal(r.text, JSON.stringify([{ emoji: '👍', count: 1, reacted: true }]));
  r = await react('owner', '👍');
  assert.equal(r.text, JSON.stringify([{ emoji: '👍', count: 2, reacted: true }]));
  r = await react('ali', '❤️');
  assert.equal(r.text, JSON.stringify([{ emoji: '👍', count: 2, reacted: false }, { emoji: '❤️', count: 1, reacted: true }]));
  r = await react('bob', '👍');
  assert.equal(r.text, JSON.stringify([{ emoji: '👍', count: 1, reacted: false }, { emoji: '❤️', count: 1, reacted: false }]));
  r = await react('owner', '👍');
  assert.equal(r.text, JSON.stringify([{ emoji: '❤️', count: 1, reacted: false }]));
  r = await react('ali', '❤️');
  assert.equal(r.status, 201);
  assert.equal(r.text, '[]');
  // Replies may be reacted to; a message of another channel may not.
  const reply = await w.reply('bob', m.id, 'yanıt');
  assert.equal((await react('ali', '🎉', reply.id)).status, 201);
  const other = await w.post('ali', 'öteki', 'other');
  r = await react('ali', '🎉', other.id);
  assert.equal(r.status, 404);
  assert.deepEqual(r.json, { code: 'MESSAGE_NOT_FOUND', message: 'Mesaj bulunamadı.' });
});

test('reaction emoji rules come before membership', async () => {
  const m = await w.post('ali', 'emoji');
  const bad = [undefined, 5, '', ' 👍', '👍 ', 'a\u00A0b', '\uFEFF', 'a'.repeat(17)];
  for (const emoji of bad) {
    const r = await w.call('outsider', 'POST', msgPath(m.id, '/reactions'), emoji === undefined ? {} : { emoji });
    assert.equal(r.status, 400, JSON.stringify(emoji));
    assert.equal(r.text, JSON.stringify({ code: 'VALIDATION_ERROR', message: 'Girdi alanlarını kontrol edin.', field: 'emoji' }));
  }
  for (const emoji of ['a'.repeat(16), '\u2764\uFE0F'.repeat(16)]) {
    assert.equal((await w.call('bob', 'POST', msgPath(m.id, '/reactions'), { emoji })).status, 201, emoji);
  }
  const r = await w.call('noreact', 'POST', msgPath(m.id, '/reactions'), { emoji: '👍' });
  assert.deepEqual(r.json, denied('Tepki ver'));
});

test('a new reaction records one REACTION for the author; own reactions and removals record none', async () => {
  const top = await w.post('ali', 'tepkili mesaj');
  const reply = await w.reply('ali', top.id, 'tepkili yanıt');
  await w.call('bob', 'POST', msgPath(reply.id, '/reactions'), { emoji: '🔥' });
  await w.call('bob', 'POST', msgPath(reply.id, '/reactions'), { emoji: '🔥' });
  await w.call('ali', 'POST', msgPath(top.id, '/reactions'), { emoji: '🔥' });
  const acts = w.activities('ali', 'REACTION').filter((a) => a.messageId === reply.id || a.messageId === top.id);
  assert.deepEqual(acts, [{
    kind: 'REACTION', actorId: w.users.bob.id, messageId: reply.id, parentId: top.id, emoji: '🔥',
    preview: 'tepkili yanıt', channelName: 'genel',
  }]);
});

// --- forward ------------------------------------------------------------------------------------

test('a forward copies into another channel with six keys and the source id', async () => {
  const top = await w.post('ali', 'iletilecek');
  const reply = await w.reply('ali', top.id, 'iletilen yanıt');
  const r = await w.call('bob', 'POST', msgPath(reply.id, '/forward'), { targetChannelId: w.channels.other });
  assert.equal(r.status, 201);
  const c = r.json;
  assert.equal(r.text, JSON.stringify({
    id: c.id, content: 'iletilen yanıt', createdAt: c.createdAt, editedAt: null, forwardedFromId: reply.id,
    author: author(w.users.bob),
  }));
  // The copy is top level in the target; forwarding a copy points at the copy.
  const list = await w.call('bob', 'GET', w.path('other', '/messages'));
  assert.ok(list.json.some((m) => m.id === c.id));
  const again = await w.call('ali', 'POST', w.path('other', `/messages/${c.id}/forward`), { targetChannelId: w.channels.other });
  assert.equal(again.json.forwardedFromId, c.id);
  const same = await w.call('ali', 'POST', msgPath(top.id, '/forward'), { targetChannelId: w.channels.text });
  assert.equal(same.status, 201);
});

test('forward refusals in their order', async () => {
  const m = await w.post('ali', 'kaynak');
  const invalid = { code: 'VALIDATION_ERROR', message: 'Girdi alanlarını kontrol edin.', field: 'targetChannelId' };
  const noChannel = { code: 'CHANNEL_NOT_FOUND', message: 'Kanal bulunamadı.' };
  const cases = [
    ['outsider', {}, m.id, 400, invalid],
    ['outsider', { targetChannelId: 5 }, m.id, 400, invalid],
    ['outsider', { targetChannelId: w.channels.other }, m.id, 404, { code: 'ORGANIZATION_NOT_FOUND', message: 'Kuruluş bulunamadı.' }],
    ['bob', { targetChannelId: w.channels.other }, 'nothing', 404, { code: 'MESSAGE_NOT_FOUND', message: 'Mesaj bulunamadı.' }],
    ['bob', { targetChannelId: '' }, m.id, 404, noChannel],
    ['bob', { targetChannelId: w.channels.foreign }, m.id, 404, noChannel],
    // The target is looked up before the source rights are asked.
    ['noforward', { targetChannelId: 'nothing' }, m.id, 404, noChannel],
    ['noforward', { targetChannelId: w.channels.other }, m.id, 403, denied('Mesaj ilet')],
  ];
  for (const [user, body, id, status, expected] of cases) {
    const r = await w.call(user, 'POST', msgPath(id, '/forward'), body);
    assert.equal(r.status, status, `${user} ${JSON.stringify(body)}`);
    assert.equal(r.text, JSON.stringify(expected));
  }
  w.override('other', 'bob', [], ['message.send']);
  const r = await w.call('bob', 'POST', msgPath(m.id, '/forward'), { targetChannelId: w.channels.other });
  assert.deepEqual(r.json, denied('Mesaj gönder'));
  w.sql(`DELETE FROM "ChannelPermission" WHERE "targetId" = '${w.users.bob.id}'`);
});

test('a forwarded text needs message.attach and mention_all in the target like a new message', async () => {
  const plain = await w.post('owner', 'düz metin');
  const withFile = await w.post('owner', 'dosya [[kovra-file|/uploads/x.png|x.png]]');
  const withAll = await w.post('owner', 'duyuru @everyone');
  w.override('other', 'bob', [], ['message.attach']);
  const forward = (id) => w.call('bob', 'POST', msgPath(id, '/forward'), { targetChannelId: w.channels.other });
  assert.equal((await forward(plain.id)).status, 201);
  assert.deepEqual((await forward(withFile.id)).json, denied('Dosya ekle'));
  assert.deepEqual((await forward(withAll.id)).json, denied('@everyone / @here kullan'));
  w.sql(`DELETE FROM "ChannelPermission" WHERE "targetId" = '${w.users.bob.id}'`);
  // A forward records no mention.
  const named = await w.post('owner', 'selam @ali');
  const copy = await w.call('bob', 'POST', msgPath(named.id, '/forward'), { targetChannelId: w.channels.other });
  assert.ok(!w.activities('ali', 'MENTION').some((a) => a.messageId === copy.json.id));
});

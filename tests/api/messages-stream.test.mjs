// The realtime side of channel messages: which events the channel's viewers receive and their
// exact payloads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { follow, settle } from './lib/stream.mjs';
import { signAccessToken } from './lib/users.mjs';
import { startWorld } from './messages-fixture.mjs';

let w;
const sockets = [];
before(async () => {
  w = await startWorld({ owner: { role: 'OWNER' }, ali: {}, bob: {}, blind: {} });
  w.override('text', 'blind', [], ['channel.view']);
});
after(async () => {
  for (const s of sockets) s.close();
  await w?.stop();
});

// A connected user who keeps every event; `next` waits for the first unseen one that matches.
// It is one of the online members when this returns.
async function connect(user) {
  const client = await follow(w.server, w.users[user].token, user, { joined: true });
  sockets.push(client.socket);
  return client;
}

const author = (u) => ({ id: u.id, username: u.username, displayName: u.displayName, avatarUrl: null });
// Until `watcher` hears that the user has gone offline.
async function offline(watcher, userId) {
  for (;;) {
    const update = await watcher.next('presence:update');
    if (update.payload.userId === userId && update.payload.status === 'OFFLINE') return;
  }
}

test('every change reaches the viewers of the channel with its payload, and nobody else', async () => {
  const ali = await connect('ali');
  const bob = await connect('bob');
  const blind = await connect('blind');
  const channelId = w.channels.text;
  const projectId = w.p1;

  // A post: the event's message carries "_count" after the answer's keys.
  const m = await w.post('ali', 'canlı mesaj');
  for (const viewer of [ali, bob]) {
    const e = await viewer.next('message:created');
    assert.equal(e.text, JSON.stringify({
      projectId, channelId, channelName: 'genel', parentId: null,
      message: { ...m, _count: { replies: 0 } },
    }));
  }

  // A reply: "parentReplies" stands beside the message, which has no "_count".
  const reply = await w.reply('bob', m.id, 'canlı yanıt');
  const { parentReplies, ...replyMessage } = reply;
  assert.equal(parentReplies, 1);
  const re = await ali.next('message:created');
  assert.equal(re.text, JSON.stringify({
    projectId, channelId, channelName: 'genel', parentId: m.id, parentReplies: 1, message: replyMessage,
  }));

  // A reaction: the raw rows, no summary.
  await w.call('bob', 'POST', w.path('text', `/messages/${m.id}/reactions`), { emoji: '👍' });
  const rx = await bob.next('message:reactions');
  assert.equal(rx.text, JSON.stringify({ projectId, channelId, messageId: m.id, rows: [{ emoji: '👍', userId: w.users.bob.id }] }));
  assert.equal((await ali.next('message:reactions')).text, rx.text);
  await w.call('bob', 'POST', w.path('text', `/messages/${m.id}/reactions`), { emoji: '👍' });
  assert.equal((await ali.next('message:reactions')).text.endsWith('"rows":[]}'), true);

  // An edit of the reply carries its parent.
  const edited = (await w.call('bob', 'PATCH', w.path('text', `/messages/${reply.id}`), { content: 'düzeltildi' })).json;
  const up = await ali.next('message:updated');
  assert.equal(up.text, JSON.stringify({ projectId, channelId, parentId: m.id, message: edited }));
  // An edit that changes nothing sends nothing.
  await w.call('bob', 'PATCH', w.path('text', `/messages/${reply.id}`), { content: 'düzeltildi' });

  // Deleting the reply: the parent's remaining replies.
  await w.call('bob', 'DELETE', w.path('text', `/messages/${reply.id}`));
  const del = await ali.next('message:deleted');
  assert.equal(del.text, JSON.stringify({ projectId, channelId, messageId: reply.id, parentId: m.id, parentReplies: 0 }));

  // A forward is announced in the target channel, without channelName.
  const copy = (await w.call('ali', 'POST', w.path('text', `/messages/${m.id}/forward`), { targetChannelId: w.channels.other })).json;
  const fw = await blind.next('message:created');
  assert.equal(fw.text, JSON.stringify({
    projectId, channelId: w.channels.other, parentId: null, message: { ...copy, _count: { replies: 0 } },
  }));

  await settle(blind, ali);
  // "blind" cannot view the text channel: it saw only the forward into the other channel.
  assert.deepEqual(blind.seen.map((e) => e.event).filter((e) => e.startsWith('message:')), ['message:created']);
  assert.equal(ali.count('message:updated'), 1);
});

test('a mention reaches the mentioned viewer as activity:new', async () => {
  const bob = await connect('bob');
  const m = await w.post('ali', 'bak @bob');
  const e = await bob.next('activity:new');
  assert.equal(e.payload.activity.kind, 'MENTION');
  assert.equal(e.payload.activity.messageId, m.id);
  assert.equal(e.payload.activity.actor.id, w.users.ali.id);
});

test('an announcement reaches who is online when it is sent: after coming online and after coming back', async () => {
  const ali = await connect('ali');
  await ali.next('presence:self');
  // An announcement while the owner is offline, then the owner comes online.
  const first = await w.post('ali', 'sahip yokken');
  assert.equal((await ali.next('message:created')).payload.message.id, first.id);
  const owner = await connect('owner');
  await owner.next('presence:self');
  const second = await w.post('ali', 'sahip geldi');
  assert.equal((await owner.next('message:created')).payload.message.id, second.id);

  // The owner goes offline (the others hear it) and comes back.
  owner.socket.close();
  await offline(ali, w.users.owner.id);
  const back = await connect('owner');
  await back.next('presence:self');
  const third = await w.post('ali', 'sahip döndü');
  assert.equal((await back.next('message:created')).payload.message.id, third.id);
  assert.equal(owner.count('message:created'), 1);
});

test('with many users online, an announcement reaches a viewer who came online or back since the last one', async () => {
  // More users online than the viewer filter looks up one by one: it matches the channel's
  // members against the shared set of online users, which must follow every change. The last of
  // the new users is a member of the project; the others only count as online.
  const count = 70;
  const id = (i) => `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
  w.server.sql(`INSERT INTO "User" (id, email, username, "displayName", "passwordHash", "updatedAt")
      SELECT format('00000000-0000-4000-8000-%s', lpad(i::text, 12, '0')), 'f' || i || '@example.test', 'f' || i,
             'Dolgu ' || i, 'x', now() FROM generate_series(1, ${count}) i;
    INSERT INTO "OrganizationMember" ("organizationId", "userId", role) VALUES ('${w.org}', '${id(count)}', 'MEMBER');
    INSERT INTO "ProjectMember" ("projectId", "userId", role) VALUES ('${w.p1}', '${id(count)}', 'MEMBER')`);
  const token = (i) => signAccessToken(w.server.env.JWT_ACCESS_SECRET, id(i), `f${i}`);
  const join = async (i) => {
    const client = await follow(w.server, token(i), `f${i}`);
    sockets.push(client.socket);
    return client;
  };
  for (let i = 1; i < count; i++) await join(i);
  const ali = await connect('ali');
  const first = await w.post('ali', 'kalabalık');
  assert.equal((await ali.next('message:created')).payload.message.id, first.id);
  const late = await join(count);
  await late.next('presence:self');
  const second = await w.post('ali', 'geç geldi');
  assert.equal((await late.next('message:created')).payload.message.id, second.id);

  late.socket.close();
  await offline(ali, id(count));
  await w.post('ali', 'geç gitti');
  const back = await join(count);
  await back.next('presence:self');
  const third = await w.post('ali', 'geç döndü');
  assert.equal((await back.next('message:created')).payload.message.id, third.id);
});

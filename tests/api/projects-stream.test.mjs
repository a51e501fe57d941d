// The realtime side of projects, channels, categories and joins: who receives which event with
// which payload.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { follow, settle } from './lib/stream.mjs';
import { startProjectsWorld, q, arr } from './projects-fixture.mjs';

let w;
let org;
let p;
const sockets = [];
const clients = {};

// A connected user who keeps every event; `next` waits for the first unseen one of that name.
// It is one of the online members when this returns.
async function connect(user) {
  const client = await follow(w.server, w.users[user].token, user, { joined: true });
  sockets.push(client.socket);
  return client;
}

before(async () => {
  w = await startProjectsWorld();
  for (const key of ['owner', 'member', 'blind', 'outsider', 'joiner']) w.addUser(key);
  org = w.addOrg('owner');
  for (const key of ['member', 'blind', 'outsider']) w.joinOrg(org, key);
  for (const key of Object.keys(w.users)) clients[key] = await connect(key);
  p = await w.createProject('owner', org);
  w.addMember(p.id, 'member');
  w.addMember(p.id, 'blind');
});
after(async () => {
  for (const s of sockets) s.close();
  await w?.stop();
});

test('project:created goes to the creator alone; project:updated to the members', async () => {
  const created = await clients.owner.next('project:created');
  assert.equal(created.text, JSON.stringify({ project: p }));
  const u = await w.call('owner', 'PATCH', `/organizations/${org}/projects/${p.id}`, { tagline: 'yeni' });
  for (const key of ['owner', 'member', 'blind']) {
    const e = await clients[key].next('project:updated');
    assert.equal(e.text, JSON.stringify({ project: u.json }));
  }
  await settle(clients.outsider, clients.member);
  assert.equal(clients.outsider.count('project:updated'), 0);
  assert.equal(clients.member.count('project:created'), 0);
});

test('channel events reach those who may view the channel', async () => {
  const cats = await w.categories('owner', org, p.id);
  const c = await w.call('owner', 'POST', `/organizations/${org}/projects/${p.id}/channels`,
    { categoryId: cats.GENEL.id, name: 'duyuru', type: 'TEXT' });
  const payload = JSON.stringify({ projectId: p.id, categoryId: cats.GENEL.id, channel: c.json });
  for (const key of ['owner', 'member', 'blind']) assert.equal((await clients[key].next('channel:created')).text, payload);

  // The blind member loses the view through an override: no update for him.
  w.sql(`INSERT INTO "ChannelPermission" (id, "channelId", "targetType", "targetId", allow, deny, "updatedAt")
    VALUES (${q(randomUUID())}, ${q(c.json.id)}, 'USER', ${q(w.users.blind.id)}, ${arr([])}, ${arr(['channel.view'])}, now())`);
  const u = await w.call('owner', 'PATCH', `/organizations/${org}/projects/${p.id}/channels/${c.json.id}`, { topic: 'konu' });
  const updated = JSON.stringify({ projectId: p.id, categoryId: cats.GENEL.id, channel: u.json });
  for (const key of ['owner', 'member']) assert.equal((await clients[key].next('channel:updated')).text, updated);

  // Deletion goes to every online member of the project.
  await w.call('owner', 'DELETE', `/organizations/${org}/projects/${p.id}/channels/${c.json.id}`);
  const deleted = JSON.stringify({ projectId: p.id, channelId: c.json.id });
  for (const key of ['owner', 'member', 'blind']) assert.equal((await clients[key].next('channel:deleted')).text, deleted);
  await settle(clients.blind, clients.outsider);
  assert.equal(clients.blind.count('channel:updated'), 0);
  for (const e of ['channel:created', 'channel:updated', 'channel:deleted']) assert.equal(clients.outsider.count(e), 0);
});

test('category events go to the project\'s members', async () => {
  const k = await w.call('owner', 'POST', `/organizations/${org}/projects/${p.id}/channel-categories`, { name: 'Yeni' });
  for (const key of ['owner', 'member', 'blind']) {
    assert.equal((await clients[key].next('category:created')).text, JSON.stringify({ projectId: p.id, category: k.json }));
  }
  await w.call('owner', 'DELETE', `/organizations/${org}/projects/${p.id}/channel-categories/${k.json.id}`);
  for (const key of ['owner', 'member', 'blind']) {
    assert.equal((await clients[key].next('category:deleted')).text, JSON.stringify({ projectId: p.id, categoryId: k.json.id }));
  }
  await settle(clients.outsider);
  assert.equal(clients.outsider.count('category:created'), 0);
});

test('joining with a code: membership events to the members, project:created to the joiner', async () => {
  const code = w.sql(`SELECT code FROM "ProjectInvite" WHERE "projectId" = ${q(p.id)} LIMIT 1`).trim();
  const r = await w.call('joiner', 'POST', '/organizations/join', { code });
  assert.equal(r.status, 201, r.text);
  for (const key of ['owner', 'member', 'joiner']) {
    const e = await clients[key].next('project:member:joined');
    assert.deepEqual(Object.keys(e.payload), ['organizationId', 'projectId', 'member']);
    assert.deepEqual(Object.keys(e.payload.member), ['id', 'username', 'displayName', 'email', 'title', 'avatarUrl', 'status',
      'role', 'owner', 'primaryOwner', 'joinedAt']);
    assert.equal(e.payload.member.id, w.users.joiner.id);
    const o = await clients[key].next('organization:member:joined');
    assert.equal(o.text, e.text);
  }
  assert.equal((await clients.joiner.next('project:created')).text, JSON.stringify({ project: r.json.project }));
  // Joining again sends nothing.
  await w.call('joiner', 'POST', '/organizations/join', { code });
  await settle(clients.joiner, clients.owner, clients.outsider);
  assert.equal(clients.joiner.count('project:created'), 1);
  assert.equal(clients.owner.count('project:member:joined'), 1);
  assert.equal(clients.outsider.count('project:member:joined'), 0);
});

test('project:deleted reaches the members before the project leaves, and only once', async () => {
  await w.call('owner', 'DELETE', `/organizations/${org}/projects/${p.id}`);
  for (const key of ['owner', 'member', 'blind', 'joiner']) {
    assert.equal((await clients[key].next('project:deleted')).text, JSON.stringify({ projectId: p.id }));
  }
  assert.equal((await w.call('owner', 'DELETE', `/organizations/${org}/projects/${p.id}`)).status, 404);
  await settle(clients.owner, clients.outsider);
  assert.equal(clients.owner.count('project:deleted'), 1);
  assert.equal(clients.outsider.count('project:deleted'), 0);
});

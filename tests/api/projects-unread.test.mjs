// The channel tree with its unread counts, read marks, and the per-project unread totals.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import {
  startProjectsWorld, denied, ORG_NOT_FOUND, PROJECT_NOT_FOUND, CHANNEL_NOT_FOUND, q, arr,
} from './projects-fixture.mjs';

let w;
let org;

const TEMPLATE = [
  ['GENEL', 0, [['başlangıç', 'ANNOUNCEMENT', 0], ['genel', 'TEXT', 1]]],
  ['ÇALIŞMA', 1, [['geliştirme', 'TEXT', 0], ['geri-bildirim', 'FORUM', 1]]],
  ['TOPLANTI', 2, [['ekip-odası', 'VOICE', 0]]],
];

before(async () => {
  w = await startProjectsWorld();
  for (const key of ['owner', 'reader', 'writer', 'outsider', 'stranger']) w.addUser(key);
  org = w.addOrg('owner');
  for (const key of ['reader', 'writer', 'stranger']) w.joinOrg(org, key);
});
after(() => w?.stop());

const hideOverride = (channelId, user) =>
  w.sql(`INSERT INTO "ChannelPermission" (id, "channelId", "targetType", "targetId", allow, deny, "updatedAt")
    VALUES (${q(randomUUID())}, ${q(channelId)}, 'USER', ${q(w.users[user].id)}, ${arr([])}, ${arr(['channel.view'])}, now())`);
const ago = (ms) => new Date(Date.now() - ms).toISOString();
const unread = async (user) => {
  const r = await w.call(user, 'GET', `/organizations/${org}/projects/unread`);
  assert.equal(r.status, 200, r.text);
  return r.json;
};

test('the first listing lays down the default template once', async () => {
  const id = randomUUID();
  w.sql(`INSERT INTO "Project" (id, name, slug, "ownerId", "organizationId", "updatedAt")
         VALUES (${q(id)}, 'Şablonsuz', ${q('s-' + id)}, ${q(w.users.owner.id)}, ${q(org)}, now())`);
  w.addMember(id, 'owner', { role: 'OWNER' });
  const first = await w.call('owner', 'GET', `/organizations/${org}/projects/${id}/channels`);
  assert.equal(first.status, 200, first.text);
  const shape = first.json.map((c) => [c.name, c.position, c.channels.map((ch) => [ch.name, ch.type, ch.position])]);
  assert.deepEqual(shape, TEMPLATE);
  assert.deepEqual(Object.keys(first.json[0]), ['id', 'name', 'position', 'channels']);
  assert.deepEqual(Object.keys(first.json[0].channels[0]), ['id', 'name', 'topic', 'type', 'position', 'unread']);
  assert.ok(first.json.every((c) => c.channels.every((ch) => ch.unread === 0 && ch.topic === null)));
  const second = await w.call('owner', 'GET', `/organizations/${org}/projects/${id}/channels`);
  assert.deepEqual(second.json, first.json);
  assert.equal(w.sql(`SELECT count(*) FROM "ChannelCategory" WHERE "projectId" = ${q(id)}`).trim(), '3');

  // With every category in the recycle bin the tree stays empty.
  w.sql(`UPDATE "ChannelCategory" SET "deletedAt" = now() WHERE "projectId" = ${q(id)}`);
  assert.deepEqual((await w.call('owner', 'GET', `/organizations/${org}/projects/${id}/channels`)).json, []);
  assert.equal(w.sql(`SELECT count(*) FROM "ChannelCategory" WHERE "projectId" = ${q(id)}`).trim(), '3');
});

test('listing refusals: organization, then project membership', async () => {
  const p = await w.createProject('owner', org);
  const path = `/organizations/${org}/projects/${p.id}/channels`;
  assert.deepEqual((await w.call('outsider', 'GET', path)).json, ORG_NOT_FOUND);
  const r = await w.call('stranger', 'GET', path);
  assert.equal(r.status, 404);
  assert.deepEqual(r.json, PROJECT_NOT_FOUND);
  const otherOrg = w.addOrg('outsider');
  assert.deepEqual((await w.call('outsider', 'GET', `/organizations/${otherOrg}/projects/${p.id}/channels`)).json,
    PROJECT_NOT_FOUND);
});

test('unread counts in the tree, read marks and what the tree leaves out', async () => {
  const p = await w.createProject('owner', org);
  w.addMember(p.id, 'reader');
  w.addMember(p.id, 'writer');
  const ch = await w.channels('reader', org, p.id);
  const [genel, dev, forum] = [ch.genel.id, ch['geliştirme'].id, ch['geri-bildirim'].id];

  const [top] = w.seed(genel, [{ author: 'writer', at: ago(60000) }]);
  w.seed(genel, [
    { author: 'writer', at: ago(50000) },
    { author: 'reader', at: ago(40000) },                       // the caller's own
    { author: 'writer', at: ago(30000), parentId: top.id },      // a reply
  ]);
  w.seed(forum, [{ author: 'owner', at: ago(20000) }]);         // a forum topic counts
  let now = await w.channels('reader', org, p.id);
  assert.equal(now.genel.unread, 2);
  assert.equal(now['geri-bildirim'].unread, 1);
  assert.equal(now['geliştirme'].unread, 0);

  // A message at the mark's millisecond is read, one a millisecond later is not.
  const mark = '2026-05-01T10:00:00.500Z';
  w.setReadMark(dev, 'reader', mark);
  w.seed(dev, [{ author: 'writer', at: mark }, { author: 'writer', at: '2026-05-01T10:00:00.501Z' }]);
  assert.equal((await w.channels('reader', org, p.id))['geliştirme'].unread, 1);

  const read = await w.call('reader', 'POST', `/organizations/${org}/projects/${p.id}/channels/${genel}/read`);
  assert.equal(read.status, 201);
  assert.equal(read.text, '{"ok":true}');
  now = await w.channels('reader', org, p.id);
  assert.equal(now.genel.unread, 0);
  const stored = w.sql(`SELECT "lastReadAt" > now() AT TIME ZONE 'UTC' - interval '1 minute' FROM "ChannelRead"
    WHERE "channelId" = ${q(genel)} AND "userId" = ${q(w.users.reader.id)}`).trim();
  assert.equal(stored, 't', 'the mark is the server\'s clock');
  w.seed(genel, [{ author: 'writer', at: new Date(Date.now() + 5000).toISOString() }]);
  assert.equal((await w.channels('reader', org, p.id)).genel.unread, 1);

  // A channel the caller may not view leaves its category, which stays (empty when nothing is left).
  hideOverride(ch['ekip-odası'].id, 'reader');
  const tree = await w.tree('reader', org, p.id);
  const meeting = tree.find((c) => c.name === 'TOPLANTI');
  assert.deepEqual(meeting.channels, []);
  assert.equal((await w.tree('owner', org, p.id)).find((c) => c.name === 'TOPLANTI').channels.length, 1);

  // Deleted channels and categories are left out.
  w.sql(`UPDATE "ProjectChannel" SET "deletedAt" = now() WHERE id = ${q(dev)}`);
  w.sql(`UPDATE "ChannelCategory" SET "deletedAt" = now() WHERE id = ${q(ch.genel.categoryId)}`);
  const names = (await w.tree('reader', org, p.id)).map((c) => [c.name, c.channels.map((x) => x.name)]);
  assert.deepEqual(names, [['ÇALIŞMA', ['geri-bildirim']], ['TOPLANTI', []]]);
});

test('marking read: the order of the refusals', async () => {
  const a = await w.createProject('owner', org);
  const b = await w.createProject('owner', org);
  w.addMember(a.id, 'reader');
  w.addMember(b.id, 'reader');
  w.addMember(b.id, 'stranger');
  const ca = (await w.channels('owner', org, a.id)).genel.id;
  const cb = (await w.channels('owner', org, b.id)).genel.id;
  const cases = [
    ['outsider', a.id, ca, 404, ORG_NOT_FOUND],
    ['reader', a.id, 'nope', 403, denied('Kanalı görüntüle')],
    ['stranger', a.id, ca, 403, denied('Kanalı görüntüle')],
    // The channel's project grants the view, but the path's project is not the caller's.
    ['stranger', a.id, cb, 404, PROJECT_NOT_FOUND],
    // Both projects are the caller's: the channel is not one of the path's project.
    ['reader', a.id, cb, 404, CHANNEL_NOT_FOUND],
  ];
  for (const [user, project, channel, status, answer] of cases) {
    const r = await w.call(user, 'POST', `/organizations/${org}/projects/${project}/channels/${channel}/read`);
    assert.equal(r.status, status, `${user} ${channel}: ${r.text}`);
    assert.deepEqual(r.json, answer);
  }
  assert.equal(w.sql(`SELECT count(*) FROM "ChannelRead" WHERE "channelId" IN (${q(ca)}, ${q(cb)})`).trim(), '0');
});

test('unread totals per project', async () => {
  w.addUser('fresh');
  const org2 = w.addOrg('owner');
  w.joinOrg(org2, 'fresh');
  const totals = async () => {
    const r = await w.call('fresh', 'GET', `/organizations/${org2}/projects/unread`);
    assert.equal(r.status, 200, r.text);
    return r.json;
  };
  assert.deepEqual(await totals(), {}, 'no project at all');

  const p1 = await w.createProject('owner', org2);
  const p2 = await w.createProject('owner', org2);
  const p3 = await w.createProject('owner', org2);
  const notMine = await w.createProject('owner', org2);
  for (const p of [p1, p2, p3]) w.addMember(p.id, 'fresh');
  const c1 = await w.channels('owner', org2, p1.id);
  const c2 = await w.channels('owner', org2, p2.id);
  const c3 = await w.channels('owner', org2, p3.id);
  const cx = await w.channels('owner', org2, notMine.id);
  assert.deepEqual(await totals(), {}, 'nothing unread: no entry, not 0');

  const many = (n, extra = {}) => Array.from({ length: n }, (_, i) => ({ author: 'owner', at: ago(100000 - i), ...extra }));
  w.seed(c1.genel.id, many(3));
  w.seed(c1['geliştirme'].id, many(4));
  const [topic] = w.seed(c1['geri-bildirim'].id, many(1));
  w.seed(c1['geri-bildirim'].id, [{ author: 'owner', at: ago(1000), parentId: topic.id }]);
  w.seed(c1['ekip-odası'].id, [{ author: 'fresh', at: ago(1000) }]);
  w.seed(c2.genel.id, many(2));
  w.seed(cx.genel.id, many(5));
  assert.deepEqual(await totals(), { [p1.id]: 8, [p2.id]: 2 });

  // Read marks: equal time is read, a later message is not; a mark after the newest costs nothing.
  w.setReadMark(c2.genel.id, 'fresh', '2026-03-01T00:00:00.000Z');
  w.sql(`UPDATE "ChannelMessage" SET "createdAt" = '2026-03-01 00:00:00.000' WHERE "channelId" = ${q(c2.genel.id)}`);
  assert.deepEqual(await totals(), { [p1.id]: 8 });
  w.seed(c2.genel.id, [{ author: 'owner', at: '2026-03-01T00:00:00.001Z' }]);
  assert.deepEqual(await totals(), { [p1.id]: 8, [p2.id]: 1 });
  assert.equal((await w.call('fresh', 'POST', `/organizations/${org2}/projects/${p1.id}/channels/${c1.genel.id}/read`)).status, 201);
  assert.deepEqual(await totals(), { [p1.id]: 5, [p2.id]: 1 });

  // Hidden through a preference, then shown again.
  const hide = (hidden) => w.call('fresh', 'PUT', `/organizations/${org2}/preferences`,
    { kind: 'CHANNEL', targetId: c1['geliştirme'].id, hidden });
  assert.equal((await hide(true)).status, 200);
  assert.deepEqual(await totals(), { [p1.id]: 1, [p2.id]: 1 });
  assert.equal((await hide(false)).status, 200);
  assert.deepEqual(await totals(), { [p1.id]: 5, [p2.id]: 1 });

  // A channel override that takes the view away.
  hideOverride(c1['geliştirme'].id, 'fresh');
  assert.deepEqual(await totals(), { [p1.id]: 1, [p2.id]: 1 });

  // Recycle bin: a channel, a category, a project.
  w.seed(c3.genel.id, many(2));
  w.seed(c3['geliştirme'].id, many(3));
  w.seed(c3['ekip-odası'].id, many(6));
  assert.equal((await totals())[p3.id], 11);
  w.sql(`UPDATE "ProjectChannel" SET "deletedAt" = now() WHERE id = ${q(c3.genel.id)}`);
  assert.equal((await totals())[p3.id], 9);
  w.sql(`UPDATE "ChannelCategory" SET "deletedAt" = now() WHERE id = ${q(c3['ekip-odası'].categoryId)}`);
  assert.equal((await totals())[p3.id], 3);
  w.sql(`UPDATE "Project" SET "deletedAt" = now() WHERE id = ${q(p3.id)}`);
  assert.deepEqual(await totals(), { [p1.id]: 1, [p2.id]: 1 });

  // Everything hidden or invisible: {}.
  for (const c of [...Object.values(c1), ...Object.values(c2)]) {
    await w.call('fresh', 'PUT', `/organizations/${org2}/preferences`, { kind: 'CHANNEL', targetId: c.id, hidden: true });
  }
  assert.deepEqual(await totals(), {});

  const outside = await w.call('outsider', 'GET', `/organizations/${org2}/projects/unread`);
  assert.equal(outside.status, 404);
  assert.deepEqual(outside.json, ORG_NOT_FOUND);
  assert.deepEqual(await unread('owner'), {});
});

test('read marks of other projects and organizations, channels without one, and the totals\' order', async () => {
  w.addUser('marker');
  const org3 = w.addOrg('owner');
  const elsewhere = w.addOrg('owner');
  for (const o of [org3, elsewhere]) w.joinOrg(o, 'marker');
  // B is made first, so its channels come first when no mark tells the projects apart.
  const b = await w.createProject('owner', org3);
  const a = await w.createProject('owner', org3);
  const far = await w.createProject('owner', elsewhere);
  for (const p of [a, b, far]) w.addMember(p.id, 'marker');
  const ca = await w.channels('owner', org3, a.id);
  const cb = await w.channels('owner', org3, b.id);
  const cf = await w.channels('owner', elsewhere, far.id);
  const at = (s) => `2026-04-01T00:00:${String(s).padStart(2, '0')}.000Z`;
  const msgs = (channel, ...seconds) => w.seed(channel.id, seconds.map((s) => ({ author: 'owner', at: at(s) })));

  msgs(ca.genel, 1, 2);                                   // no mark: both unread
  msgs(ca['geliştirme'], 1, 2, 3);
  w.setReadMark(ca['geliştirme'].id, 'marker', at(59));  // newer than every message: none
  msgs(cb.genel, 1, 2);
  w.setReadMark(cb.genel.id, 'marker', at(1));           // half-way: one
  msgs(cf.genel, 1, 2, 3, 4);
  w.setReadMark(cf.genel.id, 'marker', at(3));           // another organization's mark
  w.setReadMark(cf['geliştirme'].id, 'marker', at(0));

  const unreadOf = (channels) => Object.fromEntries(Object.entries(channels).map(([name, c]) => [name, c.unread]));
  assert.deepEqual(unreadOf(await w.channels('marker', org3, a.id)),
    { 'başlangıç': 0, genel: 2, 'geliştirme': 0, 'geri-bildirim': 0, 'ekip-odası': 0 });
  assert.deepEqual(unreadOf(await w.channels('marker', org3, b.id)),
    { 'başlangıç': 0, genel: 1, 'geliştirme': 0, 'geri-bildirim': 0, 'ekip-odası': 0 });
  assert.equal((await w.channels('marker', elsewhere, far.id)).genel.unread, 1);

  // Channels without a mark are added first: A (unmarked) enters the answer before B (marked).
  const r = await w.call('marker', 'GET', `/organizations/${org3}/projects/unread`);
  assert.equal(r.status, 200, r.text);
  assert.equal(r.text, JSON.stringify({ [a.id]: 2, [b.id]: 1 }));
  const far2 = await w.call('marker', 'GET', `/organizations/${elsewhere}/projects/unread`);
  assert.equal(far2.text, JSON.stringify({ [far.id]: 1 }));
});

test('unread counts read the marks back the same whatever the database\'s date style', async () => {
  w.addUser('styled');
  const o = w.addOrg('owner');
  w.joinOrg(o, 'styled');
  const p = await w.createProject('owner', o);
  w.addMember(p.id, 'styled');
  const ch = await w.channels('owner', o, p.id);
  // The 5th of March read back month first is the 3rd of May; read back year first, an error.
  const at = (s) => ({ author: 'owner', at: s });
  w.seed(ch.genel.id, [at('2026-03-04T10:00:00.000Z'), at('2026-04-01T10:00:00.000Z'), at('2026-04-02T10:00:00.000Z')]);
  w.setReadMark(ch.genel.id, 'styled', '2026-03-05T10:00:00.250Z');
  w.seed(ch['geliştirme'].id, [at('2026-03-05T10:00:00.250Z'), at('2026-03-05T10:00:00.251Z')]);
  w.setReadMark(ch['geliştirme'].id, 'styled', '2026-03-05T10:00:00.250Z');
  const database = `"${w.server.db.name}"`;
  try {
    for (const style of ['German, MDY', 'SQL, YMD', 'Postgres, DMY']) {
      w.sql(`ALTER DATABASE ${database} SET DateStyle = '${style}'`);
      await w.server.restart();
      const tree = await w.channels('styled', o, p.id);
      assert.deepEqual([tree.genel.unread, tree['geliştirme'].unread], [2, 1], style);
      const r = await w.call('styled', 'GET', `/organizations/${o}/projects/unread`);
      assert.equal(r.text, JSON.stringify({ [p.id]: 3 }), style);
    }
  } finally {
    w.sql(`ALTER DATABASE ${database} RESET DateStyle`);
    await w.server.restart();
  }
});

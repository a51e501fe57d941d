// The activity feed: listing with its page size and unread count, visibility by project
// membership, and the two mark routes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startProjectsWorld, ORG_NOT_FOUND, ISO_MS, q } from './projects-fixture.mjs';

let w;
let org;
let org2;
let project;
let left;

const ACTIVITY_KEYS = ['id', 'organizationId', 'userId', 'actorId', 'kind', 'projectId', 'channelId', 'channelName',
  'groupId', 'groupName', 'boardId', 'taskId', 'documentId', 'messageId', 'parentId', 'emoji', 'preview', 'readAt',
  'createdAt', 'actor'];

// Activity rows for `user`: { org, project, at (ISO), kind, readAt }.
function addActivity(user, { organization = org, projectId = null, at, kind = 'MENTION', readAt = null, preview = 'merhaba' } = {}) {
  const id = randomUUID();
  w.sql(`INSERT INTO "Activity" (id, "organizationId", "userId", "actorId", kind, "projectId", preview, "readAt", "createdAt")
    VALUES (${q(id)}, ${q(organization)}, ${q(w.users[user].id)}, ${q(w.users.actor.id)}, ${q(kind)}, ${q(projectId)},
      ${q(preview)}, ${readAt ? `${q(readAt)}::timestamptz AT TIME ZONE 'UTC'` : 'NULL'},
      ${q(at ?? new Date().toISOString())}::timestamptz AT TIME ZONE 'UTC')`);
  return id;
}

const feed = (user, query = '', organization = org) => w.call(user, 'GET', `/organizations/${organization}/activity${query}`);

before(async () => {
  w = await startProjectsWorld();
  for (const key of ['actor', 'reader', 'many', 'outsider']) w.addUser(key);
  org = w.addOrg('actor');
  org2 = w.addOrg('actor');
  for (const key of ['reader', 'many']) {
    w.joinOrg(org, key);
    w.joinOrg(org2, key);
  }
  project = await w.createProject('actor', org);
  left = await w.createProject('actor', org);
  w.addMember(project.id, 'reader');
  // 'many' has 205 entries without a project.
  const rows = [];
  for (let i = 0; i < 205; i++) {
    rows.push(`(${q(randomUUID())}, ${q(org)}, ${q(w.users.many.id)}, ${q(w.users.actor.id)}, 'MENTION',
      (timestamp '2026-01-01 00:00:00' + ${i} * interval '1 second'))`);
  }
  w.sql(`INSERT INTO "Activity" (id, "organizationId", "userId", "actorId", kind, "createdAt") VALUES ${rows.join(',')}`);
});
after(() => w?.stop());

test('the page size follows Number(limit) between 1 and 200, 60 by default', async () => {
  const cases = [
    ['', 60], ['?limit=0', 60], ['?limit=', 60], ['?limit=abc', 60], ['?limit=-5', 1], ['?limit=0.5', 1],
    ['?limit=2.9', 2], ['?limit=1000', 200], ['?limit=Infinity', 200], ['?limit=-Infinity', 1],
    ['?limit=%2015%20', 15], ['?limit=0x20', 32], ['?other=3', 60],
  ];
  for (const [query, size] of cases) {
    const r = await feed('many', query);
    assert.equal(r.status, 200, query);
    assert.equal(r.json.items.length, size, query);
    assert.equal(r.json.unread, 205, `${query}: the count ignores the page`);
  }
  // Newest first.
  const r = await feed('many', '?limit=3');
  assert.deepEqual(r.json.items.map((a) => a.createdAt),
    ['2026-01-01T00:03:24.000Z', '2026-01-01T00:03:23.000Z', '2026-01-01T00:03:22.000Z']);
  // A query string that cannot be read is refused by the framework.
  assert.equal((await feed('many', '?limit=%FF')).status, 400);
});

test('an entry as JSON, and which entries are visible', async () => {
  const plain = addActivity('reader', { at: '2026-02-01T10:00:00.120Z' });
  const inProject = addActivity('reader', { projectId: project.id, at: '2026-02-01T10:00:01.000Z' });
  const inLeft = addActivity('reader', { projectId: left.id, at: '2026-02-01T10:00:02.000Z' });
  const elsewhere = addActivity('reader', { organization: org2, at: '2026-02-01T10:00:03.000Z' });

  const r = await feed('reader');
  assert.equal(r.status, 200);
  assert.deepEqual(Object.keys(r.json), ['items', 'unread']);
  assert.deepEqual(r.json.items.map((a) => a.id), [inProject, plain]);
  assert.equal(r.json.unread, 2);
  const entry = r.json.items[1];
  assert.deepEqual(Object.keys(entry), ACTIVITY_KEYS);
  assert.equal(entry.createdAt, '2026-02-01T10:00:00.120Z');
  assert.equal(entry.readAt, null);
  assert.equal(entry.projectId, null);
  assert.equal(entry.preview, 'merhaba');
  assert.deepEqual(entry.actor, { id: w.users.actor.id, username: 'actor', displayName: 'actor görünen' });

  // A project the reader left (or never joined) hides its entries; a deleted project too.
  w.sql(`UPDATE "Project" SET "deletedAt" = now() WHERE id = ${q(project.id)}`);
  assert.deepEqual((await feed('reader')).json.items.map((a) => a.id), [plain]);
  w.sql(`UPDATE "Project" SET "deletedAt" = NULL WHERE id = ${q(project.id)}`);
  w.addMember(left.id, 'reader');
  assert.deepEqual((await feed('reader')).json.items.map((a) => a.id), [inLeft, inProject, plain]);
  w.sql(`DELETE FROM "ProjectMember" WHERE "projectId" = ${q(left.id)} AND "userId" = ${q(w.users.reader.id)}`);
  assert.deepEqual((await feed('reader', '', org2)).json.items.map((a) => a.id), [elsewhere]);

  // Marking all read: this organization only, hidden entries included.
  const all = await w.call('reader', 'POST', `/organizations/${org}/activity/read`);
  assert.equal(all.status, 201);
  assert.equal(all.text, '{"ok":true}');
  const readAt = w.sql(`SELECT string_agg(("readAt" IS NOT NULL)::text, ',' ORDER BY "createdAt") FROM "Activity"
    WHERE "userId" = ${q(w.users.reader.id)}`).trim();
  assert.equal(readAt, 'true,true,true,false');
  const after = await feed('reader');
  assert.equal(after.json.unread, 0);
  assert.match(after.json.items[0].readAt, ISO_MS);
  assert.equal((await feed('reader', '', org2)).json.unread, 1);
  assert.equal((await w.call('reader', 'POST', `/organizations/${org}/activity/read`)).status, 201, 'nothing left: still 201');
});

test('marking one entry: by id and recipient, in any organization the caller belongs to', async () => {
  const mine = addActivity('reader', { organization: org2 });
  const theirs = addActivity('many');
  const mark = (id) => w.call('reader', 'POST', `/organizations/${org}/activity/${id}/read`);
  assert.equal((await mark(mine)).status, 201);
  const first = w.sql(`SELECT "readAt" FROM "Activity" WHERE id = ${q(mine)}`).trim();
  assert.notEqual(first, '');
  await new Promise((r) => setTimeout(r, 5));
  assert.equal((await mark(mine)).text, '{"ok":true}');
  const second = w.sql(`SELECT "readAt" FROM "Activity" WHERE id = ${q(mine)}`).trim();
  assert.ok(second > first, 'a second mark moves the time');
  assert.equal((await mark(theirs)).status, 201);
  assert.equal(w.sql(`SELECT "readAt" IS NULL FROM "Activity" WHERE id = ${q(theirs)}`).trim(), 't');
  assert.equal((await mark('nope')).status, 201);
});

test('a caller outside the organization gets 404 on all three routes and marks nothing', async () => {
  const id = addActivity('reader');
  w.sql(`UPDATE "Activity" SET "userId" = ${q(w.users.outsider.id)} WHERE id = ${q(id)}`);
  for (const [method, path] of [
    ['GET', `/organizations/${org}/activity?limit=abc`],
    ['POST', `/organizations/${org}/activity/read`],
    ['POST', `/organizations/${org}/activity/${id}/read`],
  ]) {
    const r = await w.call('outsider', method, path);
    assert.equal(r.status, 404, path);
    assert.deepEqual(r.json, ORG_NOT_FOUND);
    assert.equal((await w.call(null, method, path)).status, 401);
  }
  assert.equal(w.sql(`SELECT "readAt" IS NULL FROM "Activity" WHERE id = ${q(id)}`).trim(), 't');
  // The module's paths answer unlisted methods with 405 and their Allow text.
  const r = await w.call('reader', 'DELETE', `/organizations/${org}/activity`);
  assert.equal(r.status, 405);
  assert.equal(r.headers.get('allow'), 'GET,HEAD');
});

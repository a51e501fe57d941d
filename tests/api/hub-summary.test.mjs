// The project hub page and its deletions over HTTP: what GET …/hub lists and in which order, the
// play time, the rights each member reads, who may delete what, and who hears of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { ISO_MS, INTERNAL, PROJECT_NOT_FOUND } from './lib/answers.mjs';
import { request } from './lib/harness.mjs';
import { seedProject } from './perm-lib.mjs';
import {
  ACHIEVEMENT_KEYS, CAST, NOBODY, POST_KEYS, REVIEW_KEYS, assertHeardByMembers, count, heardHub, hubCast, hubDenied, hubPath,
  insertAchievement, insertInstall, insertPost, insertPosts, insertUnlock, userObject,
} from './hub-fixture.mjs';
import { addMember } from './notes-fixture.mjs';

// Fresh projects of the organization with the cast's members and rights, one a test that asks,
// seeded before the sockets connect.
const spare = [];
const c = hubCast({ seed: () => { for (let i = 0; i < 4; i++) spare.push(seedFreshProject()); } });
const hub = (rest, project) => hubPath(c, rest, project);

function seedFreshProject() {
  const project = seedProject(c.server, c.org, c.users.owner);
  for (const key of ['manager', 'publisher', 'plain']) {
    const { allow = [], deny = [] } = CAST[key];
    addMember(c.server, project, c.users[key], { allow, deny });
  }
  return project;
}
const freshProject = () => spare.shift();

const summary = async (user, project) => {
  const r = await c.call(user, 'GET', hub('', project));
  assert.equal(r.status, 200, r.text);
  return r;
};

test('the summary lists the 60 newest posts of both kinds, newest first, as the database built them', async () => {
  const project = freshProject();
  const at = (i) => new Date(Date.UTC(2026, 2, 1, 10, 0, i, i)).toISOString();
  const ids = insertPosts(c, Array.from({ length: 61 }, (_, i) =>
    ({ project, author: c.users.publisher, kind: i % 2 ? 'RELEASE' : 'POST', createdAt: at(i), title: i === 60 ? 'Son' : null })));
  const r = await summary('plain', project);
  assert.deepEqual(Object.keys(r.json), ['posts', 'achievements', 'reviews', 'playtime', 'permissions']);
  assert.deepEqual(r.json.posts.map((p) => p.id), ids.slice(1).reverse());
  const newest = r.json.posts[0];
  assert.deepEqual(Object.keys(newest), POST_KEYS);
  assert.deepEqual(newest, {
    id: ids[60], projectId: project.id, authorId: c.users.publisher.id, content: 'içerik', kind: 'POST', releaseId: null,
    title: 'Son', coverUrl: null, createdAt: at(60), updatedAt: at(60), author: userObject(c.users.publisher),
  });
  assert.equal(r.json.posts[1].kind, 'RELEASE');
  assert.deepEqual([r.json.achievements, r.json.reviews], [[], []]);
});

test('achievements oldest first, their unlocks newest first, unlockedByMe for the caller; reviews latest first', async () => {
  const project = freshProject();
  const { owner, plain, manager } = c.users;
  const first = insertAchievement(c, { project, creator: manager, title: 'İlk', createdAt: '2026-01-01 00:00:00' });
  const second = insertAchievement(c, { project, creator: manager, title: 'İkinci', createdAt: '2026-01-02 00:00:00' });
  insertUnlock(c, first, plain, '2026-02-01 10:00:00');
  insertUnlock(c, first, owner, '2026-02-01 11:00:00');
  c.sql(`INSERT INTO "ProjectReview" (id, "projectId", "userId", recommended, body, "createdAt", "updatedAt") VALUES
           ('${randomUUID()}', '${project.id}', '${plain.id}', true, 'iyi', '2026-01-01', '2026-01-05'),
           ('${randomUUID()}', '${project.id}', '${owner.id}', false, NULL, '2026-01-02', '2026-01-03')`);

  const r = await summary('plain', project);
  const [a, b] = r.json.achievements;
  assert.deepEqual(Object.keys(a), ACHIEVEMENT_KEYS);
  assert.deepEqual([a.id, b.id], [first, second]);
  assert.deepEqual(a.unlocks, [
    { achievementId: first, userId: owner.id, unlockedAt: '2026-02-01T11:00:00.000Z', user: userObject(owner) },
    { achievementId: first, userId: plain.id, unlockedAt: '2026-02-01T10:00:00.000Z', user: userObject(plain) },
  ]);
  assert.deepEqual([a.unlockedByMe, b.unlockedByMe, b.unlocks], [true, false, []]);
  assert.deepEqual({ ...b, id: 'x' }, {
    id: 'x', projectId: project.id, title: 'İkinci', description: null, icon: '🏆', createdById: manager.id,
    createdAt: '2026-01-02T00:00:00.000Z', unlocks: [], unlockedByMe: false,
  });
  assert.equal((await summary('manager', project)).json.achievements[0].unlockedByMe, false);

  assert.deepEqual(r.json.reviews.map((x) => [x.userId, x.recommended, x.body]), [[plain.id, true, 'iyi'], [owner.id, false, null]]);
  assert.deepEqual(Object.keys(r.json.reviews[0]), REVIEW_KEYS);
  assert.deepEqual(r.json.reviews[1].user, userObject(owner));
  assert.match(r.json.reviews[1].createdAt, ISO_MS);
});

test('play time: every install of the caller, the players who played at all, devices summed per user', async () => {
  const project = freshProject();
  const { plain, manager, publisher } = c.users;
  insertInstall(c, { project, user: plain, seconds: 100, launchedAt: '2026-04-01 08:00:00.250' });
  insertInstall(c, { project, user: plain, seconds: 50, status: 'REMOVED', launchedAt: '2026-04-02 09:00:00' });
  insertInstall(c, { project, user: plain, seconds: 0 });
  insertInstall(c, { project, user: manager, seconds: 2147483647, status: 'REMOVED' });
  insertInstall(c, { project, user: manager, seconds: 2147483647 });
  insertInstall(c, { project, user: publisher, seconds: 0, launchedAt: '2026-04-03 00:00:00' });
  insertInstall(c, { project: c.other, user: c.users.owner, seconds: 999 });

  const team = 150 + 2 * 2147483647;
  const cases = [
    ['plain', { mine: 150, lastPlayedAt: '2026-04-02T09:00:00.000Z', team, players: 2 }],
    ['manager', { mine: 2 * 2147483647, lastPlayedAt: null, team, players: 2 }],
    ['publisher', { mine: 0, lastPlayedAt: '2026-04-03T00:00:00.000Z', team, players: 2 }],
    ['owner', { mine: 0, lastPlayedAt: null, team, players: 2 }],
  ];
  for (const [user, playtime] of cases) {
    const r = await summary(user, project);
    assert.equal(JSON.stringify(r.json.playtime), JSON.stringify(playtime), user);
  }
});

test('the rights each member reads: post with release.publish or channel.manage, manage with channel.manage', async () => {
  const cases = [
    ['owner', { post: true, manage: true, review: true }],
    ['manager', { post: true, manage: true, review: true }],
    ['publisher', { post: true, manage: false, review: true }],
    ['plain', { post: false, manage: false, review: true }],
  ];
  for (const [user, permissions] of cases) {
    assert.equal(JSON.stringify((await summary(user)).json.permissions), JSON.stringify(permissions), user);
  }
});

test('every hub route answers 404 PROJECT_NOT_FOUND to a non-member, before anything is looked up', async () => {
  const post = insertPost(c, { author: c.users.manager });
  const achievement = insertAchievement(c, { creator: c.users.manager });
  const otherOrgPath = `/organizations/${randomUUID()}/projects/${c.p.id}/hub`;
  const routes = [
    ['GET', ''], ['POST', '/posts', { content: 'x' }], ['PATCH', `/posts/${post}`, { content: 'x' }],
    ['DELETE', `/posts/${post}`], ['DELETE', `/posts/${randomUUID()}`], ['POST', '/achievements', { title: 'x' }],
    ['PATCH', `/achievements/${achievement}`, {}], ['DELETE', `/achievements/${achievement}`],
    ['DELETE', `/achievements/${randomUUID()}`], ['POST', `/achievements/${achievement}/unlock`, { unlocked: true }],
    ['PUT', '/reviews', { recommended: true }], ['DELETE', '/reviews'],
  ];
  for (const [method, rest, body] of routes) {
    for (const [user, path] of [['outsider', hub(rest)], ['stranger', hub(rest)], ['manager', otherOrgPath + rest]]) {
      const r = await c.call(user, method, path, body);
      assert.equal(r.status, 404, `${user} ${method} ${rest}`);
      assert.equal(r.text, JSON.stringify(PROJECT_NOT_FOUND), `${user} ${method} ${rest}`);
    }
  }
  // A project in the recycle bin is missing too; without a token the answer is 401.
  const binned = freshProject();
  c.sql(`UPDATE "Project" SET "deletedAt" = now() WHERE id = '${binned.id}'`);
  assert.deepEqual((await c.call('manager', 'GET', hub('', binned))).json, PROJECT_NOT_FOUND);
  const anonymous = await request(c.server, 'GET', hub(''));
  assert.equal(anonymous.status, 401);
  assert.equal(count(c, `SELECT count(*) FROM "ProjectPost" WHERE id = '${post}'`), 1);
});

test('deleting posts: the author without any right, a manager any post, a publisher not another one\'s', async () => {
  const { manager, publisher, plain } = c.users;
  const own = insertPost(c, { author: plain });
  const managers = insertPost(c, { author: manager });
  const release = insertPost(c, { author: publisher, kind: 'RELEASE', releaseId: randomUUID() });
  const elsewhere = insertPost(c, { project: c.other, author: c.users.owner });

  const cases = [
    ['publisher', managers, 404, hubDenied('Bu gönderiyi silemezsin.')],
    ['plain', elsewhere, 404, { code: 'POST_NOT_FOUND', message: 'Gönderi bulunamadı.' }],
    ['owner', elsewhere, 404, { code: 'POST_NOT_FOUND', message: 'Gönderi bulunamadı.' }],
    ['plain', own, 200, { ok: true }],
    ['manager', release, 200, { ok: true }],
    ['owner', managers, 200, { ok: true }],
    ['owner', managers, 404, { code: 'POST_NOT_FOUND', message: 'Gönderi bulunamadı.' }],
  ];
  for (const [user, id, status, body] of cases) {
    const { answer, out } = await heardHub(c, () => c.call(user, 'DELETE', hub(`/posts/${id}`)));
    assert.equal(answer.status, status, `${user} ${id}`);
    assert.equal(answer.text, JSON.stringify(body));
    if (status === 200) assertHeardByMembers(c, out, 'posts');
    else assert.deepEqual(out, NOBODY);
  }
  assert.equal(count(c, `SELECT count(*) FROM "ProjectPost" WHERE id IN ('${own}', '${managers}', '${release}')`), 0);
  assert.equal(count(c, `SELECT count(*) FROM "ProjectPost" WHERE id = '${elsewhere}'`), 1);
});

test('deleting the own review is harmless when there is none and always tells the members', async () => {
  c.sql(`INSERT INTO "ProjectReview" (id, "projectId", "userId", recommended) VALUES
           ('${randomUUID()}', '${c.p.id}', '${c.users.plain.id}', true), ('${randomUUID()}', '${c.p.id}', '${c.users.manager.id}', true)`);
  for (let i = 0; i < 2; i++) {
    const { answer, out } = await heardHub(c, () => c.call('plain', 'DELETE', hub('/reviews')));
    assert.equal(answer.text, '{"ok":true}');
    assertHeardByMembers(c, out, 'reviews');
  }
  // Only the caller's own review goes.
  assert.deepEqual(c.sql(`SELECT "userId" FROM "ProjectReview" WHERE "projectId" = '${c.p.id}'`), c.users.manager.id);
});

test('deleting achievements: the right comes before the lookup; unlocks go with the achievement', async () => {
  const { manager, plain, publisher, owner } = c.users;
  const achievement = insertAchievement(c, { creator: manager });
  for (const [i, user] of [plain, publisher, owner].entries()) insertUnlock(c, achievement, user, `2026-01-0${i + 1}`);
  const elsewhere = insertAchievement(c, { project: c.other, creator: owner });
  const noRight = hubDenied('Başarım silme yetkin yok.');
  const missing = { code: 'ACHIEVEMENT_NOT_FOUND', message: 'Başarım bulunamadı.' };
  const cases = [
    ['plain', achievement, 404, noRight],
    ['publisher', randomUUID(), 404, noRight],
    ['manager', randomUUID(), 404, missing],
    ['manager', elsewhere, 404, missing],
    ['manager', achievement, 200, { ok: true }],
    ['owner', achievement, 404, missing],
  ];
  for (const [user, id, status, body] of cases) {
    const { answer, out } = await heardHub(c, () => c.call(user, 'DELETE', hub(`/achievements/${id}`)));
    assert.equal(answer.status, status, `${user} ${id}`);
    assert.equal(answer.text, JSON.stringify(body));
    if (status === 200) assertHeardByMembers(c, out, 'achievements');
    else assert.deepEqual(out, NOBODY);
  }
  const r = await summary('plain');
  assert.equal(r.json.achievements.some((a) => a.id === achievement), false);
  assert.equal(count(c, `SELECT count(*) FROM "AchievementUnlock" WHERE "achievementId" = '${achievement}'`), 0);
  assert.equal(count(c, `SELECT count(*) FROM "ProjectAchievement" WHERE id = '${elsewhere}'`), 1);
});

test('a database failure is the internal error body', async () => {
  const post = insertPost(c, { author: c.users.plain });
  c.sql(`ALTER TABLE "ProjectPost" RENAME COLUMN content TO content_gone`);
  try {
    const r = await c.call('plain', 'GET', hub(''));
    assert.equal(r.status, 500);
    assert.equal(r.text, JSON.stringify(INTERNAL));
  } finally {
    c.sql(`ALTER TABLE "ProjectPost" RENAME COLUMN content_gone TO content`);
  }
  assert.equal((await c.call('plain', 'DELETE', hub(`/posts/${post}`))).status, 200);
});

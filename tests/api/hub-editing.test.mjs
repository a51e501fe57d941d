// Writing the hub over HTTP: posts, achievements with their unlocks, and reviews; the input rules
// and the order of the checks, the counted characters, the rights, the stored values and who hears
// of a change.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { ISO_MS, PROJECT_NOT_FOUND, validation } from './lib/answers.mjs';
import { AWAITED, overtake } from './lib/locks.mjs';
import { q } from './lib/sql.mjs';
import {
  ACHIEVEMENT_KEYS, NOBODY, POST_KEYS, REVIEW_KEYS, assertHeardByMembers, count, heardHub, hubCast, hubDenied, hubPath,
  insertAchievement, insertPost, insertUnlock, userObject,
} from './hub-fixture.mjs';
import { addMember } from './notes-fixture.mjs';

const c = hubCast();
const hub = (rest = '', project) => hubPath(c, rest, project);
const HEART = '\u2764\uFE0F'; // one counted character
const COVER = `/uploads/${'0123456789abcdef-'.repeat(3).slice(0, 36)}.png`;
const UPLOAD_NOT_FOUND = { code: 'UPLOAD_NOT_FOUND', message: 'Görsel bulunamadı.' };

async function created(user, path, body, status = 201) {
  const r = await c.call(user, 'POST', path, body);
  assert.equal(r.status, status, r.text);
  return r.json;
}

// Asserts a refusal: its status and body, no "hub:changed" for anyone, and `unchanged()` the same
// before and after.
async function refused(user, method, path, body, status, answer, unchanged = () => null) {
  const before = unchanged();
  const { answer: r, out } = await heardHub(c, () => c.call(user, method, path, body));
  assert.equal(r.status, status, `${user} ${method} ${path} ${JSON.stringify(body)?.slice(0, 60)}: ${r.text}`);
  assert.equal(r.text, JSON.stringify(answer), JSON.stringify(body)?.slice(0, 60));
  assert.deepEqual(out, NOBODY);
  assert.deepEqual(unchanged(), before);
}

const postCount = () => count(c, `SELECT count(*) FROM "ProjectPost" WHERE "projectId" = ${q(c.p.id)}`);
const achievementCount = () => count(c, `SELECT count(*) FROM "ProjectAchievement" WHERE "projectId" = ${q(c.p.id)}`);

// --- posts -------------------------------------------------------------------------------------

test('a post is created as the database stored it and every online member hears of it', async () => {
  const { answer, out } = await heardHub(c, () =>
    c.call('publisher', 'POST', hub('/posts'), { content: '  Merhaba\n dünya  ', title: '\u3000 Duyuru \uFEFF', coverUrl: COVER }));
  assert.equal(answer.status, 201, answer.text);
  const p = answer.json;
  assert.deepEqual(Object.keys(p), POST_KEYS);
  assert.match(p.createdAt, ISO_MS);
  assert.equal(answer.text, JSON.stringify({
    id: p.id, projectId: c.p.id, authorId: c.users.publisher.id, content: 'Merhaba\n dünya', kind: 'POST', releaseId: null,
    title: 'Duyuru', coverUrl: COVER, createdAt: p.createdAt, updatedAt: p.createdAt, author: userObject(c.users.publisher),
  }));
  assertHeardByMembers(c, out, 'posts');

  // Blank content is stored empty; a blank title, an empty or null cover store null.
  for (const body of [{ content: ' \t ', title: '   ', coverUrl: '' }, { content: 'x', title: null, coverUrl: null }]) {
    const made = await created('manager', hub('/posts'), body);
    assert.deepEqual([made.content, made.title, made.coverUrl], [body.content.trim(), null, null]);
  }
});

test('post input is checked before membership, content first, then title, then cover', async () => {
  const bad = [
    [{}, 400, validation('content')],
    [{ content: '' }, 400, validation('content')],
    [{ content: 5 }, 400, validation('content')],
    [{ content: null, title: 5 }, 400, validation('content')],
    [{ content: 'a'.repeat(4001) }, 400, validation('content')],
    [{ content: '\uFE0F'.repeat(4001) }, 400, validation('content')],
    [{ content: 'x', title: 'b'.repeat(121) }, 400, validation('title')],
    [{ content: 'x', title: HEART.repeat(121) }, 400, validation('title')],
    [{ content: 'x', title: ['t'] }, 400, validation('title')],
    [{ content: 'x', title: 7, coverUrl: 'http://x/y.png' }, 400, validation('title')],
    [{ content: 'x', coverUrl: 'https://example.com/a.png' }, 404, UPLOAD_NOT_FOUND],
    [{ content: 'x', coverUrl: COVER.toUpperCase() }, 404, UPLOAD_NOT_FOUND],
    [{ content: 'x', coverUrl: 5 }, 404, UPLOAD_NOT_FOUND],
    [{ content: 'x', coverUrl: COVER.replace('.png', '.abcdefghijk') }, 404, UPLOAD_NOT_FOUND],
  ];
  const post = insertPost(c, { author: c.users.manager });
  for (const [body, status, answer] of bad) {
    for (const [method, path] of [['POST', hub('/posts')], ['PATCH', hub(`/posts/${post}`)]]) {
      await refused('outsider', method, path, body, status, answer, postCount);
    }
  }
  const raw = await c.call('outsider', 'POST', hub('/posts'), undefined, { raw: '{"content":' });
  assert.equal(raw.status, 400);
  assert.equal(raw.json.error, 'Bad Request');
  // The limits themselves pass, counted in characters.
  for (const body of [
    { content: 'a'.repeat(4000), title: 'b'.repeat(120) },
    { content: HEART.repeat(4000), title: HEART.repeat(120), coverUrl: COVER.replace('.png', '') },
  ]) {
    const made = await created('manager', hub('/posts'), body);
    assert.deepEqual([made.content, made.title], [body.content, body.title]);
  }
  await refused('outsider', 'POST', hub('/posts'), { content: 'x' }, 404, PROJECT_NOT_FOUND, postCount);
});

test('who may write and edit posts: post right to create, the author or manage right to edit', async () => {
  const noPost = hubDenied('Aktivite yazma yetkin yok.');
  const noEdit = hubDenied('Bu gönderiyi düzenleyemezsin.');
  await refused('plain', 'POST', hub('/posts'), { content: 'x' }, 404, noPost, postCount);

  const mine = await created('publisher', hub('/posts'), { content: 'benim' });
  const managers = await created('manager', hub('/posts'), { content: 'yönetici' });
  const release = insertPost(c, { author: c.users.owner, kind: 'RELEASE', releaseId: randomUUID(), title: 'v1' });
  const elsewhere = insertPost(c, { project: c.other, author: c.users.owner });
  const text = (id) => c.sql(`SELECT content FROM "ProjectPost" WHERE id = ${q(id)}`);

  await refused('publisher', 'PATCH', hub(`/posts/${managers.id}`), { content: 'y' }, 404, noEdit, () => text(managers.id));
  await refused('owner', 'PATCH', hub(`/posts/${elsewhere}`), { content: 'y' }, 404,
    { code: 'POST_NOT_FOUND', message: 'Gönderi bulunamadı.' }, () => text(elsewhere));

  const edits = [['publisher', mine.id], ['manager', mine.id], ['manager', release], ['owner', managers.id]];
  for (const [user, id] of edits) {
    const { answer, out } = await heardHub(c, () => c.call(user, 'PATCH', hub(`/posts/${id}`), { content: ` ${user} ` }));
    assert.equal(answer.status, 200, answer.text);
    assert.equal(answer.json.content, user);
    assertHeardByMembers(c, out, 'posts');
  }
  // A release note keeps its kind, release and title through an edit.
  assert.equal(c.sql(`SELECT kind || ' ' || title FROM "ProjectPost" WHERE id = ${q(release)}`), 'RELEASE v1');

  // The author needs no right at all while still a member.
  const plainPost = insertPost(c, { author: c.users.plain });
  c.sql(`UPDATE "ProjectMember" SET "deniedPermissions" = ARRAY(SELECT unnest(permissions) FROM "Role" WHERE id = ${q(c.p.everyone)})
         WHERE "projectId" = ${q(c.p.id)} AND "userId" = ${q(c.users.plain.id)}`);
  const r = await c.call('plain', 'PATCH', hub(`/posts/${plainPost}`), { content: 'hâlâ benim' });
  assert.equal(r.status, 200, r.text);
  c.sql(`UPDATE "ProjectMember" SET "deniedPermissions" = ARRAY['channel.manage'] WHERE "projectId" = ${q(c.p.id)} AND "userId" = ${q(c.users.plain.id)}`);
});

test('an edit keeps title and cover unless they are sent; null or blank clears them', async () => {
  const p = await created('manager', hub('/posts'), { content: 'a', title: 'Başlık', coverUrl: COVER });
  const patch = async (body) => {
    const r = await c.call('manager', 'PATCH', hub(`/posts/${p.id}`), body);
    assert.equal(r.status, 200, r.text);
    return r.json;
  };
  let e = await patch({ content: 'b' });
  assert.deepEqual([e.content, e.title, e.coverUrl, e.createdAt, e.kind], ['b', 'Başlık', COVER, p.createdAt, 'POST']);
  assert.ok(e.updatedAt >= p.updatedAt);
  e = await patch({ content: 'c', title: null });
  assert.deepEqual([e.title, e.coverUrl], [null, COVER]);
  e = await patch({ content: 'd', title: ' Yeni ', coverUrl: '' });
  assert.deepEqual([e.title, e.coverUrl], ['Yeni', null]);
  e = await patch({ content: 'e', title: '  ', coverUrl: COVER });
  assert.deepEqual([e.title, e.coverUrl], [null, COVER]);
});

// --- achievements ------------------------------------------------------------------------------

test('achievement input: title, description, icon in order, before membership; the limits count characters', async () => {
  const a = insertAchievement(c, { creator: c.users.manager });
  const bad = [
    [{ title: '' }, 'title'], [{ title: 5 }, 'title'], [{ title: 't'.repeat(61) }, 'title'],
    [{ title: HEART.repeat(61) }, 'title'], [{ title: '', description: 5, icon: '' }, 'title'],
    [{ description: 'd'.repeat(241) }, 'description'], [{ description: true, icon: '' }, 'description'],
    [{ icon: '' }, 'icon'], [{ icon: '123456789' }, 'icon'], [{ icon: ['🏆'] }, 'icon'],
  ];
  for (const [body, field] of bad) {
    for (const [method, path] of [['POST', hub('/achievements')], ['PATCH', hub(`/achievements/${a}`)]]) {
      await refused('outsider', method, path, body, 400, validation(field), achievementCount);
    }
  }
  const trophy = '\u{1F3C6}\uFE0F';
  for (const body of [
    { title: 't'.repeat(60), description: 'd'.repeat(240), icon: '12345678' },
    { title: HEART.repeat(60), description: HEART.repeat(240), icon: trophy.repeat(8) },
    { title: 'x', description: '', icon: null },
  ]) {
    const made = await created('manager', hub('/achievements'), body);
    assert.deepEqual([made.title, made.description, made.icon], [body.title, body.description || null, body.icon ?? '🏆']);
  }
});

test('creating achievements: the manage right, then a title; defaults for icon and description', async () => {
  const noRight = hubDenied('Başarım tanımlama yetkin yok.');
  const noTitle = { code: 'ACHIEVEMENT_TITLE', message: 'Başarım adı gerekli.' };
  await refused('publisher', 'POST', hub('/achievements'), {}, 404, noRight, achievementCount);
  for (const body of [{}, { title: null }, { title: ' \t ' }]) {
    await refused('manager', 'POST', hub('/achievements'), body, 404, noTitle, achievementCount);
  }
  const { answer, out } = await heardHub(c, () =>
    c.call('manager', 'POST', hub('/achievements'), { title: '  İlk adım ', description: '   ', icon: ' ⭐ ' }));
  assert.equal(answer.status, 201);
  const a = answer.json;
  assert.deepEqual(Object.keys(a), ACHIEVEMENT_KEYS);
  assert.equal(answer.text, JSON.stringify({
    id: a.id, projectId: c.p.id, title: 'İlk adım', description: null, icon: '⭐', createdById: c.users.manager.id,
    createdAt: a.createdAt, unlocks: [], unlockedByMe: false,
  }));
  assertHeardByMembers(c, out, 'achievements');
  for (const icon of [undefined, null, '   ']) {
    assert.equal((await created('owner', hub('/achievements'), { title: 'x', icon })).icon, '🏆');
  }
});

test('editing achievements: absent, blank and null title or icon keep them; empty or null description clears', async () => {
  const made = await created('manager', hub('/achievements'), { title: 'Ad', description: 'Açıklama', icon: '🎯' });
  const path = hub(`/achievements/${made.id}`);
  await refused('publisher', 'PATCH', path, {}, 404, hubDenied('Başarım düzenleme yetkin yok.'));
  await refused('manager', 'PATCH', hub(`/achievements/${insertAchievement(c, { project: c.other, creator: c.users.owner })}`), {},
    404, { code: 'ACHIEVEMENT_NOT_FOUND', message: 'Başarım bulunamadı.' });

  const steps = [
    [{}, ['Ad', 'Açıklama', '🎯']],
    [{ title: '  ', icon: ' ' }, ['Ad', 'Açıklama', '🎯']],
    [{ title: null, icon: null }, ['Ad', 'Açıklama', '🎯']],
    [{ title: ' Yeni ad ', description: ' Yeni ', icon: '🥇' }, ['Yeni ad', 'Yeni', '🥇']],
    [{ description: '' }, ['Yeni ad', null, '🥇']],
    [{ description: 'geri' }, ['Yeni ad', 'geri', '🥇']],
    [{ description: null }, ['Yeni ad', null, '🥇']],
  ];
  for (const [body, expected] of steps) {
    const { answer, out } = await heardHub(c, () => c.call('manager', 'PATCH', path, body));
    assert.equal(answer.status, 200, answer.text);
    assert.deepEqual([answer.json.title, answer.json.description, answer.json.icon], expected, JSON.stringify(body));
    assert.deepEqual(Object.keys(answer.json), ACHIEVEMENT_KEYS);
    assertHeardByMembers(c, out, 'achievements');
  }
  // unlockedByMe tells the caller's own unlock.
  insertUnlock(c, made.id, c.users.manager, '2026-01-01');
  assert.equal((await c.call('manager', 'PATCH', path, {})).json.unlockedByMe, true);
  assert.equal((await c.call('owner', 'PATCH', path, {})).json.unlockedByMe, false);
});

test('unlocks: every member for the own account; the first unlock time stays; taking back is idempotent', async () => {
  const a = await created('manager', hub('/achievements'), { title: 'Kilit' });
  const unlock = hub(`/achievements/${a.id}/unlock`);
  for (const body of [{}, { unlocked: 'true' }, { unlocked: 1 }, { unlocked: null }]) {
    await refused('outsider', 'POST', unlock, body, 400, validation('unlocked'));
  }
  await refused('outsider', 'POST', unlock, { unlocked: true }, 404, PROJECT_NOT_FOUND);
  await refused('plain', 'POST', hub(`/achievements/${randomUUID()}/unlock`), { unlocked: true }, 404,
    { code: 'ACHIEVEMENT_NOT_FOUND', message: 'Başarım bulunamadı.' });

  const unlockedAt = () => c.sql(`SELECT "unlockedAt" FROM "AchievementUnlock" WHERE "achievementId" = ${q(a.id)} AND "userId" = ${q(c.users.plain.id)}`);
  const steps = [[true, true], [true, true], [false, false], [false, false], [true, true]];
  let first;
  for (const [i, [value, present]] of steps.entries()) {
    // The user is the caller's, whatever the body names.
    const { answer, out } = await heardHub(c, () => c.call('plain', 'POST', unlock, { unlocked: value, userId: c.users.manager.id }));
    assert.equal(answer.status, 201);
    assert.equal(answer.text, JSON.stringify({ ok: true, unlocked: value }));
    assertHeardByMembers(c, out, 'achievements');
    assert.equal(unlockedAt() !== '', present, `step ${i}`);
    if (i === 0) first = unlockedAt();
    if (i === 1) assert.equal(unlockedAt(), first);
  }
  assert.equal(count(c, `SELECT count(*) FROM "AchievementUnlock" WHERE "achievementId" = ${q(a.id)}`), 1);
  const hubView = (await c.call('plain', 'GET', hub())).json.achievements.find((x) => x.id === a.id);
  assert.deepEqual([hubView.unlockedByMe, hubView.unlocks[0].user], [true, userObject(c.users.plain)]);
});

// --- reviews -----------------------------------------------------------------------------------

test('reviews: one per member, replaced in place, checked before membership', async () => {
  const reviews = () => c.sql(`SELECT "userId", recommended, body FROM "ProjectReview" WHERE "projectId" = ${q(c.p.id)} ORDER BY "userId"`);
  const bad = [
    [{}, 'recommended'], [{ recommended: 1 }, 'recommended'], [{ recommended: 'true' }, 'recommended'],
    [{ body: 5 }, 'recommended'], [{ recommended: true, body: 5 }, 'body'],
    [{ recommended: true, body: 'b'.repeat(2001) }, 'body'], [{ recommended: false, body: HEART.repeat(2001) }, 'body'],
  ];
  for (const [body, field] of bad) await refused('outsider', 'PUT', hub('/reviews'), body, 400, validation(field), reviews);
  await refused('outsider', 'PUT', hub('/reviews'), { recommended: true }, 404, PROJECT_NOT_FOUND, reviews);

  const put = async (body) => {
    const { answer, out } = await heardHub(c, () => c.call('plain', 'PUT', hub('/reviews'), body));
    assert.equal(answer.status, 200, answer.text);
    assertHeardByMembers(c, out, 'reviews');
    return answer;
  };
  // The limit counts the text as sent, blanks included.
  await refused('plain', 'PUT', hub('/reviews'), { recommended: true, body: ` ${HEART.repeat(2000)}` }, 400, validation('body'), reviews);
  const first = await put({ recommended: true, body: ` ${HEART.repeat(1998)} ` });
  const r = first.json;
  assert.deepEqual(Object.keys(r), REVIEW_KEYS);
  assert.equal(first.text, JSON.stringify({
    id: r.id, projectId: c.p.id, userId: c.users.plain.id, recommended: true, body: HEART.repeat(1998),
    createdAt: r.createdAt, updatedAt: r.createdAt, user: userObject(c.users.plain),
  }));
  await new Promise((resolve) => setTimeout(resolve, 5));
  const second = (await put({ recommended: false })).json;
  assert.deepEqual([second.id, second.createdAt, second.recommended, second.body], [r.id, r.createdAt, false, null]);
  assert.ok(second.updatedAt > r.updatedAt);
  assert.equal((await put({ recommended: true, body: ' \n ' })).json.body, null);
  assert.equal(count(c, `SELECT count(*) FROM "ProjectReview" WHERE "userId" = ${q(c.users.plain.id)}`), 1);
});

test('two reviews of one user at once leave one row', async () => {
  addMember(c.server, c.other, c.users.plain);
  const path = hub('/reviews', c.other);
  const answers = await Promise.all([1, 2, 3, 4].map((i) => c.call('plain', 'PUT', path, { recommended: i % 2 === 0, body: `r${i}` })));
  assert.deepEqual(answers.map((a) => a.status), [200, 200, 200, 200]);
  assert.equal(new Set(answers.map((a) => a.json.id)).size, 1);
  assert.equal(count(c, `SELECT count(*) FROM "ProjectReview" WHERE "projectId" = ${q(c.other.id)}`), 1);
});

test('a change that a deletion overtakes answers the 404 it would give a moment later, and stores nothing', async () => {
  // Each case: the write of the first request that is held up and what releases it, the request
  // sent while it is held, which of the two is late, and its answer and the rows left.
  const cases = [
    ['an unlock of an achievement being deleted', async () => {
      const a = await created('manager', hub('/achievements'), { title: 'Silinen' });
      return {
        hold: {
          table: 'AchievementUnlock', event: 'INSERT', when: `NEW."achievementId" = ${q(a.id)}`,
          release: `NOT EXISTS (SELECT 1 FROM "ProjectAchievement" WHERE id = ${q(a.id)})`,
        },
        first: ['plain', 'POST', hub(`/achievements/${a.id}/unlock`), { unlocked: true }],
        second: ['manager', 'DELETE', hub(`/achievements/${a.id}`)],
        late: 'first',
        answer: { code: 'ACHIEVEMENT_NOT_FOUND', message: 'Başarım bulunamadı.' },
        left: () => count(c, `SELECT count(*) FROM "AchievementUnlock" WHERE "achievementId" = ${q(a.id)}`),
      };
    }],
    ['an edit of a post being deleted', async () => {
      const post = await created('manager', hub('/posts'), { content: 'silinecek' });
      return {
        hold: { table: 'ProjectPost', event: 'DELETE', row: 'OLD', when: `OLD.id = ${q(post.id)}`, release: AWAITED },
        first: ['manager', 'DELETE', hub(`/posts/${post.id}`)],
        second: ['manager', 'PATCH', hub(`/posts/${post.id}`), { content: 'geç kalan' }],
        late: 'second',
        answer: { code: 'POST_NOT_FOUND', message: 'Gönderi bulunamadı.' },
        left: () => count(c, `SELECT count(*) FROM "ProjectPost" WHERE id = ${q(post.id)}`),
      };
    }],
  ];
  for (const [what, make] of cases) {
    const t = await make();
    const answers = await overtake(c, t.hold, () => c.call(...t.first), () => c.call(...t.second));
    const [late, done] = t.late === 'first' ? answers : [answers[1], answers[0]];
    assert.equal(done.status, 200, `${what}: ${done.text}`);
    assert.deepEqual([late.status, late.json], [404, t.answer], what);
    assert.equal(t.left(), 0, what);
  }
});

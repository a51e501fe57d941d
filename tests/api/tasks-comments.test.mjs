// Task comments: listing with reaction summaries, creation with mentions, the two-hour windows
// of editing and deletion with their rule order, and the reaction toggle.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { serverPerFile } from './lib/suite.mjs';
import { ISO_MS, PROJECT_NOT_FOUND, validation } from './lib/answers.mjs';
import { q } from './lib/sql.mjs';
import { connect, settle } from './lib/stream.mjs';
import { addMember, seedUser } from './perm-lib.mjs';
import {
  COMMENT_NOT_FOUND, NOT_MEMBER, TASK_NOT_FOUND, api, createComment, createTask, ok, rows, seedBoard, seedBoardTeam, sql,
} from './tasks-fixture.mjs';

const server = serverPerFile();

const COMMENT_KEYS = ['id', 'taskId', 'authorId', 'content', 'createdAt', 'updatedAt'];
const WINDOW = 7_200_000;
const MARGIN = 60_000;

// A board with one task; `path(rest)` is under the task.
async function world() {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const task = await createTask(team, board, { title: 'tartışma' });
  const path = (rest = '') => `${team.base}/${board}/tasks/${task.id}/comments${rest}`;
  return { team, board, task, path };
}

// Moves a comment's creation `ago` milliseconds before now.
const age = (comment, ago) =>
  sql(server, `UPDATE "TaskComment" SET "createdAt" = (now() AT TIME ZONE 'UTC') - ${ago} * interval '1 millisecond'
               WHERE id = ${q(comment.id)}`);

const mentions = (user) =>
  rows(server, `SELECT "messageId", preview FROM "Activity" WHERE "userId" = ${q(user.id)} AND kind = 'MENTION' ORDER BY "createdAt"`);

test('creation: the trimmed text answered and announced, no reactions key; mentions of project members carry the comment', async () => {
  const { team, board, task, path } = await world();
  const watcher = await connect(server, team.member);
  const text = `  bak @${team.member.username} @${team.outsider.username} @${team.owner.username}\n`;
  const r = await api(server, 'POST', path(), { user: team.owner, body: { content: text, other: 1 } });
  assert.equal(r.status, 201);
  assert.deepEqual(Object.keys(r.json), COMMENT_KEYS);
  assert.deepEqual([r.json.taskId, r.json.authorId, r.json.content], [task.id, team.owner.id, text.trim()]);
  assert.match(r.json.createdAt, ISO_MS);
  assert.equal(r.json.createdAt, r.json.updatedAt);
  const [event] = await watcher.wait('task:comment');
  assert.equal(JSON.stringify(event), JSON.stringify({ comment: r.json, projectId: team.project.id, boardId: board }));
  assert.deepEqual(mentions(team.member), [{ messageId: r.json.id, preview: text.trim() }]);
  assert.deepEqual(mentions(team.outsider), []);
  assert.deepEqual(mentions(team.owner), []);
  watcher.close();

  assert.equal((await createComment(team, board, task.id, '   ')).content, '');
  for (const content of [undefined, null, 5, '', 'x'.repeat(12001)]) {
    const bad = await api(server, 'POST', `${team.base}/${randomUUID()}/tasks/${randomUUID()}/comments`,
      { user: team.stranger, body: { content } });
    assert.deepEqual(bad.json, validation('content'), JSON.stringify(content));
  }
});

test('listing: oldest first, each with its reactions last, summarised for the caller', async () => {
  const { team, board, task, path } = await world();
  assert.equal((await api(server, 'GET', path(), { user: team.member })).text, '[]');
  const older = await createComment(team, board, task.id, 'ilk', team.member);
  const newer = await createComment(team, board, task.id, 'ikinci', team.manager);
  sql(server, `UPDATE "TaskComment" SET "createdAt" = '2020-01-01' WHERE id = ${q(older.id)}`);
  const react = (user, emoji, comment = older) =>
    ok(api(server, 'POST', path(`/${comment.id}/reactions`), { user, body: { emoji } }), 201);
  await react(team.member, '👍');
  await react(team.manager, '👍');
  await react(team.owner, '🎉');

  const mine = await ok(api(server, 'GET', path(), { user: team.owner }));
  assert.deepEqual(mine.map((c) => c.id), [older.id, newer.id]);
  assert.deepEqual(Object.keys(mine[0]), [...COMMENT_KEYS, 'reactions']);
  assert.deepEqual(mine[0].reactions, [{ emoji: '👍', count: 2, reacted: false }, { emoji: '🎉', count: 1, reacted: true }]);
  assert.deepEqual(mine[1].reactions, []);
  const theirs = await ok(api(server, 'GET', path(), { user: team.member }));
  assert.deepEqual(theirs[0].reactions, [{ emoji: '👍', count: 2, reacted: true }, { emoji: '🎉', count: 1, reacted: false }]);

  const elsewhere = await createTask(team, seedBoard(team), { title: 'başka' });
  const cases = [
    [team.owner, `${team.base}/${board}/tasks/${elsewhere.id}/comments`, 404, TASK_NOT_FOUND],
    [team.outsider, path(), 404, PROJECT_NOT_FOUND],
    [team.stranger, path(), 404, NOT_MEMBER],
  ];
  for (const [user, p, status, answer] of cases) {
    const r = await api(server, 'GET', p, { user });
    assert.equal(r.status, status);
    assert.deepEqual(r.json, answer);
  }
  assert.equal((await api(server, 'GET', `${team.base}/x/tasks/y/comments`)).status, 401);
});

test('editing: the author alone, within two hours of creation, mentioning only the newly named', async () => {
  const { team, board, task, path } = await world();
  const comment = await createComment(team, board, task.id, `@${team.member.username}`, team.manager);
  const edit = (content, user = team.manager, c = comment) => api(server, 'PATCH', path(`/${c.id}`), { user, body: { content } });

  assert.deepEqual((await edit('yeni', team.owner)).json,
    { code: 'NO_PERMISSION', message: 'Yalnızca kendi yorumunu düzenleyebilirsin.' });
  const other = await createTask(team, board, { title: 'öbür' });
  assert.deepEqual((await api(server, 'PATCH', `${team.base}/${board}/tasks/${other.id}/comments/${comment.id}`,
    { user: team.manager, body: { content: 'x' } })).json, COMMENT_NOT_FOUND);
  assert.deepEqual((await api(server, 'PATCH', path(`/${randomUUID()}`), { user: team.stranger, body: { content: '' } })).json,
    validation('content'));

  const watcher = await connect(server, team.owner);
  const r = await edit(`  @${team.member.username} ve @${team.owner.username}  `);
  assert.equal(r.status, 200);
  assert.deepEqual(Object.keys(r.json), COMMENT_KEYS);
  assert.deepEqual([r.json.id, r.json.content, r.json.createdAt], [comment.id, `@${team.member.username} ve @${team.owner.username}`, comment.createdAt]);
  const [event] = await watcher.wait('task:comment');
  assert.equal(JSON.stringify(event), JSON.stringify({ comment: r.json, projectId: team.project.id, boardId: board }));
  assert.equal(mentions(team.member).length, 1);
  assert.deepEqual(mentions(team.owner), [{ messageId: comment.id, preview: `@${team.member.username} ve @${team.owner.username}` }]);
  watcher.close();

  age(comment, WINDOW - MARGIN);
  assert.equal((await edit('hâlâ açık')).status, 200);
  age(comment, WINDOW + MARGIN);
  const late = await edit('geç');
  assert.equal(late.status, 409);
  assert.deepEqual(late.json, { code: 'COMMENT_EDIT_WINDOW_EXPIRED', message: 'Yorumlar yalnızca ilk 2 saat içinde düzenlenebilir.' });
  age(comment, -MARGIN);  // ahead of the clock
  assert.equal((await edit('gelecekten')).status, 200);
});

test('deletion: the comment before the rights; unlimited deleters, the author in the window, board managers; 409 for a late author, 403 for others', async () => {
  const { team, board, task, path } = await world();
  const unlimited = seedUser(server);
  addMember(server, team.project, unlimited, { allow: ['message.delete_unlimited'] });
  const plain = seedUser(server);
  addMember(server, team.project, plain);
  const del = (comment, user) => api(server, 'DELETE', path(`/${comment.id}`), { user });
  const fresh = () => createComment(team, board, task.id, 'silinecek', team.member);

  assert.deepEqual((await del({ id: randomUUID() }, plain)).json, COMMENT_NOT_FOUND);
  const inWindow = await fresh();
  assert.deepEqual((await del(inWindow, plain)).json, { code: 'NO_PERMISSION', message: 'Bu yorumu silme yetkin yok.' });
  const lateAuthor = await fresh();
  age(lateAuthor, WINDOW + MARGIN);
  assert.deepEqual((await del(lateAuthor, team.member)).json,
    { code: 'COMMENT_DELETE_WINDOW_EXPIRED', message: 'Yorumlar yalnızca ilk 2 saat içinde silinebilir.' });
  assert.equal(sql(server, `SELECT count(*) FROM "TaskComment" WHERE id IN (${q(inWindow.id)}, ${q(lateAuthor.id)})`), '2');

  const watcher = await connect(server, team.owner);
  age(inWindow, WINDOW - MARGIN);
  const r = await del(inWindow, team.member);
  assert.equal(r.text, '{"ok":true}');
  assert.deepEqual(await watcher.wait('task:comment:deleted'),
    [{ commentId: inWindow.id, taskId: task.id, projectId: team.project.id, boardId: board }]);
  watcher.close();
  assert.deepEqual((await del(inWindow, team.member)).json, COMMENT_NOT_FOUND);

  const weekOld = await fresh();
  age(weekOld, 7 * 24 * 3600 * 1000);
  assert.equal((await del(weekOld, unlimited)).status, 200);
  assert.equal((await del(lateAuthor, team.manager)).status, 200);
  const ownerTarget = await fresh();
  age(ownerTarget, 7 * 24 * 3600 * 1000);
  assert.equal((await del(ownerTarget, team.owner)).status, 200);
  // A late author who manages the board may delete.
  const managers = await createComment(team, board, task.id, 'yöneticinin', team.manager);
  age(managers, WINDOW + MARGIN);
  assert.equal((await del(managers, team.manager)).status, 200);
});

test('reactions: add, remove, trimmed emoji, the raw rows announced, the rule before any lookup', async () => {
  const { team, board, task, path } = await world();
  const comment = await createComment(team, board, task.id, 'tepki');
  const react = (user, emoji, p = path(`/${comment.id}/reactions`)) => api(server, 'POST', p, { user, body: { emoji } });
  const watcher = await connect(server, team.owner);

  const added = await react(team.member, '👍');
  assert.equal(added.status, 201);
  assert.equal(added.text, JSON.stringify([{ emoji: '👍', count: 1, reacted: true }]));
  const second = await react(team.manager, ' 👍 ');
  assert.deepEqual(second.json, [{ emoji: '👍', count: 2, reacted: true }]);
  const removed = await react(team.member, '\t👍 ');
  assert.equal(removed.status, 201);
  assert.deepEqual(removed.json, [{ emoji: '👍', count: 1, reacted: false }]);
  const last = await react(team.manager, '👍');
  assert.equal(last.text, '[]');
  const events = await watcher.wait('task:comment:reactions', 4);
  assert.deepEqual(Object.keys(events[0]), ['commentId', 'taskId', 'projectId', 'boardId', 'rows']);
  assert.deepEqual(events.map((e) => e.rows), [
    [{ emoji: '👍', userId: team.member.id }],
    [{ emoji: '👍', userId: team.member.id }, { emoji: '👍', userId: team.manager.id }],
    [{ emoji: '👍', userId: team.manager.id }],
    [],
  ]);
  watcher.close();

  for (const emoji of ['', 5, undefined, 'x'.repeat(25)]) {
    assert.deepEqual((await react(team.stranger, emoji, `${team.base}/${randomUUID()}/tasks/x/comments/y/reactions`)).json,
      validation('emoji'), JSON.stringify(emoji));
  }
  assert.equal((await react(team.member, '😀'.repeat(24))).status, 201);
  const other = await createTask(team, board, { title: 'öbür' });
  assert.deepEqual((await react(team.member, '👍', `${team.base}/${board}/tasks/${other.id}/comments/${comment.id}/reactions`)).json,
    COMMENT_NOT_FOUND);
  await settle();
});

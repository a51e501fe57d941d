// Boards: the first listing and its default board, creation, renaming, deletion, the board view,
// the guards in their order, and the races of first listings and last boards.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { serverPerFile } from './lib/suite.mjs';
import { ISO_MS, PROJECT_NOT_FOUND, denied, validation } from './lib/answers.mjs';
import { q } from './lib/sql.mjs';
import { connect, settle, closeAll } from './lib/stream.mjs';
import {
  BOARD_NOT_FOUND, NOT_MEMBER, api, createComment, createSprint, createTask, ok, rows, seedBoard, seedBoardTeam, sql,
} from './tasks-fixture.mjs';

const server = serverPerFile();

const BOARD_KEYS = ['id', 'name', 'position', 'projectId', 'createdById', 'createdAt'];

test('the first listing makes "Genel" for a plain member, announces it once and later listings only read', async () => {
  const team = seedBoardTeam(server);
  const [owner, member, outsider] = [
    await connect(server, team.owner), await connect(server, team.member), await connect(server, team.outsider),
  ];
  const first = await api(server, 'GET', team.base, { user: team.member });
  assert.equal(first.status, 200);
  assert.equal(first.json.length, 1);
  const [board] = first.json;
  assert.deepEqual(Object.keys(board), BOARD_KEYS);
  assert.deepEqual({ ...board, id: undefined, createdAt: undefined },
    { id: undefined, name: 'Genel', position: 0, projectId: team.project.id, createdById: team.member.id, createdAt: undefined });
  assert.match(board.createdAt, ISO_MS);
  const events = await owner.wait('board:updated');
  assert.deepEqual(events, [{ board }]);
  assert.deepEqual(await member.wait('board:updated'), [{ board }]);

  const second = await api(server, 'GET', team.base, { user: team.owner });
  assert.equal(second.text, first.text);
  await settle(owner, member, outsider);
  assert.equal(owner.of('board:updated').length, 1);
  assert.equal(outsider.of('board:updated').length, 0);
  closeAll(owner, member, outsider);
});

test('boards are listed by position, then by creation time', async () => {
  const team = seedBoardTeam(server);
  const late = seedBoard(team, { name: 'geç', position: 0, createdAt: '2026-02-01' });
  const early = seedBoard(team, { name: 'erken', position: 0, createdAt: '2026-01-01' });
  const top = seedBoard(team, { name: 'üst', position: -1, createdAt: '2026-03-01' });
  const list = await ok(api(server, 'GET', team.base, { user: team.member }));
  assert.deepEqual(list.map((b) => b.id), [top, early, late]);
});

test('the guards answer in their order: 401, a bad name, NOT_MEMBER, PROJECT_NOT_FOUND, BOARD_NOT_FOUND, 403', async () => {
  const team = seedBoardTeam(server);
  const [genel] = await ok(api(server, 'GET', team.base, { user: team.owner }));
  const board = `${team.base}/${genel.id}`;
  const other = seedBoardTeam(server);
  const [foreign] = await ok(api(server, 'GET', other.base, { user: other.owner }));

  assert.equal((await api(server, 'GET', `${team.base}/nope`)).status, 401);
  const cases = [
    ['POST', team.base, team.stranger, { name: 'x' }, 400, validation('name')],
    ['PATCH', `${team.base}/nope`, team.stranger, [], 400, validation('name')],
    ['GET', team.base, team.stranger, undefined, 404, NOT_MEMBER],
    ['GET', `/organizations/${randomUUID()}/projects/${team.project.id}/boards`, team.owner, undefined, 404, NOT_MEMBER],
    ['POST', team.base, team.stranger, { name: 'İyi ad' }, 404, NOT_MEMBER],
    ['GET', team.base, team.outsider, undefined, 404, PROJECT_NOT_FOUND],
    ['GET', `${team.base}/${foreign.id}`, team.owner, undefined, 404, BOARD_NOT_FOUND],
    ['PATCH', `${team.base}/${randomUUID()}`, team.member, { name: 'İyi ad' }, 404, BOARD_NOT_FOUND],
    ['DELETE', `${team.base}/${randomUUID()}`, team.member, undefined, 404, BOARD_NOT_FOUND],
    ['POST', team.base, team.member, { name: 'İyi ad' }, 403, denied('Panoyu yönet')],
    ['PATCH', board, team.member, { name: 'İyi ad' }, 403, denied('Panoyu yönet')],
    ['DELETE', board, team.member, undefined, 403, denied('Panoyu yönet')],
    ['GET', board, team.member, undefined, 200, undefined],
  ];
  for (const [method, path, user, body, status, answer] of cases) {
    const r = await api(server, method, path, { user, body });
    assert.equal(r.status, status, `${method} ${path}: ${r.text}`);
    if (answer) assert.deepEqual(r.json, answer, `${method} ${path}`);
  }

  // A project in the recycle bin is gone for its owner too.
  sql(server, `UPDATE "Project" SET "deletedAt" = now() WHERE id = ${q(team.project.id)}`);
  assert.deepEqual((await api(server, 'GET', board, { user: team.owner })).json, PROJECT_NOT_FOUND);
  // A project member who left the organization is no member any more.
  sql(server, `UPDATE "Project" SET "deletedAt" = NULL WHERE id = ${q(team.project.id)};
               DELETE FROM "OrganizationMember" WHERE "userId" = ${q(team.member.id)}`);
  assert.deepEqual((await api(server, 'GET', board, { user: team.member })).json, NOT_MEMBER);
});

test('the name rule counts code points before trimming; the stored name is trimmed', async () => {
  const team = seedBoardTeam(server);
  const cases = [
    ['ab', 201], ['a', 400], ['', 400], [5, 400], [null, 400], ['x'.repeat(60), 201], ['x'.repeat(61), 400],
    ['ş'.repeat(40), 201], ['a\ufe0f', 400], ['\ufe0f\ufe0f', 201],
  ];
  for (const [name, status] of cases) {
    const r = await api(server, 'POST', team.base, { user: team.manager, body: { name } });
    assert.equal(r.status, status, JSON.stringify(name));
    if (status === 400) assert.deepEqual(r.json, validation('name'));
  }
  assert.deepEqual((await api(server, 'POST', team.base, { user: team.manager, raw: '["ab"]', headers: { 'content-type': 'application/json' } })).json,
    validation('name'));
  const spaced = await ok(api(server, 'POST', team.base, { user: team.manager, body: { name: ' Yol haritası ', extra: 1 } }), 201);
  assert.equal(spaced.name, 'Yol haritası');
  const blank = await ok(api(server, 'POST', team.base, { user: team.manager, body: { name: '  ' } }), 201);
  assert.equal(blank.name, '');
});

test('positions: a new board goes after the last one and gaps stay', async () => {
  const team = seedBoardTeam(server);
  const [genel] = await ok(api(server, 'GET', team.base, { user: team.owner }));
  const created = async () => (await ok(api(server, 'POST', team.base, { user: team.owner, body: { name: 'Yeni' } }), 201));
  const first = await created();
  assert.equal(first.position, 1);
  await ok(api(server, 'DELETE', `${team.base}/${first.id}`, { user: team.owner }));
  const again = await created();
  assert.equal(again.position, 1);
  await ok(api(server, 'DELETE', `${team.base}/${genel.id}`, { user: team.owner }));
  assert.equal((await created()).position, 2);
});

test('renaming keeps the position, moves updatedAt and announces the board', async () => {
  const team = seedBoardTeam(server);
  const [genel] = await ok(api(server, 'GET', team.base, { user: team.owner }));
  sql(server, `UPDATE "Board" SET "updatedAt" = '2020-01-01' WHERE id = ${q(genel.id)}`);
  const watcher = await connect(server, team.member);
  const r = await api(server, 'PATCH', `${team.base}/${genel.id}`, { user: team.manager, body: { name: ' Genel ' } });
  assert.equal(r.status, 200);
  assert.equal(r.text, JSON.stringify({ ...genel, name: 'Genel' }));
  assert.deepEqual(await watcher.wait('board:updated'), [{ board: r.json }]);
  const [stored] = rows(server, `SELECT "updatedAt" > '2025-01-01' AS moved FROM "Board" WHERE id = ${q(genel.id)}`);
  assert.equal(stored.moved, true);
  watcher.close();
});

test('the last board stays; deleting a board takes its sprints, tasks, comments and reactions, not the activities', async () => {
  const team = seedBoardTeam(server);
  const [genel] = await ok(api(server, 'GET', team.base, { user: team.owner }));
  assert.deepEqual((await api(server, 'DELETE', `${team.base}/${genel.id}`, { user: team.owner })).json,
    { code: 'LAST_BOARD', message: 'Projenin son panosu silinemez.' });

  const doomed = await ok(api(server, 'POST', team.base, { user: team.owner, body: { name: 'Silinecek' } }), 201);
  const board = doomed.id;
  await createSprint(team, board, { name: 'S1' });
  const task = await createTask(team, board, { title: 'İş', assigneeId: team.member.id });
  const comment = await createComment(team, board, task.id, `bak @${team.member.username}`);
  await ok(api(server, 'POST', `${team.base}/${board}/tasks/${task.id}/comments/${comment.id}/reactions`,
    { user: team.member, body: { emoji: '👍' } }), 201);
  const watcher = await connect(server, team.member);
  const r = await api(server, 'DELETE', `${team.base}/${board}`, { user: team.manager });
  assert.equal(r.text, '{"ok":true}');
  assert.deepEqual(await watcher.wait('board:deleted'), [{ boardId: board, projectId: team.project.id }]);
  const [left] = rows(server, `SELECT
      (SELECT count(*) FROM "Sprint" WHERE "boardId" = ${q(board)}) AS sprints,
      (SELECT count(*) FROM "Task" WHERE "boardId" = ${q(board)}) AS tasks,
      (SELECT count(*) FROM "TaskComment" WHERE id = ${q(comment.id)}) AS comments,
      (SELECT count(*) FROM "TaskCommentReaction" WHERE "commentId" = ${q(comment.id)}) AS reactions,
      (SELECT count(*) FROM "Activity" WHERE "boardId" = ${q(board)}) AS activities`);
  assert.deepEqual(left, { sprints: 0, tasks: 0, comments: 0, reactions: 0, activities: 2 });
  assert.deepEqual((await api(server, 'GET', `${team.base}/${board}/tasks/${task.id}/comments`, { user: team.owner })).json,
    BOARD_NOT_FOUND);
  await settle(watcher);
  assert.deepEqual(watcher.names().filter((n) => n.startsWith('task') || n.startsWith('sprint')), []);
  watcher.close();
});

test('the board view: sprints by status then newest, tasks by position then oldest, all of them', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const fresh = await api(server, 'GET', `${team.base}/${board}`, { user: team.member });
  assert.equal(fresh.status, 200);
  const boardJson = rows(server, `SELECT id, name, position, "projectId", "createdById",
      to_char("createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"') AS "createdAt" FROM "Board" WHERE id = ${q(board)}`)[0];
  assert.equal(fresh.text, JSON.stringify({ board: boardJson, sprints: [], tasks: [] }));

  const ids = {};
  for (const [key, status, at] of [['done', 'DONE', '2026-01-02'], ['oldPlan', 'PLANNED', '2026-01-01'],
    ['active', 'ACTIVE', '2026-01-01'], ['newPlan', 'PLANNED', '2026-01-03']]) {
    ids[key] = (await createSprint(team, board, { name: key })).id;
    sql(server, `UPDATE "Sprint" SET status = ${q(status)}, "createdAt" = ${q(at)} WHERE id = ${q(ids[key])}`);
  }
  const t = [];
  for (const [title, status, sprint] of [['a', 'TODO', null], ['b', 'DONE', ids.active], ['c', 'BACKLOG', ids.done]]) {
    t.push(await createTask(team, board, { title: title.repeat(2), status, sprintId: sprint }));
  }
  // positions: a -1, b -1, c -1; make them -2, -1 and a tie at -1 decided by creation time.
  sql(server, `UPDATE "Task" SET position = -2 WHERE id = ${q(t[2].id)};
               UPDATE "Task" SET "createdAt" = '2020-01-01' WHERE id = ${q(t[1].id)}`);
  const tricky = await createTask(team, board, {
    title: 'tırnak " ters \\ bölü / \u0001 \u2028 😀', description: 'satır\nsatır\t\u001f', labels: ['a"b'], status: 'REVIEW',
  });
  const raw = await api(server, 'GET', `${team.base}/${board}`, { user: team.member });
  assert.equal(raw.text, JSON.stringify(raw.json));  // compact, escaped as JSON.stringify escapes
  assert.equal(JSON.stringify(raw.json.tasks.find((x) => x.id === tricky.id)), JSON.stringify(tricky));
  sql(server, `DELETE FROM "Task" WHERE id = ${q(tricky.id)}`);
  const view = await ok(api(server, 'GET', `${team.base}/${board}`, { user: team.member }));
  assert.deepEqual(Object.keys(view), ['board', 'sprints', 'tasks']);
  assert.deepEqual(view.sprints.map((s) => s.id), [ids.active, ids.done, ids.newPlan, ids.oldPlan]);
  assert.deepEqual(view.tasks.map((x) => x.id), [t[2].id, t[1].id, t[0].id]);
});

test('twenty first listings at once make one board and one event', async () => {
  for (let round = 0; round < 10; round++) {
    const team = seedBoardTeam(server);
    const watcher = await connect(server, team.owner);
    const answers = await Promise.all(Array.from({ length: 20 }, () => api(server, 'GET', team.base, { user: team.member })));
    assert.deepEqual(answers.map((a) => a.status), Array(20).fill(200));
    assert.equal(sql(server, `SELECT count(*) FROM "Board" WHERE "projectId" = ${q(team.project.id)}`), '1', `round ${round}`);
    assert.equal(new Set(answers.map((a) => a.text)).size, 1);
    assert.equal(answers[0].json.length, 1);
    await watcher.wait('board:updated');
    await settle(watcher);
    assert.equal(watcher.of('board:updated').length, 1);
    watcher.close();
  }
});

test('two last boards deleted at once: one goes, the other answers LAST_BOARD', async () => {
  for (let round = 0; round < 10; round++) {
    const team = seedBoardTeam(server);
    const a = seedBoard(team);
    const b = seedBoard(team);
    const answers = await Promise.all([a, b].map((id) => api(server, 'DELETE', `${team.base}/${id}`, { user: team.owner })));
    assert.deepEqual(answers.map((x) => x.status).sort(), [200, 400], `round ${round}`);
    assert.equal(sql(server, `SELECT count(*) FROM "Board" WHERE "projectId" = ${q(team.project.id)}`), '1');
  }
});

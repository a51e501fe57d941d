// Moving a task: the status reading, the order list (cut at 500, duplicates, other boards), the
// all-or-nothing write, the answer and the event.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { serverPerFile } from './lib/suite.mjs';
import { validation } from './lib/answers.mjs';
import { q } from './lib/sql.mjs';
import { holdRows, lockWaiters } from './lib/locks.mjs';
import { shuffles } from './lib/shuffles.mjs';
import { connect } from './lib/stream.mjs';
import { addMember, seedUser } from './perm-lib.mjs';
import { api, createSprint, createTask, ok, rows, seedBoard, seedBoardTeam, sql } from './tasks-fixture.mjs';

const server = serverPerFile();

const INVALID_STATUS = { code: 'INVALID_STATUS', message: 'Geçersiz sütun.' };

// `count` tasks of the board written straight into the table, numbered from `from`, each at
// position 1000 + its index; their ids in order.
function seedTasks(team, board, count, from = 1) {
  sql(server, `INSERT INTO "Task" (id, "organizationId", "projectId", "boardId", number, title, position,
                 "createdById", "updatedAt")
      SELECT gen_random_uuid()::text, ${q(team.org)}, ${q(team.project.id)}, ${q(board)}, i, 'iş ' || i, 1000 + i - ${from},
             ${q(team.owner.id)}, '2020-01-01'
      FROM generate_series(${from}, ${from + count - 1}) i`);
  return sql(server, `SELECT id FROM "Task" WHERE "boardId" = ${q(board)} AND number >= ${from} ORDER BY number`).split('\n');
}

const state = (ids) =>
  Object.fromEntries(rows(server, `SELECT id, status, position, "updatedAt" > '2025-01-01' AS touched FROM "Task"
                                   WHERE id = ANY(${`ARRAY[${ids.map(q).join(',')}]::text[]`})`).map((r) => [r.id, r]));

test('status: falsy values and [] leave it, anything else must be a status exactly', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const [id] = seedTasks(team, board, 1);
  const path = `${team.base}/${board}/tasks/${id}/move`;
  for (const status of ['todo', ' TODO', true, 5]) {
    const r = await api(server, 'PATCH', path, { user: team.owner, body: { status, order: [id] } });
    assert.equal(r.status, 400, JSON.stringify(status));
    assert.deepEqual(r.json, INVALID_STATUS);
  }
  assert.deepEqual(state([id])[id], { id, status: 'TODO', position: 1000, touched: false });
  for (const status of ['', null, false, 0, []]) {
    const r = await ok(api(server, 'PATCH', path, { user: team.owner, body: { status } }));
    assert.equal(r.tasks[0].status, 'TODO', JSON.stringify(status));
  }
  const done = await ok(api(server, 'PATCH', path, { user: team.owner, body: { status: 'DONE' } }));
  assert.deepEqual([done.tasks[0].status, done.tasks[0].position], ['DONE', 1000]);
  // The same status again still stamps the task.
  sql(server, `UPDATE "Task" SET "updatedAt" = '2020-01-01' WHERE id = ${q(id)}`);
  await ok(api(server, 'PATCH', path, { user: team.owner, body: { status: 'DONE' } }));
  assert.equal(state([id])[id].touched, true);
});

test('an empty move answers and announces the moved task alone', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const task = await createTask(team, board, { title: 'tek' });
  const watcher = await connect(server, team.member);
  const r = await api(server, 'PATCH', `${team.base}/${board}/tasks/${task.id}/move`, { user: team.owner });
  assert.equal(r.status, 200);
  assert.equal(r.text, JSON.stringify({ ok: true, tasks: [task] }));
  const [event] = await watcher.wait('task:moved');
  assert.equal(JSON.stringify(event), JSON.stringify({ tasks: r.json.tasks, projectId: team.project.id, boardId: board }));
  watcher.close();
});

test('order: index i is position i, the last of a repeated id wins, other boards and unknown ids change nothing', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const elsewhere = seedBoard(team);
  const [a, b, c, d] = seedTasks(team, board, 4);
  const [foreign] = seedTasks(team, elsewhere, 1, 10);
  const r = await ok(api(server, 'PATCH', `${team.base}/${board}/tasks/${a}/move`,
    { user: team.owner, body: { status: 'REVIEW', order: [b, foreign, c, 'yok', b, ''] } }));
  assert.deepEqual(r.tasks.map((t) => t.id).sort(), [a, b, c].sort());
  const s = state([a, b, c, d, foreign]);
  assert.deepEqual(s[a], { id: a, status: 'REVIEW', position: 1000, touched: true });  // left out of the order
  assert.deepEqual(s[b], { id: b, status: 'TODO', position: 4, touched: true });
  assert.deepEqual(s[c], { id: c, status: 'TODO', position: 2, touched: true });
  assert.deepEqual(s[d], { id: d, status: 'TODO', position: 1003, touched: false });
  assert.deepEqual(s[foreign], { id: foreign, status: 'TODO', position: 1000, touched: false });
});

test('600 ids: the first 500 are placed and the rest change nothing; a non-text anywhere writes nothing', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const ids = seedTasks(team, board, 600);
  const path = `${team.base}/${board}/tasks/${ids[0]}/move`;

  // A non-text among the first 500 or after them (where it is not placed, and the schema's list of
  // texts refuses it all the same); an order that is no list at all (absent or null moves no other
  // card).
  const broken = [...ids.slice(0, 499), 7, ...ids.slice(500)];
  const brokenLate = [...ids.slice(0, 550), { not: 'an id' }, ...ids.slice(550)];
  for (const order of [broken, brokenLate, [...ids, null], [null], ids.join(','), { 0: ids[0] }, 1]) {
    const refused = await api(server, 'PATCH', path, { user: team.owner, body: { status: 'DONE', order } });
    assert.equal(refused.status, 400);
    assert.deepEqual(refused.json, validation('order'));
  }
  assert.equal(sql(server, `SELECT count(*) FROM "Task" WHERE "boardId" = ${q(board)} AND "updatedAt" > '2025-01-01'`), '0');

  const r = await ok(api(server, 'PATCH', path, { user: team.owner, body: { status: 'DONE', order: ids } }));
  assert.equal(r.tasks.length, 500);
  const s = state(ids);
  ids.slice(0, 500).forEach((id, i) => assert.equal(s[id].position, i));
  ids.slice(500).forEach((id, i) => assert.deepEqual([s[id].position, s[id].touched], [1500 + i, false]));
  assert.equal(s[ids[0]].status, 'DONE');
});

test('the modify rule comes before the status, with the move\'s own message', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const [id] = seedTasks(team, board, 1);
  const plain = seedUser(server);
  addMember(server, team.project, plain);
  const r = await api(server, 'PATCH', `${team.base}/${board}/tasks/${id}/move`, { user: plain, body: { status: 'bad' } });
  assert.equal(r.status, 403);
  assert.deepEqual(r.json, { code: 'NO_PERMISSION', message: 'Bu görevi taşıma yetkin yok.' });
  assert.equal((await api(server, 'PATCH', `${team.base}/${seedBoard(team)}/tasks/${id}/move`, { user: team.owner })).status, 404);
});

test('moves of the same cards in crossing orders at once all land; the last to commit holds every card', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const ids = seedTasks(team, board, 12);
  const STATUSES = ['TODO', 'IN_PROGRESS', 'REVIEW', 'DONE', 'BACKLOG'];
  // Each move drops a card of its own list (anywhere in it, so that the status writes cross the
  // positions too) into a column.
  const moves = shuffles(ids, 60).map((order, i) => ({ order, task: order[i % 12], status: STATUSES[i % 5] }));
  const answers = await Promise.all(moves.map(({ order, task, status }) =>
    api(server, 'PATCH', `${team.base}/${board}/tasks/${task}/move`, { user: team.owner, body: { status, order } })));
  answers.forEach((r, i) => {
    assert.equal(r.status, 200, `move ${i}: ${r.text}`);
    assert.equal(r.json.tasks.length, 12);
  });
  assert.doesNotMatch(server.output(), /deadlock detected/);

  // One move wrote every position: the board shows its list whole, with its time stamp on every
  // card, and its card in its column.
  const now = rows(server, `SELECT id, status, position, "updatedAt" AS at FROM "Task" WHERE "boardId" = ${q(board)}`);
  const byPosition = [...now].sort((x, y) => x.position - y.position);
  assert.deepEqual(byPosition.map((t) => t.position), [...ids.keys()]);
  const last = moves.find((m) => m.order.join() === byPosition.map((t) => t.id).join());
  assert.ok(last, 'the final order is one of the lists sent');
  assert.equal(new Set(now.map((t) => t.at)).size, 1);
  assert.equal(now.find((t) => t.id === last.task).status, last.status);
});

test('a sprint deleted while a move of its cards waits: both land', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const sprint = await createSprint(team, board, { name: 'Sprint' });
  // In the order of ids first < middle < last; the sprint holds first and last, and last stands
  // before first in the table, so that a scan of the sprint's cards meets it first.
  const tag = randomUUID();
  const [first, middle, last] = ['k1', 'k2', 'k3'].map((k) => `${k}-${tag}`);
  sql(server, `INSERT INTO "Task" (id, "organizationId", "projectId", "boardId", "sprintId", number, title, "createdById", "updatedAt")
    SELECT t.id, ${q(team.org)}, ${q(team.project.id)}, ${q(board)}, t.sprint, t.n, t.id, ${q(team.owner.id)}, now()
    FROM (VALUES (${q(last)}, ${q(sprint.id)}, 1), (${q(first)}, ${q(sprint.id)}, 2), (${q(middle)}, NULL, 3)) t(id, sprint, n)`);
  // The move takes first, then waits for middle, held elsewhere; the deletion comes meanwhile.
  const holder = await holdRows(server, `SELECT 1 FROM "Task" WHERE id = ${q(middle)} FOR UPDATE`);
  const move = api(server, 'PATCH', `${team.base}/${board}/tasks/${first}/move`, { user: team.owner, body: { order: [last, middle, first] } });
  await lockWaiters(server, 1);
  const removal = api(server, 'DELETE', `${team.base}/${board}/sprints/${sprint.id}`, { user: team.owner });
  await lockWaiters(server, 2);
  await holder.release();
  assert.deepEqual([(await move).status, (await removal).status], [200, 200]);
  assert.deepEqual(rows(server, `SELECT id, position, "sprintId" FROM "Task" WHERE "boardId" = ${q(board)} ORDER BY position`),
    [last, middle, first].map((id, position) => ({ id, position, sprintId: null })));
  assert.doesNotMatch(server.output(), /deadlock detected/);
});

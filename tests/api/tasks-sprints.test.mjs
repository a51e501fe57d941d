// Sprints: creation, update with activation (one active sprint a board, the start stamped
// once), deletion, and two activations at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { serverPerFile } from './lib/suite.mjs';
import { ISO_MS, denied, validation } from './lib/answers.mjs';
import { q } from './lib/sql.mjs';
import { connect, settle } from './lib/stream.mjs';
import {
  BOARD_NOT_FOUND, NOT_MEMBER, SPRINT_NOT_FOUND, api, createSprint, createTask, ok, rows, seedBoard, seedBoardTeam, sql,
} from './tasks-fixture.mjs';

const server = serverPerFile();

const SPRINT_KEYS = ['id', 'organizationId', 'projectId', 'boardId', 'name', 'goal', 'status', 'startsAt', 'endsAt',
  'createdById', 'createdAt', 'updatedAt'];

const statuses = (board) =>
  Object.fromEntries(rows(server, `SELECT id, status FROM "Sprint" WHERE "boardId" = ${q(board)}`).map((r) => [r.id, r.status]));

test('creation: a planned sprint of trimmed fields, announced as answered', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const watcher = await connect(server, team.member);
  const r = await api(server, 'POST', `${team.base}/${board}/sprints`, {
    user: team.manager,
    body: { name: '  Sprint 1 ', goal: '   ', status: 'ACTIVE', startsAt: '2026-03-01', endsAt: '2026-02-01T10:00Z' },
  });
  assert.equal(r.status, 201);
  assert.deepEqual(Object.keys(r.json), SPRINT_KEYS);
  assert.deepEqual({ ...r.json, id: 0, createdAt: 0, updatedAt: 0 }, {
    id: 0, organizationId: team.org, projectId: team.project.id, boardId: board, name: 'Sprint 1', goal: null,
    status: 'PLANNED', startsAt: '2026-03-01T00:00:00.000Z', endsAt: '2026-02-01T10:00:00.000Z',
    createdById: team.manager.id, createdAt: 0, updatedAt: 0,
  });
  assert.match(r.json.createdAt, ISO_MS);
  assert.equal(r.json.createdAt, r.json.updatedAt);
  const [event] = await watcher.wait('sprint:updated');
  assert.equal(JSON.stringify(event), JSON.stringify({ sprint: r.json }));
  watcher.close();

  const bare = await createSprint(team, board, { name: '  ', goal: null, startsAt: null });
  assert.deepEqual([bare.name, bare.goal, bare.startsAt], ['', null, null]);
  assert.equal((await createSprint(team, board, { name: 'ab', goal: ' hedef ' })).goal, 'hedef');
});

test('creation: rules before membership, then the board before the permission; a week date is refused after them and stores nothing', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const path = `${team.base}/${board}/sprints`;
  const cases = [
    [team.stranger, path, { name: 'x' }, 400, validation('name')],
    [team.stranger, path, { name: 'ab', goal: 5 }, 400, validation('goal')],
    [team.stranger, path, { name: 'ab', startsAt: '' }, 400, validation('startsAt')],
    [team.stranger, path, { name: 'ab' }, 404, NOT_MEMBER],
    [team.member, `${team.base}/${randomUUID()}/sprints`, { name: 'ab' }, 404, BOARD_NOT_FOUND],
    [team.member, path, { name: 'ab' }, 403, denied('Panoyu yönet')],
    [team.owner, path, { name: 'ab', startsAt: '2026-W09' }, 400, validation('startsAt')],
  ];
  for (const [user, p, body, status, answer] of cases) {
    const r = await api(server, 'POST', p, { user, body });
    assert.equal(r.status, status, JSON.stringify(body));
    assert.deepEqual(r.json, answer);
  }
  assert.equal(sql(server, `SELECT count(*) FROM "Sprint" WHERE "boardId" = ${q(board)}`), '0');
});

test('activation resets the other active sprint, stamps a missing start once, and asks for a reload', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const otherBoard = seedBoard(team);
  const first = await createSprint(team, board, { name: 'Birinci' });
  const second = await createSprint(team, board, { name: 'İkinci', startsAt: '2026-01-05' });
  const elsewhere = await createSprint(team, otherBoard, { name: 'Başka' });
  const patch = (sprint, body, user = team.owner) =>
    api(server, 'PATCH', `${team.base}/${sprint.boardId}/sprints/${sprint.id}`, { user, body });
  await ok(patch(elsewhere, { status: 'ACTIVE' }));

  const watcher = await connect(server, team.member);
  const before = Date.now();
  const activated = await ok(patch(first, { status: 'ACTIVE', startsAt: '2026-03-01' }));
  const after = Date.now();
  assert.equal(activated.status, 'ACTIVE');
  const stamped = Date.parse(activated.startsAt);
  assert.ok(stamped >= before - 5 && stamped <= after + 5, activated.startsAt);
  assert.equal(activated.startsAt, activated.updatedAt);
  assert.deepEqual(await watcher.wait('sprint:updated'), [{ sprint: activated, reload: true }]);

  const switched = await ok(patch(second, { status: 'ACTIVE', startsAt: '2026-03-01' }));
  assert.equal(switched.startsAt, '2026-03-01T00:00:00.000Z');  // it had a start: the body's
  assert.deepEqual(statuses(board), { [first.id]: 'PLANNED', [second.id]: 'ACTIVE' });
  assert.equal(statuses(otherBoard)[elsewhere.id], 'ACTIVE');

  const again = await ok(patch(second, { status: 'ACTIVE' }));
  assert.equal(again.startsAt, '2026-03-01T00:00:00.000Z');
  const done = await ok(patch(second, { status: 'DONE' }));
  assert.deepEqual([done.status, done.endsAt], ['DONE', null]);
  await settle(watcher);
  assert.deepEqual(watcher.of('sprint:updated').map((e) => e.reload), [true, true, true, false]);
  assert.deepEqual(statuses(board), { [first.id]: 'PLANNED', [second.id]: 'DONE' });
  watcher.close();
});

test('update: absent keeps, null clears the dates, blank goals clear, null texts and bad dates are 500s before any write', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const active = await createSprint(team, board, { name: 'Etkin' });
  const sprint = await createSprint(team, board, { name: 'Ad', goal: 'hedef', startsAt: '2026-01-01', endsAt: '2026-02-01' });
  await ok(api(server, 'PATCH', `${team.base}/${board}/sprints/${active.id}`, { user: team.owner, body: { status: 'ACTIVE' } }));
  const path = `${team.base}/${board}/sprints/${sprint.id}`;
  sql(server, `UPDATE "Sprint" SET "updatedAt" = '2020-01-01' WHERE id = ${q(sprint.id)}`);
  const watcher = await connect(server, team.member);
  const same = await ok(api(server, 'PATCH', path, { user: team.owner, body: {} }));
  assert.deepEqual({ ...same, updatedAt: 0 }, { ...sprint, updatedAt: 0 });
  assert.deepEqual(await watcher.wait('sprint:updated'), [{ sprint: same, reload: false }]);
  watcher.close();

  const before = sql(server, `SELECT json_agg(s ORDER BY id) FROM "Sprint" s WHERE "boardId" = ${q(board)}`);
  for (const key of ['name', 'goal', 'status']) {
    const r = await api(server, 'PATCH', path, { user: team.owner, body: { [key]: null } });
    assert.deepEqual([r.status, r.json], [400, validation(key)], key);
  }
  const r = await api(server, 'PATCH', path, { user: team.owner, body: { status: 'ACTIVE', endsAt: '2026-W09' } });
  assert.deepEqual([r.status, r.json], [400, validation('endsAt')]);
  assert.equal(sql(server, `SELECT json_agg(s ORDER BY id) FROM "Sprint" s WHERE "boardId" = ${q(board)}`), before);

  const changed = await ok(api(server, 'PATCH', path, { user: team.owner, body: { name: '  ', goal: '  ', startsAt: null, endsAt: '2026-04-01T12:00+02:00' } }));
  assert.deepEqual([changed.name, changed.goal, changed.startsAt, changed.endsAt], ['', null, null, '2026-04-01T10:00:00.000Z']);
  const word = await ok(api(server, 'PATCH', path, { user: team.owner, body: { goal: ' tek ' } }));
  assert.equal(word.goal, 'tek');
});

test('update and deletion: the board, then the permission, then the sprint', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const foreign = await createSprint(team, seedBoard(team), { name: 'Öbür' });
  for (const method of ['PATCH', 'DELETE']) {
    const cases = [
      [team.stranger, `${team.base}/${board}/sprints/${foreign.id}`, 404, NOT_MEMBER],
      [team.member, `${team.base}/${randomUUID()}/sprints/${foreign.id}`, 404, BOARD_NOT_FOUND],
      [team.member, `${team.base}/${board}/sprints/${randomUUID()}`, 403, denied('Panoyu yönet')],
      [team.manager, `${team.base}/${board}/sprints/${foreign.id}`, 404, SPRINT_NOT_FOUND],
    ];
    for (const [user, path, status, answer] of cases) {
      const r = await api(server, method, path, { user, body: method === 'PATCH' ? {} : undefined });
      assert.equal(r.status, status, `${method} ${r.text}`);
      assert.deepEqual(r.json, answer);
    }
  }
  assert.deepEqual((await api(server, 'PATCH', `${team.base}/${board}/sprints/x`, { user: team.stranger, body: { status: 'active' } })).json,
    validation('status'));
});

test('deleting a sprint leaves its tasks on the board outside any sprint', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const sprint = await createSprint(team, board, { name: 'Silinecek' });
  const tasks = [];
  for (const title of ['bir', 'iki', 'üç']) tasks.push(await createTask(team, board, { title, sprintId: sprint.id }));
  sql(server, `UPDATE "Task" SET "updatedAt" = '2020-01-01' WHERE "sprintId" = ${q(sprint.id)}`);
  const watcher = await connect(server, team.member);
  const path = `${team.base}/${board}/sprints/${sprint.id}`;
  assert.equal((await api(server, 'DELETE', path, { user: team.manager })).text, '{"ok":true}');
  assert.deepEqual(await watcher.wait('sprint:deleted'), [{ sprintId: sprint.id, projectId: team.project.id, boardId: board }]);
  assert.deepEqual(rows(server, `SELECT "sprintId", position, "updatedAt" > '2025-01-01' AS moved FROM "Task"
                                 WHERE "boardId" = ${q(board)} ORDER BY number`),
    tasks.map((t) => ({ sprintId: null, position: t.position, moved: true })));
  await settle(watcher);
  assert.deepEqual(watcher.names(), ['sprint:deleted']);
  assert.deepEqual((await api(server, 'DELETE', path, { user: team.manager })).json, SPRINT_NOT_FOUND);
  watcher.close();
});

test('two sprints of a board activated at once, 50 rounds: one stays active', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const a = await createSprint(team, board, { name: 'Aa' });
  const b = await createSprint(team, board, { name: 'Bb' });
  for (let round = 0; round < 50; round++) {
    const answers = await Promise.all([a, b].map((s) =>
      api(server, 'PATCH', `${team.base}/${board}/sprints/${s.id}`, { user: team.owner, body: { status: 'ACTIVE' } })));
    assert.deepEqual(answers.map((r) => r.status), [200, 200]);
    assert.equal(sql(server, `SELECT count(*) FROM "Sprint" WHERE "boardId" = ${q(board)} AND status = 'ACTIVE'`), '1', `round ${round}`);
  }
});

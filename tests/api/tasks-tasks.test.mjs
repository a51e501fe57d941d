// Tasks: validation before any lookup, creation with numbers and positions, update field by
// field, the modify rule, deletion, labels, and the assignment and mention activities.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { serverPerFile } from './lib/suite.mjs';
import { ISO_MS, denied, validation } from './lib/answers.mjs';
import { q } from './lib/sql.mjs';
import { connect, settle } from './lib/stream.mjs';
import { addMember, seedUser } from './perm-lib.mjs';
import {
  NOT_MEMBER, TASK_NOT_FOUND, api, createComment, createSprint, createTask, ok, rows, seedBoard, seedBoardTeam, sql,
} from './tasks-fixture.mjs';

const server = serverPerFile();

const TASK_KEYS = ['id', 'number', 'title', 'description', 'status', 'priority', 'kind', 'labels', 'points', 'position',
  'assigneeId', 'createdById', 'sprintId', 'projectId', 'boardId', 'dueAt', 'createdAt', 'updatedAt'];

const activities = (user, kind) =>
  rows(server, `SELECT "actorId", kind, preview, "boardId", "taskId", "messageId" FROM "Activity"
                WHERE "userId" = ${q(user.id)} AND kind = ${q(kind)} ORDER BY "createdAt"`);

test('a bad body is answered before any lookup, naming the first failed field', async () => {
  const team = seedBoardTeam(server);
  const nowhere = `${team.base}/${randomUUID()}/tasks`;
  const cases = [
    ['POST', nowhere, {}, 'title'],
    ['POST', nowhere, { title: 'a', status: 'x' }, 'title'],
    ['POST', nowhere, { title: 'ab', status: 'todo', kind: 'x' }, 'status'],
    ['POST', nowhere, { title: 'ab', description: 5, kind: 'x', points: 500 }, 'description'],
    ['POST', nowhere, { title: 'ab', labels: ['a', 1] }, 'labels'],
    ['POST', nowhere, { title: 'ab', dueAt: '01.03.2026' }, 'dueAt'],
    ['PATCH', `${nowhere}/${randomUUID()}`, { position: 7.25 }, 'position'],
    ['PATCH', `${nowhere}/${randomUUID()}`, { points: 101, dueAt: 'x' }, 'points'],
    ['PATCH', `${nowhere}/${randomUUID()}`, { assigneeId: 42 }, 'assigneeId'],
  ];
  for (const [method, path, body, field] of cases) {
    const r = await api(server, method, path, { user: team.stranger, body });
    assert.equal(r.status, 400, JSON.stringify(body));
    assert.deepEqual(r.json, validation(field), JSON.stringify(body));
  }
  assert.deepEqual((await api(server, 'POST', nowhere, { user: team.stranger, body: { title: 'ab' } })).json, NOT_MEMBER);
});

test('creation: numbers per project across boards, positions above the column, defaults, trimmed texts', async () => {
  const team = seedBoardTeam(server);
  const [a, b] = [seedBoard(team), seedBoard(team)];
  const watcher = await connect(server, team.member);
  const res = await api(server, 'POST', `${team.base}/${a}/tasks`,
    { user: team.member, body: { title: '  İlk iş  ', position: 40, description: '   ', assigneeId: '', sprintId: '' } });
  assert.equal(res.status, 201);
  const first = res.json;
  assert.deepEqual(Object.keys(first), TASK_KEYS);
  assert.deepEqual({ ...first, id: 0, createdAt: 0, updatedAt: 0 }, {
    id: 0, number: 1, title: 'İlk iş', description: null, status: 'TODO', priority: 'MEDIUM', kind: 'TASK', labels: '',
    points: null, position: -1, assigneeId: null, createdById: team.member.id, sprintId: null, projectId: team.project.id,
    boardId: a, dueAt: null, createdAt: 0, updatedAt: 0,
  });
  assert.match(first.createdAt, ISO_MS);
  assert.equal(first.createdAt, first.updatedAt);
  const [event] = await watcher.wait('task:updated');
  assert.equal(JSON.stringify(event), JSON.stringify({ task: first }));

  const second = await createTask(team, b, { title: 'ikinci', status: null });
  assert.deepEqual([second.number, second.position, second.status], [2, -1, 'TODO']);
  const third = await createTask(team, a, { title: 'üçüncü', priority: 'HIGH', kind: 'BUG', points: 3.0, dueAt: '2026-05-01' });
  assert.deepEqual([third.number, third.position, third.priority, third.kind, third.points, third.dueAt],
    [3, -2, 'HIGH', 'BUG', 3, '2026-05-01T00:00:00.000Z']);
  const other = seedBoardTeam(server);
  assert.equal((await createTask(other, seedBoard(other), { title: 'başka' })).number, 1);
  watcher.close();
});

test('creations at the same time in one project each get their own number, none refused', async () => {
  const team = seedBoardTeam(server);
  const boards = [seedBoard(team), seedBoard(team)];
  const answers = await Promise.all(Array.from({ length: 24 }, (_, i) =>
    api(server, 'POST', `${team.base}/${boards[i % 2]}/tasks`, { user: team.owner, body: { title: `iş ${i}` } })));
  assert.deepEqual(answers.map((r) => r.status), Array(24).fill(201), answers.map((r) => r.text).join('\n'));
  assert.deepEqual(answers.map((r) => r.json.number).sort((x, y) => x - y), Array.from({ length: 24 }, (_, i) => i + 1));
});

test('creation checks task.create, the assignee in the organization and the sprint on the board', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const sprintElsewhere = await createSprint(team, seedBoard(team), { name: 'Öbür' });
  sql(server, `UPDATE "ProjectMember" SET "deniedPermissions" = ARRAY['task.create'] WHERE "userId" = ${q(team.member.id)}`);
  const path = `${team.base}/${board}/tasks`;
  const cases = [
    [team.member, { title: 'ab' }, 403, denied('Görev oluştur')],
    [team.owner, { title: 'ab', assigneeId: team.stranger.id }, 404, NOT_MEMBER],
    [team.owner, { title: 'ab', sprintId: sprintElsewhere.id }, 400, { code: 'SPRINT_NOT_IN_BOARD', message: 'Sprint bu panoya ait değil.' }],
  ];
  for (const [user, body, status, answer] of cases) {
    const r = await api(server, 'POST', path, { user, body });
    assert.equal(r.status, status, r.text);
    assert.deepEqual(r.json, answer);
  }
  assert.equal(sql(server, `SELECT count(*) FROM "Task" WHERE "boardId" = ${q(board)}`), '0');
  // An organization member outside the project may be assigned, and is told.
  const task = await createTask(team, board, { title: '  Dış iş ', assigneeId: team.outsider.id });
  assert.equal(task.assigneeId, team.outsider.id);
  assert.deepEqual(activities(team.outsider, 'ASSIGNED'),
    [{ actorId: team.owner.id, kind: 'ASSIGNED', preview: 'Dış iş', boardId: board, taskId: task.id, messageId: null }]);
  await createTask(team, board, { title: 'kendime', assigneeId: team.owner.id });
  assert.deepEqual(activities(team.owner, 'ASSIGNED'), []);
});

test('creation mentions: members of the project named in the description, not the writer', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const description = `@${team.member.username} ve @${team.outsider.username} ve @${team.owner.username}`;
  const task = await createTask(team, board, { title: 'ab', description: `  ${description}\n` });
  assert.equal(task.description, description);
  assert.deepEqual(activities(team.member, 'MENTION'),
    [{ actorId: team.owner.id, kind: 'MENTION', preview: description, boardId: board, taskId: task.id, messageId: null }]);
  assert.deepEqual(activities(team.outsider, 'MENTION'), []);
  assert.deepEqual(activities(team.owner, 'MENTION'), []);
});

test('update: each field as absent, null or a value', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const sprint = await createSprint(team, board, { name: 'S1' });
  const task = await createTask(team, board, {
    title: 'başlık', description: 'metin', labels: ['x'], points: 5, dueAt: '2026-05-01', assigneeId: team.manager.id,
    sprintId: sprint.id,
  });
  const path = `${team.base}/${board}/tasks/${task.id}`;
  sql(server, `UPDATE "Task" SET "updatedAt" = '2020-01-01' WHERE id = ${q(task.id)}`);
  const untouched = await ok(api(server, 'PATCH', path, { user: team.owner, body: {} }));
  assert.deepEqual({ ...untouched, updatedAt: 0 }, { ...task, updatedAt: 0 });
  assert.ok(untouched.updatedAt > '2025');

  const changed = await ok(api(server, 'PATCH', path, {
    user: team.owner,
    body: { title: '   ', description: '  ', labels: ['A', 'a'], points: 100, position: 3.0, status: 'DONE', dueAt: null,
      assigneeId: '', sprintId: '' },
  }));
  assert.deepEqual([changed.title, changed.description, changed.labels, changed.points, changed.position, changed.status,
    changed.dueAt, changed.assigneeId, changed.sprintId], ['', null, 'A', 100, 3, 'DONE', null, null, null]);
  const cleared = await ok(api(server, 'PATCH', path, { user: team.owner, body: { labels: null, points: null, dueAt: '2026-05-01' } }));
  assert.deepEqual([cleared.labels, cleared.points, cleared.dueAt], ['', null, '2026-05-01T00:00:00.000Z']);
  // Only this task's columns: the other task keeps its position.
  const neighbour = await createTask(team, board, { title: 'komşu', status: 'DONE' });
  await ok(api(server, 'PATCH', path, { user: team.owner, body: { status: 'TODO', position: -50 } }));
  assert.equal(sql(server, `SELECT position FROM "Task" WHERE id = ${q(neighbour.id)}`), String(neighbour.position));
});

test('update reads strictly after the guards: null texts, positions and unreadable dates are the field\'s 400, as are positions outside 32 bits; none writes', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const task = await createTask(team, board, { title: 'başlık' });
  const path = `${team.base}/${board}/tasks/${task.id}`;
  const before = sql(server, `SELECT row_to_json(t) FROM "Task" t WHERE id = ${q(task.id)}`);
  for (const [body, field] of [[{ title: null }, 'title'], [{ description: null }, 'description'],
    [{ status: null }, 'status'], [{ title: 'yeni', kind: null }, 'kind'], [{ position: null }, 'position'],
    [{ title: 'yeni', dueAt: '2026-W09' }, 'dueAt']]) {
    const r = await api(server, 'PATCH', path, { user: team.owner, body });
    assert.deepEqual([r.status, r.json], [400, validation(field)], JSON.stringify(body));
  }
  // A position the column cannot keep is refused with the field rules, before the guards.
  for (const position of [1e300, -1e300, 5000000000, -5000000000, 2147483648, -2147483649]) {
    const r = await api(server, 'PATCH', path, { user: team.owner, body: { title: 'yeni', position } });
    assert.deepEqual([r.status, r.json], [400, validation('position')], String(position));
    const stranger = await api(server, 'PATCH', path, { user: team.stranger, body: { position } });
    assert.deepEqual([stranger.status, stranger.json], [400, validation('position')], String(position));
  }
  assert.equal(sql(server, `SELECT row_to_json(t) FROM "Task" t WHERE id = ${q(task.id)}`), before);
  assert.ok(!server.output().includes('int overflow'), 'a client\'s number is no error of the server');
  for (const position of [2147483647, -2147483648]) {
    assert.equal((await ok(api(server, 'PATCH', path, { user: team.owner, body: { position } }))).position, position);
  }
  // A stranger's null title is refused by the guard first.
  assert.deepEqual((await api(server, 'PATCH', path, { user: team.stranger, body: { title: null } })).json, NOT_MEMBER);
});

test('update: the guards and checks in their order', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const otherBoard = seedBoard(team);
  const foreignSprint = await createSprint(team, otherBoard, { name: 'Öbür' });
  const task = await createTask(team, board, { title: 'başlık' });
  const elsewhere = await createTask(team, otherBoard, { title: 'başka' });
  const path = `${team.base}/${board}/tasks/${task.id}`;
  const NO_EDIT = { code: 'NO_PERMISSION', message: 'Bu görevi düzenleme yetkin yok.' };
  const cases = [
    [team.member, { sprintId: foreignSprint.id }, 400, { code: 'SPRINT_NOT_IN_BOARD', message: 'Sprint bu panoya ait değil.' }],
    [team.member, { assigneeId: team.stranger.id }, 403, NO_EDIT],
    [team.owner, { assigneeId: team.stranger.id }, 404, NOT_MEMBER],
    [team.owner, {}, 404, TASK_NOT_FOUND, `${team.base}/${board}/tasks/${elsewhere.id}`],
  ];
  for (const [user, body, status, answer, p = path] of cases) {
    const r = await api(server, 'PATCH', p, { user, body });
    assert.equal(r.status, status, r.text);
    assert.deepEqual(r.json, answer);
  }
  // Creator, assignee, board.manage (role or own list), not a denied one.
  const roleManager = seedUser(server);
  addMember(server, team.project, roleManager);
  sql(server, `INSERT INTO "RoleMember" ("roleId", "userId") VALUES (${q(team.project.founder)}, ${q(roleManager.id)})`);
  const deniedManager = seedUser(server);
  addMember(server, team.project, deniedManager, { deny: ['board.manage'] });
  sql(server, `INSERT INTO "RoleMember" ("roleId", "userId") VALUES (${q(team.project.founder)}, ${q(deniedManager.id)})`);
  const mine = await createTask(team, board, { title: 'üyenin', assigneeId: team.manager.id }, team.member);
  const minePath = `${team.base}/${board}/tasks/${mine.id}`;
  for (const [user, status] of [[team.member, 200], [team.manager, 200], [team.owner, 200], [roleManager, 200],
    [deniedManager, 403], [team.outsider, 404]]) {
    assert.equal((await api(server, 'PATCH', minePath, { user, body: {} })).status, status, user.username);
  }
});

test('update activities: a new assignee other than the caller, and users newly mentioned in the description', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const task = await createTask(team, board, { title: 'görev', description: `@${team.member.username}` });
  const path = `${team.base}/${board}/tasks/${task.id}`;
  const patch = (body, user = team.owner) => ok(api(server, 'PATCH', path, { user, body }));
  await patch({ assigneeId: team.owner.id });
  assert.deepEqual(activities(team.owner, 'ASSIGNED'), []);
  await patch({ assigneeId: team.manager.id });
  await patch({ assigneeId: team.manager.id, title: 'görev 2' });
  assert.deepEqual(activities(team.manager, 'ASSIGNED').map((a) => a.preview), ['görev']);
  // No "description" in the body: no mentions, whatever the stored text names.
  assert.equal(activities(team.member, 'MENTION').length, 1);
  await patch({ description: `@${team.member.username} @${team.manager.username}` });
  assert.equal(activities(team.member, 'MENTION').length, 1);
  assert.deepEqual(activities(team.manager, 'MENTION').map((a) => a.preview), [`@${team.member.username} @${team.manager.username}`]);
});

test('deletion: the modify rule, its message, the event, and the comments with it', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const task = await createTask(team, board, { title: 'silinecek' }, team.member);
  await createComment(team, board, task.id, `@${team.manager.username} bak`);
  const path = `${team.base}/${board}/tasks/${task.id}`;
  assert.deepEqual((await api(server, 'DELETE', path, { user: team.outsider })).json,
    { code: 'PROJECT_NOT_FOUND', message: 'Proje bulunamadı.' });
  const plain = seedUser(server);
  addMember(server, team.project, plain);
  assert.deepEqual((await api(server, 'DELETE', path, { user: plain })).json,
    { code: 'NO_PERMISSION', message: 'Bu görevi silme yetkin yok.' });
  const watcher = await connect(server, team.owner);
  const r = await api(server, 'DELETE', path, { user: team.member });
  assert.equal(r.text, '{"ok":true}');
  assert.deepEqual(await watcher.wait('task:deleted'), [{ taskId: task.id, projectId: team.project.id, boardId: board }]);
  assert.equal(sql(server, `SELECT count(*) FROM "TaskComment" WHERE "taskId" = ${q(task.id)}`), '0');
  assert.equal(activities(team.manager, 'MENTION').length, 1);
  assert.deepEqual((await api(server, 'DELETE', path, { user: team.member })).json, TASK_NOT_FOUND);
  await settle(watcher);
  assert.equal(watcher.of('task:deleted').length, 1);
  watcher.close();
});

test('labels: the stored text of cleaned, cut and Turkish-case-distinct labels', async () => {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const cases = [
    [['Issue', 'issue'], 'Issue,issue'],
    [['İzmir', 'izmir'], 'İzmir'],
    [['a,b', 'c\r\nd', 'e , f'], 'a b,c d,e f'],
    [['x'.repeat(30), 'y'.repeat(23) + '😀'], 'x'.repeat(24) + ',' + 'y'.repeat(23)],
  ];
  for (const [labels, stored] of cases) {
    assert.equal((await createTask(team, board, { title: 'etiket', labels })).labels, stored, JSON.stringify(labels));
  }
});

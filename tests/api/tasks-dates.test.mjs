// Due dates on servers in two time zones, and the validation pattern against JavaScript's own
// reading of it on generated texts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './lib/harness.mjs';
import { validation } from './lib/answers.mjs';
import { q } from './lib/sql.mjs';
import { NOT_MEMBER, api, createSprint, createTask, seedBoard, seedBoardTeam, sql } from './tasks-fixture.mjs';

const servers = {};
before(async () => {
  servers.istanbul = await startServer({ env: { TZ: 'Europe/Istanbul' } });
  servers.newYork = await startServer({ env: { TZ: 'America/New_York' } });
});
after(async () => {
  await Promise.all(Object.values(servers).map((s) => s.stop()));
});

// The due date each text gives a new task: its ISO text, or 400 (a date the server cannot read,
// whether the validation pattern refuses it or the reading that follows).
async function dueDates(server, texts) {
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const out = {};
  for (const text of texts) {
    const r = await api(server, 'POST', `${team.base}/${board}/tasks`, { user: team.owner, body: { title: 'tarih', dueAt: text } });
    if (r.status === 201) {
      out[text] = r.json.dueAt;
    } else {
      assert.deepEqual([r.status, r.json], [400, validation('dueAt')], text);
      out[text] = r.status;
    }
  }
  return { out, count: Number(sql(server, `SELECT count(*) FROM "Task" WHERE "boardId" = ${q(board)}`)) };
}

test('Istanbul (UTC+03:00 all year): the edge cases of the conversion', async () => {
  const expected = {
    '2026-03-01': '2026-03-01T00:00:00.000Z',
    '2026-03-01T10:00': '2026-03-01T07:00:00.000Z',
    '2026-03-01T10:00Z': '2026-03-01T10:00:00.000Z',
    '2026-03-01 10:00Z': '2026-03-01T10:00:00.000Z',
    '2026-03-01T10:00+03:00': '2026-03-01T07:00:00.000Z',
    '2026-03-01T10:00+0300': '2026-03-01T07:00:00.000Z',
    '2026-03-01T10:00-01:30': '2026-03-01T11:30:00.000Z',
    '2026': '2026-01-01T00:00:00.000Z',
    '2026-07': '2026-07-01T00:00:00.000Z',
    '2026-02-29': '2026-03-01T00:00:00.000Z',
    '2028-02-30': '2028-03-01T00:00:00.000Z',
    '2026-03-01T24:00': '2026-03-01T21:00:00.000Z',
    '2026-03-01T24:00:00.0001': 400,  // seconds after 24:00 only without a colon
    '2026-03-01T10:30:45.9999Z': '2026-03-01T10:30:45.999Z',
    '2026-03-01T24:0001': 400,
    '2026-03-01T23:59:60': 400,
    '2026-03-01t10:00z': 400,
    '2026-03-01T10:00 +03': 400,
    '2026-03-01T10:00Z\n': 400,
    '+002026-03-01': 400,
    ' 2026-03-01 ': 400,
    '2026-0301': 400,
    '2026-13-01': 400,
    // Texts only the validation pattern reads: refused all the same, naming the field.
    '+2026-03-01': 400,
    '20260301': 400,
    '2026-W09': 400,
    '2026-W09-7': 400,
    '2026-060': 400,
    '2026-03-01T10': 400,
    '2026-03-01T1030': 400,
    '2026-03-01T10:30.5': 400,
    '2026-03-01\t10:00': 400,
    '2026-03-01T': 400,
    '2026-03-01TZ': 400,
    '2026-03-01T2400': 400,
  };
  const { out, count } = await dueDates(servers.istanbul, Object.keys(expected));
  assert.deepEqual(out, expected);
  assert.equal(count, Object.values(expected).filter((v) => typeof v === 'string').length);
  assert.ok(!servers.istanbul.output().includes('ERROR'), 'a client\'s date is no error of the server');
});

test('New York: a skipped local time is refused, a repeated one the earlier instant', async () => {
  const expected = {
    '2026-03-08T02:30': 400,
    '2026-03-08T03:30': '2026-03-08T07:30:00.000Z',
    '2026-11-01T01:30': '2026-11-01T05:30:00.000Z',
    '2026-03-01T10:00': '2026-03-01T15:00:00.000Z',
    '2026-07-01T10:00': '2026-07-01T14:00:00.000Z',
    '2026-07-01': '2026-07-01T00:00:00.000Z',
    '2026-07-01T10:00Z': '2026-07-01T10:00:00.000Z',
  };
  assert.deepEqual((await dueDates(servers.newYork, Object.keys(expected))).out, expected);
});

test('sprints and tasks, created and updated: a date the server cannot read is 400 naming its field, and nothing is written', async () => {
  const server = servers.istanbul;
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const task = await createTask(team, board, { title: 'tarihli', dueAt: '2027-01-15' });
  const sprint = await createSprint(team, board, { name: 'Sprint', startsAt: '2027-01-04', endsAt: '2027-01-18' });
  const stored = () => sql(server, `SELECT (SELECT "dueAt" FROM "Task" WHERE id = ${q(task.id)}),
      (SELECT "startsAt" || ' ' || "endsAt" FROM "Sprint" WHERE id = ${q(sprint.id)}),
      (SELECT count(*) FROM "Task" WHERE "boardId" = ${q(board)}), (SELECT count(*) FROM "Sprint" WHERE "boardId" = ${q(board)})`);
  const before = stored();
  const routes = [
    ['POST', `${team.base}/${board}/tasks`, (text) => ({ title: 'yeni', dueAt: text }), 'dueAt'],
    ['PATCH', `${team.base}/${board}/tasks/${task.id}`, (text) => ({ title: 'değişti', dueAt: text }), 'dueAt'],
    ['POST', `${team.base}/${board}/sprints`, (text) => ({ name: 'yeni', startsAt: text }), 'startsAt'],
    ['POST', `${team.base}/${board}/sprints`, (text) => ({ name: 'yeni', startsAt: '2027-01-04', endsAt: text }), 'endsAt'],
    ['PATCH', `${team.base}/${board}/sprints/${sprint.id}`, (text) => ({ name: 'değişti', startsAt: text }), 'startsAt'],
    ['PATCH', `${team.base}/${board}/sprints/${sprint.id}`, (text) => ({ name: 'değişti', endsAt: text }), 'endsAt'],
  ];
  for (const text of ['2027-W05', '2027-W05-3', '2027-032', '+2027-01-15', '20270115']) {
    for (const [method, path, body, field] of routes) {
      const r = await api(server, method, path, { user: team.owner, body: body(text) });
      assert.deepEqual([r.status, r.json], [400, validation(field)], `${method} ${path} ${field} ${text}`);
    }
  }
  assert.equal(stored(), before);
  assert.ok(!server.output().includes('ERROR'), 'a client\'s date is no error of the server');
});

test('the first and last years of four digits: a date is answered as the instant stored and taken back as the same; one carried out of them is refused', async () => {
  const server = servers.istanbul;
  const team = seedBoardTeam(server);
  const board = seedBoard(team);
  const task = await createTask(team, board, { title: 'tarihli' });
  const sprint = await createSprint(team, board, { name: 'Sprint' });
  const routes = [
    ['POST', `${team.base}/${board}/tasks`, (text) => ({ title: 'yeni', dueAt: text }), 'dueAt', 201],
    ['PATCH', `${team.base}/${board}/tasks/${task.id}`, (text) => ({ dueAt: text }), 'dueAt', 200],
    ['POST', `${team.base}/${board}/sprints`, (text) => ({ name: 'yeni', startsAt: text }), 'startsAt', 201],
    ['PATCH', `${team.base}/${board}/sprints/${sprint.id}`, (text) => ({ endsAt: text }), 'endsAt', 200],
  ];
  // The text sent (on a server in UTC+03:00), the answer and the stored value as PostgreSQL writes
  // it, or 400.
  const cases = [
    ['0000-06-15', '0000-06-15T00:00:00.000Z', '0001-06-15 00:00:00 BC'],
    ['0000-01-01T10:00:00Z', '0000-01-01T10:00:00.000Z', '0001-01-01 10:00:00 BC'],
    ['0000-02-29', '0000-02-29T00:00:00.000Z', '0001-02-29 00:00:00 BC'],
    ['0000-12-31T23:00-01:00', '0001-01-01T00:00:00.000Z', '0001-01-01 00:00:00'],
    ['9999-12-31T23:59:59.999Z', '9999-12-31T23:59:59.999Z', '9999-12-31 23:59:59.999'],
    ['9999-12-31T24:00Z', 400],
    ['9999-12-31T23:59-23:59', 400],
    ['9999-12-31T24:00', '9999-12-31T21:00:00.000Z', '9999-12-31 21:00:00'],
    ['0000-01-01T00:00+00:01', 400],
  ];
  const snapshot = () => sql(server, `SELECT (SELECT count(*) FROM "Task"), (SELECT count(*) FROM "Sprint"),
      (SELECT row_to_json(t) FROM "Task" t WHERE id = ${q(task.id)}), (SELECT row_to_json(s) FROM "Sprint" s WHERE id = ${q(sprint.id)})`);
  for (const [method, path, body, field, status] of routes) {
    for (const [text, answer, kept] of cases) {
      const label = `${method} ${path} ${field} ${text}`;
      const before = snapshot();
      const r = await api(server, method, path, { user: team.owner, body: body(text) });
      if (answer === 400) {
        assert.deepEqual([r.status, r.json], [400, validation(field)], label);
        assert.equal(snapshot(), before, label);
        continue;
      }
      assert.deepEqual([r.status, r.json[field]], [status, answer], label);
      const table = field === 'dueAt' ? 'Task' : 'Sprint';
      assert.equal(sql(server, `SELECT "${field}" FROM "${table}" WHERE id = ${q(r.json.id)}`), kept, label);
      // The answer sent back is the same instant.
      const back = await api(server, 'PATCH', method === 'POST' ? `${path}/${r.json.id}` : path, { user: team.owner, body: { [field]: answer } });
      assert.deepEqual([back.status, back.json[field]], [200, answer], `${label}, sent back`);
    }
  }
  assert.ok(!server.output().includes('ERROR'), 'a client\'s date is no error of the server');
});

// --- the validation pattern against Node's RegExp --------------------------------------------

const ISO_DATE_PATTERN = String.raw`^([\+-]?\d{4}(?!\d{2}\b))((-?)((0[1-9]|1[0-2])(\3([12]\d|0[1-9]|3[01]))?|W([0-4]\d|5[0-3])(-?[1-7])?|(00[1-9]|0[1-9]\d|[12]\d{2}|3([0-5]\d|6[1-6])))([T\s]((([01]\d|2[0-3])((:?)[0-5]\d)?|24:?00)([\.,]\d+(?!:))?)?(\17[0-5]\d([\.,]\d+)?)?([zZ]|([\+-])([01]\d|2[0-3]):?([0-5]\d)?)?)?)?$`;

// Deterministic texts (ASCII only) from date, time and zone pieces: each piece one of its usual
// choices, or one time in five one of its unusual ones.
function generatedTexts(count) {
  const pieces = [
    [['2026', '1999', '+2026', '-0044'], ['202', '20261', '+02026']],
    [['-', ''], ['--', '/']],
    [['03', '12', 'W09', 'W53-7', '060', '366'], ['13', '00', '1', 'W54', '367', 'W5']],
    [['', '-01', '01', '-31', '29'], ['-32', '-7', '3', '-']],
    [['T', ' ', '\t'], ['', 't', '\n', 'TT', '\u000b']],
    [['', '10', '1030', '10:30', '24:00', '2400', '23:59:59', '235959', '10:30:45.123', '10:30,5', '10:30.5'],
      ['10:3', '24:01', '24:0000', '10.5', '23:60', '10:30:4', '10:3045', '24:00:00']],
    [['', 'Z', 'z', '+03:00', '+0300', '+03', '-01:30'], [' +03', '+24:00', '-00:60', '+03:', '-1:30', 'ZZ']],
    [[''], ['\n', ' ', 'x', '\r']],
  ];
  let seed = 20260301;
  const next = (n) => {
    seed = (seed * 48271) % 2147483647;
    return seed % n;
  };
  const out = new Set();
  while (out.size < count) {
    out.add(pieces.map(([usual, unusual]) => (next(5) === 0 ? unusual[next(unusual.length)] : usual[next(usual.length)])).join(''));
  }
  return [...out];
}

test('the validation pattern gives the verdict of JavaScript\'s RegExp on generated texts', async () => {
  const server = servers.istanbul;
  const team = seedBoardTeam(server);
  const regexp = new RegExp(ISO_DATE_PATTERN);
  const texts = generatedTexts(1500);
  const verdicts = [];
  for (let i = 0; i < texts.length; i += 16) {
    verdicts.push(...await Promise.all(texts.slice(i, i + 16).map(async (text) => {
      const r = await api(server, 'POST', `${team.base}/x/sprints`, { user: team.stranger, body: { name: 'ab', startsAt: text } });
      assert.ok(r.status === 404 || r.status === 400, r.text);
      assert.deepEqual(r.json, r.status === 404 ? NOT_MEMBER : validation('startsAt'));
      return r.status === 404;
    })));
  }
  const disagreements = texts.filter((t, i) => verdicts[i] !== regexp.test(t));
  assert.deepEqual(disagreements, []);
  assert.ok(verdicts.filter(Boolean).length > 100, 'enough accepted texts');
});

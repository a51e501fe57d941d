// Per-organization preferences: validation order, scope resolution, insert and update of one key.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProjectsWorld, VALIDATION, ORG_NOT_FOUND, PROJECT_NOT_FOUND, INTERNAL } from './projects-fixture.mjs';

let w;
let org;
let org2;
let project;
let foreignProject;

const put = (user, body, organization = org) => w.call(user, 'PUT', `/organizations/${organization}/preferences`, body);
const list = (user, organization = org) => w.call(user, 'GET', `/organizations/${organization}/preferences`);
const pref = (kind, targetId, scope, starred, notify, hidden) => ({ kind, targetId, scope, starred, notify, hidden });

before(async () => {
  w = await startProjectsWorld();
  for (const key of ['owner', 'me', 'outsider']) w.addUser(key);
  org = w.addOrg('owner');
  org2 = w.addOrg('owner');
  w.joinOrg(org, 'me');
  w.joinOrg(org2, 'me');
  project = await w.createProject('owner', org);
  foreignProject = await w.createProject('owner', org2);
  w.addMember(project.id, 'me');
  w.addMember(foreignProject.id, 'me');
});
after(() => w?.stop());

test('validation: the first failing field in the order of the checks', async () => {
  const cases = [
    [{}, 'kind'],
    [{ kind: 'person', targetId: 'x' }, 'kind'],
    [{ kind: 'PERSON' }, 'targetId'],
    [{ kind: 'PERSON', targetId: 5 }, 'targetId'],
    [{ kind: 'PERSON', targetId: 'x', starred: 'yes', notify: 'NEVER' }, 'starred'],
    [{ kind: 'PERSON', targetId: 'x', notify: 'all' }, 'notify'],
    [{ kind: 'PERSON', targetId: 'x', hidden: 1 }, 'hidden'],
    [{ kind: 'PERSON', targetId: 'x', scope: 'a'.repeat(65) }, 'scope'],
    [{ kind: 'PERSON', targetId: 'x', scope: 'ş'.repeat(33) }, 'scope'],
    [{ kind: 'PERSON', targetId: 'x', scope: 7 }, 'scope'],
  ];
  for (const [body, field] of cases) {
    const r = await put('me', body);
    assert.equal(r.status, 400, JSON.stringify(body));
    assert.equal(r.text, JSON.stringify(VALIDATION(field)));
  }
  // Validation comes before the organization gate; a valid body from outside gets 404.
  assert.deepEqual((await put('outsider', { kind: 'x' })).json, VALIDATION('kind'));
  assert.deepEqual((await put('outsider', { kind: 'PERSON', targetId: 'x' })).json, ORG_NOT_FOUND);
  assert.deepEqual((await list('outsider')).json, ORG_NOT_FOUND);
  // 64 bytes of scope pass validation (and then name no project).
  for (const scope of ['a'.repeat(64), 'ş'.repeat(32)]) {
    assert.deepEqual((await put('me', { kind: 'PERSON', targetId: 'x', scope })).json, PROJECT_NOT_FOUND);
  }
  assert.equal((await list('me')).text, '[]');
});

test('scopes: CHANNEL always empty, PERSON home or a project of the caller', async () => {
  const channel = await put('me', { kind: 'CHANNEL', targetId: 'kanal-1', scope: 'anything', hidden: true });
  assert.equal(channel.status, 200, channel.text);
  assert.equal(channel.text, JSON.stringify(pref('CHANNEL', 'kanal-1', '', false, 'MENTIONS', true)));

  for (const scope of [undefined, null, '']) {
    const r = await put('me', { kind: 'PERSON', targetId: 'kisi-1', scope, starred: true });
    assert.deepEqual(r.json, pref('PERSON', 'kisi-1', 'home', true, 'MENTIONS', false), String(scope));
  }
  assert.deepEqual((await put('me', { kind: 'PERSON', targetId: 'kisi-1', scope: 'HOME' })).json, PROJECT_NOT_FOUND);
  const scoped = await put('me', { kind: 'PERSON', targetId: 'kisi-1', scope: project.id, notify: 'MUTED' });
  assert.deepEqual(scoped.json, pref('PERSON', 'kisi-1', project.id, false, 'MUTED', false));
  // A project of another organization is accepted when the caller belongs to it.
  assert.equal((await put('me', { kind: 'PERSON', targetId: 'kisi-2', scope: foreignProject.id })).status, 200);
  // A project the caller is not in, or one in the recycle bin, is not.
  const other = await w.createProject('owner', org);
  assert.deepEqual((await put('me', { kind: 'PERSON', targetId: 'kisi-1', scope: other.id })).json, PROJECT_NOT_FOUND);
  assert.deepEqual((await put('owner', { kind: 'PERSON', targetId: 'kisi-1', scope: other.id })).status, 200);
});

test('writing the same key again updates only the values given', async () => {
  const first = await put('me', { kind: 'CHANNEL', targetId: 'kanal-2', hidden: true });
  assert.deepEqual(first.json, pref('CHANNEL', 'kanal-2', '', false, 'MENTIONS', true));
  const second = await put('me', { kind: 'CHANNEL', targetId: 'kanal-2', notify: 'ALL' });
  assert.deepEqual(second.json, pref('CHANNEL', 'kanal-2', '', false, 'ALL', true));
  const third = await put('me', { kind: 'CHANNEL', targetId: 'kanal-2', starred: true, hidden: false });
  assert.deepEqual(third.json, pref('CHANNEL', 'kanal-2', '', true, 'ALL', false));

  // A null value is the field's validation error and changes nothing.
  for (const key of ['starred', 'notify', 'hidden']) {
    const r = await put('me', { kind: 'CHANNEL', targetId: 'kanal-2', [key]: null, notify: key === 'notify' ? null : 'MUTED' });
    assert.equal(r.status, 400, key);
    assert.deepEqual(r.json, VALIDATION(key));
  }
  assert.equal((await put('me', { kind: 'CHANNEL', targetId: 'kanal-new', starred: null })).status, 400);
  const rows = (await list('me')).json;
  assert.deepEqual(rows.find((p) => p.targetId === 'kanal-2'), third.json);
  assert.ok(!rows.some((p) => p.targetId === 'kanal-new'));
});

test('a key first written under one organization stays listed there only', async () => {
  await put('me', { kind: 'CHANNEL', targetId: 'kanal-3', starred: true }, org);
  const again = await put('me', { kind: 'CHANNEL', targetId: 'kanal-3', notify: 'MUTED' }, org2);
  assert.deepEqual(again.json, pref('CHANNEL', 'kanal-3', '', true, 'MUTED', false));
  const inFirst = (await list('me', org)).json.find((p) => p.targetId === 'kanal-3');
  assert.deepEqual(inFirst, again.json);
  assert.ok(!(await list('me', org2)).json.some((p) => p.targetId === 'kanal-3'));
  const keys = Object.keys((await list('me', org)).json[0]);
  assert.deepEqual(keys, ['kind', 'targetId', 'scope', 'starred', 'notify', 'hidden']);
  // Bodies: an array reads as an empty object, broken JSON is 400.
  assert.deepEqual((await w.call('me', 'PUT', `/organizations/${org}/preferences`, undefined, { raw: '[]' })).json,
    VALIDATION('kind'));
  assert.equal((await w.call('me', 'PUT', `/organizations/${org}/preferences`, undefined, { raw: '{"kind"' })).status, 400);
  const r = await w.call('me', 'POST', `/organizations/${org}/preferences`);
  assert.equal(r.status, 405);
  assert.equal(r.headers.get('allow'), 'GET,HEAD,PUT');
});

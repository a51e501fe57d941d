// The projects router: its 24 routes, the handler frame (authentication first, path values as
// text, the body last) and the not-found answer for methods a path does not list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProjectsWorld, ORG_NOT_FOUND, VALIDATION } from './projects-fixture.mjs';

let w;
let org;
let project;

before(async () => {
  w = await startProjectsWorld();
  w.addUser('owner');
  org = w.addOrg('owner');
  project = await w.createProject('owner', org);
});
after(() => w?.stop());

const O = '/organizations/o1/projects';
const C = `${O}/p1/channels/c1`;
const M = `${C}/messages/m1`;
// Every row of the table: [method, path].
const ROWS = [
  ['GET', O], ['POST', O], ['GET', `${O}/unread`], ['PATCH', `${O}/p1`], ['DELETE', `${O}/p1`],
  ['GET', `${O}/p1/channels`], ['POST', `${O}/p1/channels`], ['PATCH', C], ['DELETE', C], ['POST', `${C}/read`],
  ['POST', `${O}/p1/channel-categories`], ['DELETE', `${O}/p1/channel-categories/k1`],
  ['GET', `${C}/messages`], ['POST', `${C}/messages`], ['GET', `${C}/search`], ['PATCH', M], ['DELETE', M],
  ['GET', `${M}/history`], ['POST', `${M}/forward`], ['POST', `${M}/reactions`], ['GET', `${M}/replies`],
  ['POST', `${M}/replies`], ['GET', `${C}/topics/t1/replies`], ['POST', `${C}/topics/t1/replies`],
];

test('every route answers 401 without a token, whatever its path values and body', async () => {
  assert.equal(ROWS.length, 24);
  for (const [method, path] of ROWS) {
    const r = await w.call(null, method, path, undefined, { raw: method === 'GET' ? undefined : '{' });
    assert.equal(r.status, 401, `${method} ${path}`);
    assert.equal(r.text, '{"code":"UNAUTHORIZED","message":"Oturum gerekli."}', `${method} ${path}`);
  }
});

test('path ids that name nothing are answered by the first lookup, not by the frame', async () => {
  // With a real token every route reaches its handler: the organization gate (or the body check
  // that some handlers run before it) answers, never the router.
  for (const [method, path] of ROWS) {
    const r = await w.call('owner', method, path, method === 'GET' || method === 'DELETE' ? undefined : {});
    assert.notEqual(r.status, 401, `${method} ${path}`);
    assert.ok(r.status === 404 || r.status === 400 || r.status === 403, `${method} ${path}: ${r.status} ${r.text}`);
    if (r.status === 404) assert.equal(r.json.code, 'ORGANIZATION_NOT_FOUND', `${method} ${path}`);
  }
  const r = await w.call('owner', 'GET', '/organizations/abc/projects');
  assert.equal(r.status, 404);
  assert.deepEqual(r.json, ORG_NOT_FOUND);
});

test('methods a path does not list get the not-found body, never 405', async () => {
  const base = `/organizations/${org}/projects`;
  const cases = [
    ['PUT', base], ['DELETE', base], ['POST', `${base}/unread`], ['GET', `${base}/${project.id}`],
    ['PUT', `${base}/${project.id}/channels`], ['GET', `${base}/${project.id}/channels/c1`],
    ['GET', `${base}/${project.id}/channels/c1/read`], ['GET', `${base}/${project.id}/channel-categories`],
    ['PATCH', `${base}/${project.id}/channel-categories/k1`], ['DELETE', `${base}/${project.id}/channels/c1/messages`],
    ['POST', `${base}/${project.id}/channels/c1/search`], ['GET', `${base}/${project.id}/channels/c1/messages/m1`],
    ['POST', `${base}/${project.id}/channels/c1/messages/m1/history`],
    ['GET', `${base}/${project.id}/channels/c1/messages/m1/forward`],
    ['DELETE', `${base}/${project.id}/channels/c1/messages/m1/reactions`],
    ['PUT', `${base}/${project.id}/channels/c1/messages/m1/replies`],
    ['PATCH', `${base}/${project.id}/channels/c1/topics/t1/replies`],
  ];
  for (const [method, path] of cases) {
    for (const user of ['owner', null]) {
      const r = await w.call(user, method, path);
      assert.equal(r.status, 404, `${method} ${path}`);
      assert.equal(r.text, `{"message":"Cannot ${method} ${path}","error":"Not Found","statusCode":404}`);
      assert.equal(r.headers.get('allow'), null);
    }
  }
});

test('/projects/unread is the unread route, not a project called unread', async () => {
  const r = await w.call('owner', 'GET', `/organizations/${org}/projects/unread`);
  assert.equal(r.status, 200);
  assert.deepEqual(r.json, {});
  // The literal path wins for every method: PATCH on it is not the project route.
  const p = await w.call('owner', 'PATCH', `/organizations/${org}/projects/unread`, {});
  assert.equal(p.status, 404);
  assert.equal(p.json.message, `Cannot PATCH /organizations/${org}/projects/unread`);
});

test('bodies: an array or an empty body reads as an empty object, a broken one as 400', async () => {
  const path = `/organizations/${org}/projects/${project.id}/channel-categories`;
  for (const raw of ['[1,2]', '', '  \n', '"text"', 'null']) {
    const r = await w.call('owner', 'POST', path, undefined, { raw });
    assert.equal(r.status, 400, JSON.stringify(raw));
    assert.deepEqual(r.json, VALIDATION('name'));
  }
  const broken = await w.call('owner', 'POST', path, undefined, { raw: '{' });
  assert.equal(broken.status, 400);
  assert.deepEqual(Object.keys(broken.json), ['message', 'error', 'statusCode']);
  assert.equal(broken.json.error, 'Bad Request');
  assert.match(broken.json.message, / at line 1 column \d+$/);
});

test('a path value that is not UTF-8 once decoded is refused after authentication, as the thing it fails to name', async () => {
  const cases = [
    ['GET', `/organizations/%FF/projects`, 'ORGANIZATION_NOT_FOUND'],
    ['POST', `/organizations/%FF/projects`, 'ORGANIZATION_NOT_FOUND'],
    ['GET', `/organizations/%FF/projects/unread`, 'ORGANIZATION_NOT_FOUND'],
    ['GET', `/organizations/${org}/projects/%FF/channels`, 'PROJECT_NOT_FOUND'],
  ];
  for (const [method, path, code] of cases) {
    const body = method === 'POST' ? { name: 'Yeni proje' } : undefined;
    assert.equal((await w.call(null, method, path, body)).status, 401, `${method} ${path}`);
    const r = await w.call('owner', method, path, body);
    assert.deepEqual([r.status, r.json.code], [404, code], `${method} ${path}`);
  }
});

// The community routes: the caller's projects, the member lists of a project and of an
// organization, project creation with its choice of organization, and the two invite joins.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startProjectsWorld, coded, VALIDATION, ORG_NOT_FOUND, PROJECT_NOT_FOUND, q } from './projects-fixture.mjs';

let w;

const MY_PROJECT_KEYS = ['id', 'name', 'role', 'slug', 'owner', 'engine', 'iconUrl', 'ownerId', 'purgeAt', 'tagline',
  'category', 'coverUrl', 'createdAt', 'deletedAt', 'updatedAt', 'visibility', 'description', 'primaryOwner',
  'libraryEnabled', 'organizationId', 'defaultChannelId'];
const MEMBER_KEYS = ['id', 'username', 'displayName', 'email', 'title', 'avatarUrl', 'status'];
const JOINED_KEYS = ['project', 'organization', 'projectId', 'organizationId', 'joined'];
const NO_ORGANIZATION = coded('NO_ORGANIZATION', 'Bu sunucuda henüz kurulum yapılmamış.');
const INVITE_NOT_FOUND = coded('INVITE_NOT_FOUND', 'Davet kodu bulunamadı.');

const memberships = (user) => w.sql(`SELECT "organizationId" || ':' || role FROM "OrganizationMember"
  WHERE "userId" = ${q(w.users[user].id)} ORDER BY "joinedAt"`).trim().split('\n').filter(Boolean);
const allowCreation = () => w.sql(`INSERT INTO "InstanceSetting" ("key", "value", "updatedAt") VALUES ('projectCreation', 'everyone', now())
  ON CONFLICT ("key") DO UPDATE SET "value" = 'everyone'`);
const inviteCode = (project) => w.sql(`SELECT code FROM "ProjectInvite" WHERE "projectId" = ${q(project)} LIMIT 1`).trim();
const joinedAt = (project, user, at) => w.sql(`UPDATE "ProjectMember" SET "joinedAt" = ${q(at)}
  WHERE "projectId" = ${q(project)} AND "userId" = ${q(w.users[user].id)}`);

before(async () => {
  w = await startProjectsWorld();
  for (const key of ['owner', 'alone', 'denied', 'first', 'second', 'mem', 'co', 'stranger', 'outsider']) w.addUser(key);
});
after(() => w?.stop());

test('creating a project: the right, the organization choice and its fallbacks', async () => {
  // No organization on the server yet.
  assert.equal((await w.call('alone', 'POST', '/projects', { name: 'Proje', slug: 'proje' })).status, 403);
  allowCreation();
  const none = await w.call('alone', 'POST', '/projects', { name: 'Proje', slug: 'proje' });
  assert.equal(none.status, 409);
  assert.deepEqual(none.json, NO_ORGANIZATION);
  assert.deepEqual(memberships('alone'), []);
  assert.equal(w.sql('SELECT count(*) FROM "Project"').trim(), '0');

  const main = w.addOrg('owner', { slug: 'ana' });
  w.sql(`UPDATE "Organization" SET "createdAt" = '2020-01-01' WHERE id = ${q(main)}`);
  const other = w.addOrg('owner', { slug: 'diger' });
  w.sql(`UPDATE "InstanceSetting" SET "value" = 'permission' WHERE "key" = 'projectCreation'`);

  // Without the right nothing happens, the fallback membership included.
  const refused = await w.call('denied', 'POST', '/projects', { name: 'Proje', slug: 'proje' });
  assert.equal(refused.status, 403);
  assert.equal(refused.json.code, 'PROJECT_CREATE_FORBIDDEN');
  assert.deepEqual(memberships('denied'), []);
  allowCreation();

  // A caller in no organization: a failed body still leaves him in the default one.
  const bad = await w.call('alone', 'POST', '/projects', { name: 'x' });
  assert.equal(bad.status, 400);
  assert.deepEqual(bad.json, VALIDATION('name'));
  assert.deepEqual(memberships('alone'), [`${main}:MEMBER`]);
  const made = await w.call('alone', 'POST', '/projects', { name: 'Proje', slug: 'proje' });
  assert.equal(made.status, 201, made.text);
  assert.equal(w.sql(`SELECT "organizationId" FROM "Project" WHERE id = ${q(made.json.id)}`).trim(), main);
  assert.equal((await w.call('alone', 'GET', '/organizations')).json[0].role, 'MEMBER');

  // A caller in two organizations, the second joined first.
  w.joinOrg(other, 'first');
  w.sql(`UPDATE "OrganizationMember" SET "joinedAt" = '2021-01-01' WHERE "userId" = ${q(w.users.first.id)}`);
  w.joinOrg(main, 'first');
  const orgOf = async (extra) => {
    const r = await w.call('first', 'POST', '/projects', { name: 'Proje', slug: 'p-' + randomUUID().slice(0, 8), ...extra });
    assert.equal(r.status, 201, `${JSON.stringify(extra)}: ${r.text}`);
    return w.sql(`SELECT "organizationId" FROM "Project" WHERE id = ${q(r.json.id)}`).trim();
  };
  for (const extra of [{}, { organizationId: '' }, { organizationId: 7 }, { organizationId: null }]) {
    assert.equal(await orgOf(extra), other, JSON.stringify(extra));
  }
  assert.equal(await orgOf({ organizationId: main }), main);

  // A named organization the caller is not in, or one that does not exist.
  for (const organizationId of [randomUUID(), 'yok']) {
    const r = await w.call('second', 'POST', '/projects', { name: 'Proje', slug: 'proje', organizationId });
    assert.equal(r.status, 404, r.text);
    assert.deepEqual(r.json, ORG_NOT_FOUND);
  }
  w.joinOrg(main, 'second');
  const notIn = await w.call('second', 'POST', '/projects', { name: 'Proje', slug: 'proje', organizationId: other });
  assert.equal(notIn.status, 404);
  assert.deepEqual(notIn.json, ORG_NOT_FOUND);
  assert.equal(w.sql(`SELECT count(*) FROM "Project" WHERE "ownerId" = ${q(w.users.second.id)}`).trim(), '0');
});

test('the caller\'s projects: live ones of an organization, most recently updated first, his own role', async () => {
  const org = w.addOrg('owner', { slug: 'liste' });
  w.addUser('lister');
  assert.equal((await w.call('lister', 'GET', '/projects')).text, '[]');
  const ids = [];
  for (let i = 0; i < 4; i++) ids.push((await w.createProject('owner', org)).id);
  for (const id of ids) w.addMember(id, 'lister', { role: id === ids[1] ? 'OWNER' : 'MEMBER' });
  const updated = ['2026-01-02', '2026-01-04', '2026-01-03', '2026-01-05'];
  ids.forEach((id, i) => w.sql(`UPDATE "Project" SET "updatedAt" = ${q(updated[i])} WHERE id = ${q(id)}`));
  w.sql(`UPDATE "Project" SET "deletedAt" = now(), "purgeAt" = now() WHERE id = ${q(ids[3])}`);
  w.sql(`UPDATE "Project" SET "organizationId" = NULL WHERE id = ${q(ids[2])}`);

  const r = await w.call('lister', 'GET', '/projects');
  assert.equal(r.status, 200);
  assert.deepEqual(r.json.map((p) => p.id), [ids[1], ids[0]]);
  assert.deepEqual(Object.keys(r.json[0]), MY_PROJECT_KEYS);
  assert.deepEqual([r.json[0].role, r.json[0].owner, r.json[0].primaryOwner, r.json[0].deletedAt, r.json[0].organizationId],
    ['OWNER', true, false, null, org]);
  assert.deepEqual([r.json[1].role, r.json[1].owner], ['MEMBER', false]);
  const own = (await w.call('owner', 'GET', '/projects')).json.find((p) => p.id === ids[0]);
  assert.equal(own.primaryOwner, true);
  assert.equal((await w.call(null, 'GET', '/projects')).status, 401);
});

test('a project\'s members on both paths, in joining order, ties by user id', async () => {
  const org = w.addOrg('owner', { slug: 'uyeler' });
  const project = (await w.createProject('owner', org)).id;
  const [a, b] = [w.addUser('m-a'), w.addUser('m-b')];
  w.addMember(project, 'm-a', { role: 'OWNER' });
  w.addMember(project, 'm-b');
  joinedAt(project, 'owner', '2026-03-01 09:05:07.250');
  joinedAt(project, 'm-a', '2026-03-01 10:00:00');
  joinedAt(project, 'm-b', '2026-03-01 10:00:00');
  const tied = [a.id, b.id].sort();

  for (const path of [`/projects/${project}/members`, `/organizations/${org}/projects/${project}/members`]) {
    const r = await w.call('m-b', 'GET', path);
    assert.equal(r.status, 200, path);
    assert.deepEqual(r.json.map((m) => m.id), [w.users.owner.id, ...tied]);
    assert.deepEqual(Object.keys(r.json[0]), [...MEMBER_KEYS, 'role', 'owner', 'primaryOwner', 'joinedAt']);
    assert.deepEqual([r.json[0].role, r.json[0].owner, r.json[0].primaryOwner, r.json[0].joinedAt],
      ['OWNER', true, true, '2026-03-01T09:05:07.250Z']);
    const second = r.json.find((m) => m.id === a.id);
    assert.deepEqual([second.owner, second.primaryOwner, second.status], [true, false, 'OFFLINE']);
  }
  const otherOrg = w.addOrg('owner', { slug: 'baska' });
  for (const [user, path] of [['stranger', `/projects/${project}/members`],
    ['m-a', `/organizations/${otherOrg}/projects/${project}/members`], ['m-a', `/projects/${randomUUID()}/members`]]) {
    const r = await w.call(user, 'GET', path);
    assert.equal(r.status, 404, path);
    assert.deepEqual(r.json, PROJECT_NOT_FOUND);
  }
});

test('an organization\'s members: the caller and those sharing a live project, or one project\'s', async () => {
  const org = w.addOrg('owner', { slug: 'kurum-uye' });
  const shared = (await w.createProject('owner', org)).id;
  const gone = (await w.createProject('owner', org)).id;
  const elsewhere = w.addOrg('owner', { slug: 'kurum-dis' });
  const foreign = (await w.createProject('owner', elsewhere)).id;
  for (const user of ['mem', 'co', 'stranger']) w.joinOrg(org, user);
  w.addMember(shared, 'mem');
  w.addMember(gone, 'mem');
  w.addMember(gone, 'co');      // shares only a deleted project with mem
  w.addMember(foreign, 'co');   // and one of another organization
  w.addMember(foreign, 'mem');
  w.addMember(shared, 'outsider');  // a project member who is not in the organization
  w.sql(`UPDATE "Project" SET "deletedAt" = now(), "purgeAt" = now() WHERE id = ${q(gone)}`);
  const ids = (r) => r.json.map((m) => m.id);
  const u = (k) => w.users[k].id;

  const all = await w.call('mem', 'GET', `/organizations/${org}/members`);
  assert.equal(all.status, 200);
  assert.deepEqual(ids(all), [u('owner'), u('mem')]);
  assert.deepEqual(Object.keys(all.json[0]), [...MEMBER_KEYS, 'role']);
  assert.deepEqual(all.json.map((m) => m.role), ['OWNER', 'MEMBER']);
  assert.deepEqual(ids(await w.call('co', 'GET', `/organizations/${org}/members`)), [u('co')]);
  assert.deepEqual(ids(await w.call('mem', 'GET', `/organizations/${org}/members?projectId=`)), ids(all));
  assert.deepEqual(ids(await w.call('stranger', 'GET', `/organizations/${org}/members?projectId=${shared}&projectId=`)),
    [u('stranger')]);

  const filtered = await w.call('mem', 'GET', `/organizations/${org}/members?projectId=${shared}`);
  assert.deepEqual(ids(filtered), [u('owner'), u('mem')]);
  for (const [user, path, error] of [
    ['co', `/organizations/${org}/members?projectId=${shared}`, PROJECT_NOT_FOUND],
    ['mem', `/organizations/${org}/members?projectId=${foreign}`, PROJECT_NOT_FOUND],
    ['mem', `/organizations/${org}/members?projectId=${gone}`, PROJECT_NOT_FOUND],
    ['mem', `/organizations/${org}/members?projectId=%20${shared}`, PROJECT_NOT_FOUND],
    ['outsider', `/organizations/${org}/members`, ORG_NOT_FOUND],
  ]) {
    const r = await w.call(user, 'GET', path);
    assert.equal(r.status, 404, path);
    assert.deepEqual(r.json, error);
  }
  assert.equal((await w.call('mem', 'GET', `/organizations/${org}/members?projectId=%ff`)).status, 400);
  assert.equal((await w.call(null, 'GET', `/organizations/${org}/members`)).status, 401);
});

test('joining by a code in the body or in the path', async () => {
  const org = w.addOrg('owner', { slug: 'katil' });
  const project = await w.createProject('owner', org);
  const code = inviteCode(project.id);
  for (const key of ['j1', 'j2']) w.addUser(key);

  for (const bad of [{}, { code: 'ABCDE' }, { code: 123456 }, { code: 'A'.repeat(21) }]) {
    const r = await w.call('j1', 'POST', '/projects/join', bad);
    assert.equal(r.status, 400, JSON.stringify(bad));
    assert.deepEqual(r.json, VALIDATION('code'));
  }
  for (const [method, path, body] of [['POST', '/projects/join', { code: 'A'.repeat(20) }], ['POST', '/invites/AB/join']]) {
    const r = await w.call('j1', method, path, body);
    assert.equal(r.status, 404, path);
    assert.deepEqual(r.json, INVITE_NOT_FOUND);
  }

  const byBody = await w.call('j1', 'POST', '/projects/join', { code: ` ${code.toLowerCase()} ` });
  assert.equal(byBody.status, 201, byBody.text);
  assert.deepEqual(Object.keys(byBody.json), JOINED_KEYS);
  assert.deepEqual([byBody.json.projectId, byBody.json.organizationId, byBody.json.joined, byBody.json.organization.role],
    [project.id, org, true, 'MEMBER']);
  const byPath = await w.call('j2', 'POST', `/invites/${encodeURIComponent(code)}/join`);
  assert.equal(byPath.status, 201, byPath.text);
  assert.deepEqual(Object.keys(byPath.json), JOINED_KEYS);
  assert.equal((await w.call('j2', 'POST', `/invites/${code}/join`)).json.joined, false);
  assert.equal(w.sql(`SELECT "useCount" FROM "ProjectInvite" WHERE code = ${q(code)}`).trim(), '2');
  assert.equal((await w.call(null, 'POST', `/invites/${code}/join`)).status, 401);
});

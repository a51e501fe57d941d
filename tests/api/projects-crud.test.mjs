// Projects of an organization: listing, creating, updating and moving to the recycle bin.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startProjectsWorld, denied, coded, VALIDATION, ORG_NOT_FOUND, PROJECT_NOT_FOUND, CHANNEL_NOT_FOUND, ISO_MS, DAY_MS, q,
} from './projects-fixture.mjs';

let w;
let org;

const PROJECT_KEYS = ['id', 'name', 'slug', 'description', 'engine', 'ownerId', 'defaultChannelId', 'coverUrl', 'iconUrl',
  'libraryEnabled', 'visibility', 'category', 'tagline', 'createdAt', 'updatedAt'];

before(async () => {
  w = await startProjectsWorld();
  for (const key of ['owner', 'member', 'manager', 'coowner', 'outsider', 'lonely']) w.addUser(key);
  org = w.addOrg('owner');
  for (const key of ['member', 'manager', 'coowner', 'lonely']) w.joinOrg(org, key);
});
after(() => w?.stop());

const base = () => `/organizations/${org}/projects`;

test('creating answers 201 with the full project JSON and tells nothing to others', async () => {
  const r = await w.call('owner', 'POST', base(), { name: '  Oyun  ', slug: 'oyun', engine: 'GODOT', tagline: ' kısa ' });
  assert.equal(r.status, 201, r.text);
  assert.deepEqual(Object.keys(r.json), PROJECT_KEYS);
  assert.equal(r.json.name, 'Oyun');
  assert.equal(r.json.slug, 'oyun');
  assert.equal(r.json.ownerId, w.users.owner.id);
  assert.equal(r.json.visibility, 'PRIVATE');
  assert.equal(r.json.tagline, 'kısa');
  assert.match(r.json.createdAt, ISO_MS);
  assert.equal(r.json.createdAt, r.json.updatedAt);
  // The creator is an OWNER member with a first invite of the issued form.
  assert.equal(w.sql(`SELECT role FROM "ProjectMember" WHERE "projectId" = ${q(r.json.id)}`).trim(), 'OWNER');
  assert.match(w.sql(`SELECT code FROM "ProjectInvite" WHERE "projectId" = ${q(r.json.id)}`).trim(), /^KOVRA-[0-9A-F]{8}$/);
});

test('creation refusals: server right, fields, organization', async () => {
  const forbidden = await w.call('member', 'POST', base(), { name: 'Yeni', slug: 'yeni' });
  assert.equal(forbidden.status, 403);
  assert.equal(forbidden.text,
    '{"code":"PROJECT_CREATE_FORBIDDEN","message":"Proje oluşturma yetkin yok — sunucu yöneticisinden iste.","context":{"safe":true}}');
  const cases = [
    [{}, 'name'], [{ name: 'x', slug: 'ok' }, 'name'], [{ name: 'Ad', slug: 'Büyük' }, 'slug'],
    [{ name: 'Ad', slug: 'ad', visibility: 'public' }, 'visibility'], [{ name: 'Ad', slug: 'ad', engine: 'unity' }, 'engine'],
  ];
  for (const [body, field] of cases) {
    const r = await w.call('owner', 'POST', base(), body);
    assert.equal(r.status, 400, JSON.stringify(body));
    assert.deepEqual(r.json, VALIDATION(field));
  }
  const elsewhere = await w.call('owner', 'POST', '/organizations/nope/projects', { name: 'Ad', slug: 'ad' });
  assert.equal(elsewhere.status, 404);
  assert.deepEqual(elsewhere.json, ORG_NOT_FOUND);
});

test('listing: the caller\'s live projects, most recently changed first', async () => {
  const a = await w.createProject('owner', org, { name: 'Alfa' });
  const b = await w.createProject('owner', org, { name: 'Beta' });
  const hidden = await w.createProject('owner', org, { name: 'Gizli' });
  w.addMember(a.id, 'lonely');
  w.addMember(b.id, 'lonely');

  let r = await w.call('lonely', 'GET', base());
  assert.equal(r.status, 200);
  assert.deepEqual(r.json.map((p) => p.name), ['Beta', 'Alfa']);
  assert.deepEqual(Object.keys(r.json[0]), PROJECT_KEYS);
  assert.ok(!r.json.some((p) => p.id === hidden.id), 'a project without a member row is not listed');

  // A change moves a project to the top.
  const u = await w.call('owner', 'PATCH', `${base()}/${a.id}`, { tagline: 'yeni' });
  assert.equal(u.status, 200, u.text);
  r = await w.call('lonely', 'GET', base());
  assert.deepEqual(r.json.map((p) => p.name), ['Alfa', 'Beta']);

  // A project in the recycle bin is gone from the list, even for its owner.
  assert.equal((await w.call('owner', 'DELETE', `${base()}/${b.id}`)).status, 200);
  assert.deepEqual((await w.call('lonely', 'GET', base())).json.map((p) => p.name), ['Alfa']);
  assert.ok(!(await w.call('owner', 'GET', base())).json.some((p) => p.id === b.id));

  // Stored times read back with their milliseconds.
  w.sql(`UPDATE "Project" SET "createdAt" = '2026-01-02 09:05:03.007' WHERE id = ${q(a.id)}`);
  assert.equal((await w.call('lonely', 'GET', base())).json[0].createdAt, '2026-01-02T09:05:03.007Z');

  assert.deepEqual((await w.call('member', 'GET', base())).json, []);
  const outside = await w.call('outsider', 'GET', base());
  assert.equal(outside.status, 404);
  assert.deepEqual(outside.json, ORG_NOT_FOUND);
});

test('updating: answers the changed project; checks in their order', async () => {
  const p = await w.createProject('owner', org, { name: 'Düzen' });
  w.addMember(p.id, 'member');
  const path = `${base()}/${p.id}`;

  const ok = await w.call('owner', 'PATCH', path, { name: ' Yeni Ad ', description: 'Açıklama', visibility: 'PUBLIC' });
  assert.equal(ok.status, 200, ok.text);
  assert.deepEqual(Object.keys(ok.json), PROJECT_KEYS);
  assert.equal(ok.json.name, 'Yeni Ad');
  assert.equal(ok.json.description, 'Açıklama');
  assert.equal(ok.json.visibility, 'PUBLIC');

  const cases = [
    ['owner', { name: 'x' }, 400, VALIDATION('name')],
    ['outsider', { name: 'Ad' }, 404, ORG_NOT_FOUND],
    ['lonely', { name: 'Ad' }, 404, PROJECT_NOT_FOUND],
    ['member', { name: 'Ad' }, 403, denied('Projeyi düzenle')],
    ['owner', { coverUrl: '/uploads/nothing.png' }, 404, coded('UPLOAD_NOT_FOUND', 'Görsel bulunamadı.')],
    ['owner', { defaultChannelId: 'nope' }, 404, CHANNEL_NOT_FOUND],
  ];
  for (const [user, body, status, answer] of cases) {
    const r = await w.call(user, 'PATCH', path, body);
    assert.equal(r.status, status, `${user} ${JSON.stringify(body)}: ${r.text}`);
    assert.deepEqual(r.json, answer);
  }
  // Validation comes before the organization gate.
  assert.deepEqual((await w.call('outsider', 'PATCH', path, { visibility: 'x' })).json, VALIDATION('visibility'));
  // A clearing image value and a live default channel are accepted.
  const channel = Object.values(await w.channels('owner', org, p.id))[0];
  const set = await w.call('owner', 'PATCH', path, { coverUrl: '', defaultChannelId: channel.id });
  assert.equal(set.status, 200, set.text);
  assert.equal(set.json.defaultChannelId, channel.id);
  assert.equal(set.json.coverUrl, null);
});

test('deleting: who may, the 30-day purge time, and a second attempt', async () => {
  const owned = await w.createProject('owner', org);
  const res = await w.call('owner', 'DELETE', `${base()}/${owned.id}`);
  assert.equal(res.status, 200, res.text);
  assert.deepEqual(Object.keys(res.json), ['deletedAt', 'purgeAt']);
  assert.match(res.json.deletedAt, ISO_MS);
  assert.equal(Date.parse(res.json.purgeAt) - Date.parse(res.json.deletedAt), 30 * DAY_MS);
  const row = w.sql(`SELECT to_char("deletedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"') || ' ' ||
    to_char("purgeAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"') FROM "Project" WHERE id = ${q(owned.id)}`).trim();
  assert.equal(row, `${res.json.deletedAt} ${res.json.purgeAt}`);
  const again = await w.call('owner', 'DELETE', `${base()}/${owned.id}`);
  assert.equal(again.status, 404);
  assert.deepEqual(again.json, PROJECT_NOT_FOUND);

  // The owner of record may delete without being a member with rights; a plain member and a
  // non-member with organization.manage elsewhere get the same 404 as a missing project.
  const p = await w.createProject('owner', org);
  const other = await w.createProject('owner', org);
  w.addMember(p.id, 'member');
  w.addMember(other.id, 'manager', { permissions: ['organization.manage'] });
  for (const user of ['member', 'manager', 'lonely']) {
    const r = await w.call(user, 'DELETE', `${base()}/${p.id}`);
    assert.equal(r.status, 404, user);
    assert.deepEqual(r.json, PROJECT_NOT_FOUND);
  }
  assert.deepEqual((await w.call('outsider', 'DELETE', `${base()}/${p.id}`)).json, ORG_NOT_FOUND);
  assert.deepEqual((await w.call('owner', 'DELETE', `${base()}/missing`)).json, PROJECT_NOT_FOUND);

  // organization.manage in the project, or the OWNER role, is enough.
  w.addMember(p.id, 'manager', { permissions: ['organization.manage'] });
  assert.equal((await w.call('manager', 'DELETE', `${base()}/${p.id}`)).status, 200);
  w.addMember(other.id, 'coowner', { role: 'OWNER' });
  assert.equal((await w.call('coowner', 'DELETE', `${base()}/${other.id}`)).status, 200);

  const third = await w.createProject('owner', org);
  w.sql(`UPDATE "Project" SET "ownerId" = ${q(w.users.lonely.id)} WHERE id = ${q(third.id)}`);
  assert.equal((await w.call('lonely', 'DELETE', `${base()}/${third.id}`)).status, 200);
});

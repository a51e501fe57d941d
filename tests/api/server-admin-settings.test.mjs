// The server overview and the server settings: their counts and defaults, and PATCH with its
// validation order, partial writes, the rename and the permission broadcast.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startProjectsWorld, q } from './projects-fixture.mjs';
import { connect, settle } from './lib/stream.mjs';

let w;
const settings = (caller) => w.call(caller, 'GET', '/server/settings');
const patch = (caller, body, extra) => w.call(caller, 'PATCH', '/server/settings', body, extra);
const stored = () => w.sql(`SELECT string_agg(key || '=' || value, ',' ORDER BY key) FROM "InstanceSetting"`).trim();
const SETTINGS_KEYS = ['name', 'organizationId', 'registrationPolicy', 'projectCreation'];

before(async () => {
  w = await startProjectsWorld();
  for (const key of ['root', 'staff', 'creator', 'setter', 'alice', 'bob']) w.addUser(key);
  w.sql(`UPDATE "User" SET role = 'ADMIN' WHERE id = ${q(w.users.root.id)};
         INSERT INTO "ServerPermission" ("userId", permission)
         VALUES (${q(w.users.staff.id)}, 'server.view_all'), (${q(w.users.creator.id)}, 'project.create'),
                (${q(w.users.setter.id)}, 'server.settings')`);
});
after(() => w?.stop());

test('without organizations or stored settings the defaults are answered and a rename changes nothing', async () => {
  w.sql(`DELETE FROM "InstanceSetting"`);
  const r = await settings('staff');
  assert.equal(r.status, 200);
  assert.equal(r.text, '{"name":null,"organizationId":null,"registrationPolicy":"open","projectCreation":"permission"}');
  const renamed = await patch('setter', { name: 'Yeni Ad' });
  assert.equal(renamed.status, 200);
  assert.equal(renamed.json.name, null);
  const denied = await settings('creator');
  assert.equal(denied.status, 403);
  assert.equal(denied.text, '{"code":"SERVER_FORBIDDEN","message":"Sunucu yönetimine erişimin yok.","context":{"safe":true}}');
  w.sql(`INSERT INTO "InstanceSetting" (key, value) VALUES ('registrationPolicy', 'open'), ('projectCreation', 'permission')`);
});

test('the overview counts users, bans, live and binned projects, live sessions, all channels and distinct online users', async () => {
  const orgA = w.addOrg('root');
  w.sql(`UPDATE "Organization" SET "createdAt" = '2020-01-01', name = 'İlk Kurum' WHERE id = ${q(orgA)}`);
  const live = await w.createProject('root', orgA);
  const binned = await w.createProject('root', orgA);
  w.sql(`UPDATE "Project" SET "deletedAt" = now() WHERE id = ${q(binned.id)};
         UPDATE "ProjectChannel" SET "deletedAt" = now() WHERE id IN (SELECT c.id FROM "ProjectChannel" c
           JOIN "ChannelCategory" g ON g.id = c."categoryId" WHERE g."projectId" = ${q(live.id)} LIMIT 1);
         INSERT INTO "ServerBan" ("userId") VALUES (${q(w.users.bob.id)});
         INSERT INTO "Session" (id, "tokenHash", "userId", "expiresAt") VALUES
           (${q(randomUUID())}, 'a', ${q(w.users.alice.id)}, now() + interval '1 hour'),
           (${q(randomUUID())}, 'b', ${q(w.users.alice.id)}, now() - interval '1 hour')`);
  const one = await connect(w.server, w.users.alice);
  const two = await connect(w.server, w.users.alice);
  try {
    const r = await w.call('staff', 'GET', '/server/overview');
    assert.equal(r.status, 200);
    const channels = Number(w.sql(`SELECT count(*) FROM "ProjectChannel"`));
    assert.equal(r.text, JSON.stringify({
      name: 'İlk Kurum', organizationId: orgA, version: '1.0.9', users: 6, banned: 1, projects: 1, deletedProjects: 1,
      sessions: 1, channels, online: 1, registrationPolicy: 'open', projectCreation: 'permission',
    }));
    assert.ok(channels >= 4);
  } finally {
    one.close();
    two.close();
  }
  w.sql(`DELETE FROM "ServerBan"`);
  assert.equal((await w.call('creator', 'GET', '/server/overview')).status, 403);
});

test('PATCH checks the body, then the permission, then each field in turn, keeping the writes before a failure', async () => {
  const before = stored();
  const cases = [
    ['creator', { raw: '[' }, 400, null],
    ['staff', { body: {} }, 403, '{"code":"SERVER_FORBIDDEN","message":"Bu işlem için \\"Sunucu ayarları\\" sunucu yetkisi gerekli.",'
      + '"context":{"safe":true},"permission":"server.settings"}'],
    ['setter', { body: { registrationPolicy: 'Open' } }, 400,
      '{"code":"VALIDATION_FAILED","message":"registrationPolicy: open | invite","field":"registrationPolicy"}'],
    ['setter', { body: { registrationPolicy: null } }, 400,
      '{"code":"VALIDATION_FAILED","message":"registrationPolicy: open | invite","field":"registrationPolicy"}'],
    ['setter', { body: { projectCreation: 'all' } }, 400,
      '{"code":"VALIDATION_FAILED","message":"projectCreation: everyone | permission","field":"projectCreation"}'],
    ['setter', { body: { name: ' a ' } }, 400, '{"code":"NAME_REQUIRED","message":"Sunucu adı 2–60 karakter olmalı.","field":"name"}'],
    ['setter', { body: { name: 'ş'.repeat(61) } }, 400, null],
    ['setter', { body: { name: 42 } }, 400, null],
    ['setter', { body: { name: null } }, 400, null],
  ];
  for (const [caller, init, status, text] of cases) {
    const r = await patch(caller, init.body, 'raw' in init ? { raw: init.raw } : {});
    assert.equal(r.status, status, `${JSON.stringify(init)}: ${r.text}`);
    if (text) assert.equal(r.text, text);
  }
  assert.equal(stored(), before);

  // An empty body and a body that is not an object change nothing and answer the settings.
  w.sql(`UPDATE "InstanceSetting" SET "updatedAt" = '2000-01-01'`);
  for (const body of [{}, [1], 'x']) {
    const r = await patch('setter', body);
    assert.equal(r.status, 200);
    assert.deepEqual(Object.keys(r.json), SETTINGS_KEYS);
  }
  assert.equal(w.sql(`SELECT count(*) FROM "InstanceSetting" WHERE "updatedAt" <> '2000-01-01'`).trim(), '0');

  // A valid field is stored before a later one fails.
  let r = await patch('setter', { registrationPolicy: 'invite', projectCreation: 'nobody' });
  assert.equal(r.json.field, 'projectCreation');
  assert.equal(stored(), 'projectCreation=permission,registrationPolicy=invite');
  r = await patch('setter', { projectCreation: 'everyone', name: 'x' });
  assert.equal(r.json.code, 'NAME_REQUIRED');
  assert.equal(stored(), 'projectCreation=everyone,registrationPolicy=invite');
  r = await patch('setter', { registrationPolicy: 'open', projectCreation: 'permission' });
  assert.deepEqual(r.json, { name: 'İlk Kurum', organizationId: r.json.organizationId, registrationPolicy: 'open', projectCreation: 'permission' });
});

test('a rename of the oldest organization is announced to its room; projectCreation refreshes everyone online', async () => {
  const org = w.sql(`SELECT id FROM "Organization" ORDER BY "createdAt" LIMIT 1`).trim();
  w.joinOrg(org, 'alice');
  const alice = await connect(w.server, w.users.alice);
  const bob = await connect(w.server, w.users.creator);
  try {
    assert.deepEqual(await alice.ack('subscribe', { organizationId: org }), { ok: true });
    // A name error after a valid projectCreation sends no permissions.
    await patch('setter', { projectCreation: 'everyone', name: '' });
    await settle(alice, bob);
    assert.deepEqual(alice.of('server:permissions'), []);

    const sixty = 'ğ'.repeat(60);
    const r = await patch('setter', { name: `  ${sixty}\n` });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.name, sixty);
    const [updated] = await alice.wait('organization:updated');
    assert.equal(JSON.stringify(updated), JSON.stringify({ organization: { id: org, name: sixty, slug: w.sql(`SELECT slug FROM "Organization" WHERE id = ${q(org)}`).trim() } }));
    // The same name again is written and announced again.
    await patch('setter', { name: sixty });
    await alice.wait('organization:updated', 2);

    // The same value as stored still goes out to every connected user, each with their own list.
    await patch('setter', { projectCreation: 'everyone' });
    assert.deepEqual(await alice.wait('server:permissions'), [{ serverPermissions: ['project.create'] }]);
    assert.deepEqual(await bob.wait('server:permissions'), [{ serverPermissions: ['project.create'] }]);
    await patch('setter', { projectCreation: 'permission' });
    assert.deepEqual((await alice.wait('server:permissions', 2))[1], { serverPermissions: [] });
    assert.deepEqual((await bob.wait('server:permissions', 2))[1], { serverPermissions: ['project.create'] });
    await settle(alice, bob);
    assert.equal(alice.of('server:permissions').length, 2);
  } finally {
    alice.close();
    bob.close();
  }
});

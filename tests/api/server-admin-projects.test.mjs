// Server administration of projects: the list, the recycle bin (delete, restore, purge) with its
// states and events, entering a project and handing it to a new primary owner.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startProjectsWorld, q, ISO_MS } from './projects-fixture.mjs';
import { ALL_PERMISSIONS } from './lib/answers.mjs';
import { connect, settle } from './lib/stream.mjs';
import { overtake, AWAITED } from './lib/locks.mjs';

// jsonb order: shorter keys first, then by bytes.
const MEMBER_PROJECT_KEYS = ['id', 'name', 'role', 'slug', 'owner', 'engine', 'iconUrl', 'ownerId', 'purgeAt', 'tagline',
  'category', 'coverUrl', 'createdAt', 'deletedAt', 'updatedAt', 'visibility', 'description', 'primaryOwner',
  'libraryEnabled', 'organizationId', 'defaultChannelId'];
const LIST_KEYS = ['id', 'name', 'slug', 'description', 'iconUrl', 'organizationId', 'visibility', 'createdAt', 'deletedAt',
  'purgeAt', 'owner', 'members', 'member'];
const NOT_FOUND = '{"code":"PROJECT_NOT_FOUND","message":"Proje bulunamadı."}';
const FORBIDDEN = '{"code":"SERVER_FORBIDDEN","message":"Bu işlem için \\"Projeleri yönet\\" sunucu yetkisi gerekli.",'
  + '"context":{"safe":true},"permission":"server.manage_projects"}';

let w;
let org;
const call = (caller, method, path, body, extra) => w.call(caller, method, `/server/projects${path}`, body, extra);
const row = (id) => w.sql(`SELECT COALESCE(to_char("deletedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'), '-') || '|'
  || COALESCE(to_char("purgeAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'), '-') || '|' || "ownerId" FROM "Project" WHERE id = ${q(id)}`).trim();
const role = (project, key) => w.sql(`SELECT role FROM "ProjectMember" WHERE "projectId" = ${q(project)} AND "userId" = ${q(w.users[key].id)}`).trim();
const banFrom = (project, key) => w.sql(`INSERT INTO "ProjectBan" ("projectId", "userId", "bannedById")
  VALUES (${q(project)}, ${q(w.users[key].id)}, ${q(w.users.owner.id)})`);
const banned = (project, key) => w.sql(`SELECT count(*) FROM "ProjectBan" WHERE "projectId" = ${q(project)} AND "userId" = ${q(w.users[key].id)}`).trim() === '1';
const founders = (project) => w.sql(`SELECT string_agg(rm."userId", ',') FROM "RoleMember" rm JOIN "Role" r ON r.id = rm."roleId"
  WHERE r."projectId" = ${q(project)} AND r.founder`).trim();
// A project outside any organization, written straight into the table.
const looseProject = (owner) => {
  const id = randomUUID();
  w.sql(`INSERT INTO "Project" (id, name, slug, "ownerId", "updatedAt") VALUES (${q(id)}, 'Serbest', ${q(id)}, ${q(w.users[owner].id)}, now())`);
  return id;
};

before(async () => {
  w = await startProjectsWorld();
  for (const key of ['owner', 'admin', 'viewer', 'member', 'outsider', 'heir']) w.addUser(key);
  org = w.addOrg('owner');
  w.sql(`INSERT INTO "ServerPermission" ("userId", permission) VALUES (${q(w.users.admin.id)}, 'server.manage_projects'),
         (${q(w.users.admin.id)}, 'server.view_all'), (${q(w.users.viewer.id)}, 'server.view_all')`);
});
after(() => w?.stop());

test('the list: every project of an organization, live ones first, newest first, with owner and membership', async () => {
  const older = await w.createProject('owner', org, { description: 'eski' });
  const newer = await w.createProject('owner', org);
  const binned = await w.createProject('owner', org);
  w.addMember(older.id, 'viewer');
  w.sql(`UPDATE "Project" SET "createdAt" = '2020-01-01' WHERE id = ${q(older.id)};
         UPDATE "Project" SET "createdAt" = '2019-01-01', "deletedAt" = '2026-01-01', "purgeAt" = '2026-01-31' WHERE id = ${q(binned.id)}`);
  const loose = looseProject('owner');

  assert.equal((await call('member', 'GET', '')).status, 403);
  const r = await call('viewer', 'GET', '');
  assert.equal(r.status, 200);
  assert.deepEqual(r.json.map((p) => p.id), [newer.id, older.id, binned.id]);
  assert.ok(!r.json.some((p) => p.id === loose));
  assert.deepEqual(Object.keys(r.json[0]), LIST_KEYS);
  assert.deepEqual(r.json[1], {
    id: older.id, name: older.name, slug: older.slug, description: 'eski', iconUrl: null, organizationId: org,
    visibility: 'PRIVATE', createdAt: '2020-01-01T00:00:00.000Z', deletedAt: null, purgeAt: null,
    owner: { id: w.users.owner.id, username: 'owner', displayName: 'owner görünen' }, members: 2, member: true,
  });
  assert.deepEqual([r.json[2].deletedAt, r.json[2].purgeAt, r.json[2].member], ['2026-01-01T00:00:00.000Z', '2026-01-31T00:00:00.000Z', false]);
  w.sql(`DELETE FROM "Project" WHERE id IN (${[older.id, newer.id, binned.id, loose].map(q).join(',')})`);
});

test('permission before existence on every changing route', async () => {
  const missing = randomUUID();
  for (const [method, path] of [['DELETE', ''], ['POST', '/restore'], ['DELETE', '/purge'], ['POST', '/enter'], ['POST', '/transfer']]) {
    const denied = await call('viewer', method, `/${missing}${path}`, {});
    assert.equal(denied.text, FORBIDDEN, `${method} ${path}`);
    if (path !== '/transfer') assert.equal((await call('admin', method, `/${missing}${path}`)).text, NOT_FOUND, `${method} ${path}`);
  }
});

test('delete, restore and purge move a project through the recycle bin with their events', async () => {
  const p = await w.createProject('owner', org);
  w.addMember(p.id, 'member', { role: 'ADMIN' });
  const ownerClient = await connect(w.server, w.users.owner);
  const memberClient = await connect(w.server, w.users.member);
  try {
    assert.equal((await call('admin', 'POST', `/${p.id}/restore`)).text, '{"code":"PROJECT_NOT_DELETED","message":"Proje silinmemiş."}');
    assert.equal((await call('admin', 'DELETE', `/${p.id}/purge`)).text, '{"code":"PROJECT_NOT_DELETED","message":'
      + '"Önce projeyi silmelisin; yalnızca geri dönüşümdeki projeler kalıcı silinebilir."}');

    const del = await call('admin', 'DELETE', `/${p.id}`);
    assert.equal(del.status, 200);
    assert.deepEqual(Object.keys(del.json), ['projectId', 'deletedAt', 'purgeAt']);
    assert.match(del.json.deletedAt, ISO_MS);
    assert.equal(Date.parse(del.json.purgeAt) - Date.parse(del.json.deletedAt), 2592000000);
    assert.equal(row(p.id), `${del.json.deletedAt}|${del.json.purgeAt}|${w.users.owner.id}`);
    assert.deepEqual(await memberClient.wait('project:deleted'), [{ projectId: p.id }]);
    assert.equal((await call('admin', 'DELETE', `/${p.id}`)).text, '{"code":"PROJECT_DELETED","message":"Proje zaten geri dönüşümde."}');
    assert.equal(row(p.id), `${del.json.deletedAt}|${del.json.purgeAt}|${w.users.owner.id}`);

    const restored = await call('admin', 'POST', `/${p.id}/restore`);
    assert.equal(restored.text, `{"projectId":"${p.id}","restored":true}`);
    assert.equal(row(p.id), `-|-|${w.users.owner.id}`);
    const [{ project: mine }] = await memberClient.wait('project:created');
    const [{ project: theirs }] = await ownerClient.wait('project:created');
    assert.deepEqual(Object.keys(mine), MEMBER_PROJECT_KEYS);
    assert.deepEqual([mine.role, mine.owner, mine.primaryOwner, mine.deletedAt, mine.purgeAt], ['ADMIN', false, false, null, null]);
    assert.deepEqual([theirs.role, theirs.owner, theirs.primaryOwner], ['OWNER', true, true]);
    assert.equal(mine.updatedAt, w.sql(`SELECT to_char("updatedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"') FROM "Project" WHERE id = ${q(p.id)}`).trim());

    // A second deletion starts a new period.
    const again = await call('admin', 'DELETE', `/${p.id}`);
    assert.ok(again.json.deletedAt >= del.json.deletedAt);
    const purged = await call('admin', 'DELETE', `/${p.id}/purge`);
    assert.equal(purged.text, `{"ok":true,"projectId":"${p.id}"}`);
    assert.equal(JSON.stringify((await memberClient.wait('project:purged'))[0]), JSON.stringify({ projectId: p.id, name: p.name, slug: p.slug }));
    await ownerClient.wait('project:purged');
    assert.equal(w.sql(`SELECT count(*) FROM "ProjectMember" WHERE "projectId" = ${q(p.id)}`).trim(), '0');
    assert.equal((await call('admin', 'DELETE', `/${p.id}`)).text, NOT_FOUND);
    await settle(memberClient, ownerClient);
    assert.deepEqual(memberClient.names().filter((n) => n.startsWith('project:')),
      ['project:deleted', 'project:created', 'project:deleted', 'project:purged']);
  } finally {
    ownerClient.close();
    memberClient.close();
  }

  // Outside any organization: deleted without an event, restored and purged by id, never listed.
  const loose = looseProject('owner');
  assert.equal((await call('admin', 'DELETE', `/${loose}`)).status, 200);
  assert.equal((await call('admin', 'POST', `/${loose}/restore`)).status, 200);
  assert.equal((await call('admin', 'DELETE', `/${loose}`)).status, 200);
  assert.equal((await call('admin', 'DELETE', `/${loose}/purge`)).text, `{"ok":true,"projectId":"${loose}"}`);
});

test('entering: lifts the caller\'s ban, joins him, makes him an owner; a binned or loose project is refused untouched', async () => {
  const p = await w.createProject('owner', org);
  banFrom(p.id, 'admin');
  const first = await call('admin', 'POST', `/${p.id}/enter`);
  assert.equal(first.status, 201, first.text);
  assert.deepEqual(Object.keys(first.json), ['project', 'organization', 'organizationId', 'joined']);
  assert.deepEqual(Object.keys(first.json.project), MEMBER_PROJECT_KEYS);
  assert.deepEqual([first.json.project.role, first.json.project.owner, first.json.project.primaryOwner], ['OWNER', true, false]);
  assert.equal(JSON.stringify(first.json.organization), JSON.stringify({ id: org, name: 'Kurum', slug: `k-${org}`, role: 'MEMBER' }));
  assert.deepEqual([first.json.organizationId, first.json.joined], [org, true]);
  assert.equal(banned(p.id, 'admin'), false);
  assert.equal(role(p.id, 'admin'), 'OWNER');
  assert.equal(row(p.id), `-|-|${w.users.owner.id}`);
  assert.equal(role(p.id, 'owner'), 'OWNER');

  w.sql(`UPDATE "ProjectMember" SET role = 'TESTER' WHERE "projectId" = ${q(p.id)} AND "userId" = ${q(w.users.admin.id)}`);
  const second = await call('admin', 'POST', `/${p.id}/enter`);
  assert.deepEqual([second.status, second.json.joined, role(p.id, 'admin')], [201, false, 'OWNER']);

  w.sql(`UPDATE "Project" SET "deletedAt" = now() WHERE id = ${q(p.id)}`);
  banFrom(p.id, 'admin');
  assert.equal((await call('admin', 'POST', `/${p.id}/enter`)).text,
    '{"code":"PROJECT_DELETED","message":"Proje geri dönüşümde; önce geri yükle."}');
  assert.equal(banned(p.id, 'admin'), true);

  const loose = looseProject('owner');
  w.sql(`INSERT INTO "ProjectBan" ("projectId", "userId") VALUES (${q(loose)}, ${q(w.users.admin.id)})`);
  assert.equal((await call('admin', 'POST', `/${loose}/enter`)).text, NOT_FOUND);
  assert.equal(w.sql(`SELECT count(*) FROM "ProjectBan" WHERE "projectId" = ${q(loose)}`).trim(), '1');
  assert.equal(w.sql(`SELECT count(*) FROM "ProjectMember" WHERE "projectId" = ${q(loose)}`).trim(), '0');
});

test('transfer: the checks in order, then the new owner joins, takes the founder role, and both hear of their rights', async () => {
  const p = await w.createProject('owner', org);
  const missing = randomUUID();
  const bad = await call('viewer', 'POST', `/${p.id}/transfer`, undefined, { raw: 'x' });
  assert.equal(bad.status, 400);
  const unknownUser = '{"code":"USER_NOT_FOUND","message":"Kişi bulunamadı."}';
  for (const body of [undefined, {}, { userId: null }, { userId: 5 }, { userId: {} }, { userId: ` ${w.users.heir.id}` }]) {
    assert.equal((await call('admin', 'POST', `/${p.id}/transfer`, body)).text, unknownUser, JSON.stringify(body));
  }
  assert.equal((await call('admin', 'POST', `/${missing}/transfer`, { userId: missing })).text, unknownUser);
  assert.equal((await call('admin', 'POST', `/${missing}/transfer`, { userId: w.users.heir.id })).text, NOT_FOUND);
  banFrom(p.id, 'owner');
  assert.equal((await call('admin', 'POST', `/${p.id}/transfer`, { userId: w.users.owner.id })).text,
    '{"code":"SELF_OWNER","message":"Bu kişi zaten projenin sahibi."}');
  assert.equal(banned(p.id, 'owner'), true);
  w.sql(`DELETE FROM "ProjectBan" WHERE "projectId" = ${q(p.id)}`);

  banFrom(p.id, 'heir');
  const ownerClient = await connect(w.server, w.users.owner);
  const heirClient = await connect(w.server, w.users.heir);
  try {
    const r = await call('admin', 'POST', `/${p.id}/transfer`, { userId: w.users.heir.id });
    assert.equal(r.status, 201, r.text);
    assert.equal(r.text, `{"projectId":"${p.id}","owner":"${w.users.heir.id}"}`);
    assert.equal(banned(p.id, 'heir'), false);
    assert.deepEqual([role(p.id, 'heir'), role(p.id, 'owner')], ['OWNER', 'MEMBER']);
    assert.equal(row(p.id), `-|-|${w.users.heir.id}`);
    assert.equal(founders(p.id), w.users.heir.id);
    assert.equal(w.sql(`SELECT count(*) FROM "OrganizationMember" WHERE "organizationId" = ${q(org)} AND "userId" = ${q(w.users.heir.id)}`).trim(), '1');

    const [heirRights] = await heirClient.wait('permissions:changed');
    assert.deepEqual(heirRights, { organizationId: org, projectId: p.id, permissions: ALL_PERMISSIONS });
    const [ownerRights] = await ownerClient.wait('permissions:changed');
    assert.deepEqual(Object.keys(ownerRights), ['organizationId', 'projectId', 'permissions']);
    assert.ok(!ownerRights.permissions.includes('admin.panel'));
    const names = ownerClient.names();
    assert.ok(names.indexOf('project:member:joined') < names.indexOf('project:members'), names.join(','));
    assert.deepEqual(ownerClient.of('project:members'), [{ projectId: p.id }]);
  } finally {
    ownerClient.close();
    heirClient.close();
  }

  // Without a founder role nothing changes in the role members; a binned project changes hands silently.
  w.sql(`DELETE FROM "Role" WHERE "projectId" = ${q(p.id)} AND founder; UPDATE "Project" SET "deletedAt" = now() WHERE id = ${q(p.id)}`);
  const heirClient2 = await connect(w.server, w.users.heir);
  try {
    const back = await call('admin', 'POST', `/${p.id}/transfer`, { userId: w.users.owner.id });
    assert.equal(back.status, 201);
    assert.equal(row(p.id).split('|')[2], w.users.owner.id);
    assert.deepEqual([role(p.id, 'owner'), role(p.id, 'heir')], ['OWNER', 'MEMBER']);
    await settle(heirClient2);
    // The first client's close may publish the heir's presence after the second connected.
    assert.deepEqual(heirClient2.names().filter((n) => !n.startsWith('presence:')), []);
  } finally {
    heirClient2.close();
  }

  // A project outside any organization is refused before anything is written.
  const loose = looseProject('owner');
  w.sql(`INSERT INTO "ProjectBan" ("projectId", "userId") VALUES (${q(loose)}, ${q(w.users.heir.id)})`);
  assert.equal((await call('admin', 'POST', `/${loose}/transfer`, { userId: w.users.heir.id })).text, NOT_FOUND);
  assert.equal(w.sql(`SELECT count(*) FROM "ProjectBan" WHERE "projectId" = ${q(loose)}`).trim(), '1');
});

// A trigger of the test's database on `table`, created for the body and dropped after it:
// `action` runs for each row of `events` whose project is `project`.
async function withTrigger(table, events, project, action, body) {
  w.sql(`CREATE FUNCTION test_hook() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN ${action}; RETURN NEW; END $$;
         CREATE TRIGGER test_hook BEFORE ${events} ON "${table}" FOR EACH ROW
           WHEN (${table === 'Project' ? 'OLD.id' : 'NEW."projectId"'} = ${q(project)}) EXECUTE FUNCTION test_hook();`);
  try {
    return await body();
  } finally {
    w.sql(`DROP TRIGGER test_hook ON "${table}"; DROP FUNCTION test_hook();`);
  }
}

test('entering and transferring are one transaction each: a member row that cannot be written leaves the ban and the owner', async () => {
  const p = await w.createProject('owner', org);
  banFrom(p.id, 'admin');
  banFrom(p.id, 'heir');
  await withTrigger('ProjectMember', 'INSERT OR UPDATE', p.id, "RAISE EXCEPTION 'injected'", async () => {
    assert.equal((await call('admin', 'POST', `/${p.id}/enter`)).status, 500);
    assert.equal((await call('admin', 'POST', `/${p.id}/transfer`, { userId: w.users.heir.id })).status, 500);
  });
  assert.deepEqual([banned(p.id, 'admin'), banned(p.id, 'heir')], [true, true], 'the bans stay');
  assert.deepEqual([role(p.id, 'admin'), role(p.id, 'heir'), role(p.id, 'owner')], ['', '', 'OWNER']);
  assert.equal(row(p.id), `-|-|${w.users.owner.id}`);
  assert.equal(founders(p.id), w.users.owner.id);
});

test('bin changes at the same moment: the later one answers as it would a moment later, nothing is undone', async () => {
  // The first change's update (the one that moves the project into or out of the bin) is held up
  // until the other one waits for the project's row, which it read before the first commits.
  const held = (p) => ({
    table: 'Project', event: 'UPDATE', release: AWAITED,
    when: `OLD.id = ${q(p.id)} AND (OLD."deletedAt" IS NULL) <> (NEW."deletedAt" IS NULL)`,
  });
  const cases = [
    ['restore against purge', [['POST', 'restore'], ['DELETE', 'purge']], (restore, purge, p) => {
      if (restore.status === 200) {
        assert.equal(purge.json.code, 'PROJECT_NOT_DELETED');
        assert.equal(row(p.id), `-|-|${w.users.owner.id}`);
      } else {
        assert.deepEqual([restore.text, purge.status], [NOT_FOUND, 200]);
        assert.equal(row(p.id), '');
      }
    }],
    ['two deletes', [['DELETE', ''], ['DELETE', '']], (one, two, p) => {
      assert.deepEqual([one.status, two.status].sort(), [200, 409]);
      assert.equal((one.status === 409 ? one : two).json.code, 'PROJECT_DELETED');
      const won = one.status === 200 ? one : two;
      assert.equal(row(p.id), `${won.json.deletedAt}|${won.json.purgeAt}|${w.users.owner.id}`);
    }],
  ];
  for (const [what, requests, check] of cases) {
    const p = await w.createProject('owner', org);
    if (requests[0][1] === 'restore') w.sql(`UPDATE "Project" SET "deletedAt" = now(), "purgeAt" = now() WHERE id = ${q(p.id)}`);
    const [first, second] = requests.map(([method, path]) => () => call('admin', method, path ? `/${p.id}/${path}` : `/${p.id}`));
    const answers = await overtake(w.server, held(p), first, second);
    try {
      check(...answers, p);
    } catch (e) {
      e.message = `${what}: ${e.message}`;
      throw e;
    }
  }
});

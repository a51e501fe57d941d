// Organization-level administration: renaming, signing a member out everywhere, the recycle bin
// of deleted projects with its purge, and the project settings of the panel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { serverPerFile } from './lib/suite.mjs';
import { connect, settle, closeAll } from './lib/stream.mjs';
import { api, keys, sql, denied, validation, PROJECT_NOT_FOUND } from './perm-lib.mjs';
import { cast, q, err, MEMBER_NOT_FOUND } from './admin-members-fixture.mjs';

const server = serverPerFile();

const ORG_NOT_FOUND = err('ORGANIZATION_NOT_FOUND', 'Kuruluş bulunamadı.');
const NAME_REQUIRED = { ...err('NAME_REQUIRED', 'Kuruluş adı boş olamaz.'), field: 'name' };

test('rename: the length rule first, then membership, ownership and a name that is not blank', async () => {
  const w = cast(server);
  const { owner, coOwner, unrelated } = w.u;
  const rename = (user, body) => api(server, 'PATCH', `/organizations/${w.org}/admin`, { user, body });
  const cases = [
    [unrelated, { name: 'x' }, 400, validation('name')],
    [unrelated, { name: 'x'.repeat(61) }, 400, validation('name')],
    [unrelated, { name: 42 }, 400, validation('name')],
    [unrelated, { name: 'Yeni ad' }, 404, ORG_NOT_FOUND],
    // a project owner holding organization.manage is still not the organization's owner
    [coOwner, { name: '   ' }, 403, denied('Projeyi düzenle')],
    [owner, { name: '   ' }, 400, NAME_REQUIRED],
    [owner, {}, 400, NAME_REQUIRED],
    [owner, { name: null }, 400, NAME_REQUIRED],
    [owner, undefined, 400, NAME_REQUIRED],
  ];
  for (const [user, body, status, answer] of cases) {
    const r = await rename(user, body);
    assert.deepEqual([r.status, r.json], [status, answer], JSON.stringify(body));
  }
  assert.equal(sql(server, `SELECT name FROM "Organization" WHERE id = ${q(w.org)}`), 'Org');
});

test('rename: the trimmed name stored, the summary answered bare and sent wrapped to the organization room', async () => {
  const w = cast(server);
  const { owner, member } = w.u;
  const [co, cm] = [await connect(server, owner), await connect(server, member)];
  try {
    assert.deepEqual(await cm.ack('subscribe', { organizationId: w.org }), { ok: true });
    for (const [sent, stored] of [['  ab  ', 'ab'], [' a ', 'a'], ['Yeni Kuruluş', 'Yeni Kuruluş']]) {
      const r = await api(server, 'PATCH', `/organizations/${w.org}/admin`, { user: owner, body: { name: sent } });
      assert.equal(r.status, 200);
      const summary = { id: w.org, name: stored, slug: w.org };
      assert.equal(r.text, JSON.stringify(summary));
      const [event] = (await cm.wait('organization:updated')).slice(-1);
      assert.equal(JSON.stringify(event), JSON.stringify({ organization: summary }));
      cm.clear();
    }
    // the room is the audience: a member who did not subscribe hears nothing
    await settle(co);
    assert.deepEqual(co.of('organization:updated'), []);
  } finally {
    closeAll(co, cm);
  }
});

test('session revoke: the owner only, members of the organization only, the count of closed sessions', async () => {
  const w = cast(server, (b, w) => {
    const sessions = [w.u.member, w.u.member, w.u.related].map((u) =>
      `(${q(randomUUID())}, ${q(randomUUID())}, ${q(u.id)}, now() + interval '1 day')`);
    b.sql(`INSERT INTO "Session" (id, "tokenHash", "userId", "expiresAt") VALUES ${sessions.join(', ')}`);
  });
  const { owner, member, related, unrelated } = w.u;
  const revoke = (user, target) => api(server, 'POST', `/organizations/${w.org}/admin/members/${target.id}/sessions/revoke`, { user });
  const cases = [
    [unrelated, member, 404, ORG_NOT_FOUND],
    [member, member, 403, err('OWNER_ONLY', 'Bir kişinin bütün oturumlarını yalnızca sunucu sahibi kapatabilir.')],
    [owner, related, 404, MEMBER_NOT_FOUND],
  ];
  for (const [user, target, status, answer] of cases) {
    const r = await revoke(user, target);
    assert.deepEqual([r.status, r.json], [status, answer]);
  }
  const sessionsOf = (u) => sql(server, `SELECT count(*) FROM "Session" WHERE "userId" = ${q(u.id)}`);
  assert.deepEqual([sessionsOf(member), sessionsOf(related)], ['2', '1']);
  const first = await revoke(owner, member);
  assert.equal(first.status, 201);
  assert.equal(first.text, JSON.stringify({ userId: member.id, closed: 2 }));
  assert.equal((await revoke(owner, member)).text, JSON.stringify({ userId: member.id, closed: 0 }));
  assert.equal((await revoke(owner, owner)).status, 201);
  assert.equal(sessionsOf(related), '1');
});

test('recycle bin: the organization owner sees every deleted project, others only those they own', async () => {
  let mine, theirs, live;
  const w = cast(server, (b, w) => {
    const { owner, admin, member } = w.u;
    // admin owns `mine`, the organization owner is no member of it; `theirs` belongs to member
    mine = b.project(w.org, admin);
    theirs = b.project(w.org, member);
    live = b.project(w.org, admin);
    b.member(theirs, admin, { role: 'ADMIN' });
    b.sql(`UPDATE "Project" SET "deletedAt" = '2026-03-01 08:00:00.5', "purgeAt" = NULL, "createdAt" = '2026-01-02 03:04:05.006',
                                name = 'Benim', slug = 'benim' WHERE id = ${q(mine.id)};
           UPDATE "Project" SET "deletedAt" = '2026-03-02 08:00:00', "purgeAt" = '2026-04-01 08:00:00' WHERE id = ${q(theirs.id)};
           UPDATE "ChannelCategory" SET "deletedAt" = now() WHERE id = ${q(mine.category)};
           INSERT INTO "ChannelCategory" (id, name, position, "projectId") VALUES (${q(randomUUID())}, 'İKİ', 1, ${q(mine.id)});
           UPDATE "User" SET "displayName" = '' WHERE id = ${q(admin.id)}`);
  });
  const { owner, admin, coOwner } = w.u;
  const trash = async (user) => {
    const r = await api(server, 'GET', `/organizations/${w.org}/admin/projects/trash`, { user });
    assert.equal(r.status, 200, r.text);
    return r.json;
  };
  const all = await trash(owner);
  assert.deepEqual(all.map((p) => p.id), [theirs.id, mine.id]);
  assert.equal(JSON.stringify(all[1]), JSON.stringify({
    id: mine.id, name: 'Benim', slug: 'benim', deletedAt: '2026-03-01T08:00:00.500Z', purgeAt: null,
    createdAt: '2026-01-02T03:04:05.006Z', owner: '—', categories: 2, members: 1,
  }));
  assert.equal(all[0].purgeAt, '2026-04-01T08:00:00.000Z');
  assert.equal(all[0].owner, w.u.member.displayName);
  assert.deepEqual((await trash(admin)).map((p) => p.id), [mine.id]);
  assert.deepEqual(await trash(coOwner), []);
  const stranger = await api(server, 'GET', `/organizations/${w.org}/admin/projects/trash`, { user: w.u.unrelated });
  assert.deepEqual([stranger.status, stranger.json], [404, ORG_NOT_FOUND]);
  assert.ok(!all.some((p) => p.id === live.id));
});

test('purge: only deleted projects of the organization, by their owner or the organization owner; former members told', async () => {
  let doomed, live, foreign;
  const w = cast(server, (b, w) => {
    const { owner, admin, member } = w.u;
    doomed = b.project(w.org, admin);
    b.member(doomed, member);
    live = b.project(w.org, admin);
    foreign = b.project(b.org(w.u.related), w.u.related);
    b.sql(`UPDATE "Project" SET "deletedAt" = now(), name = 'Silinen', slug = 'silinen' WHERE id IN (${q(doomed.id)}, ${q(foreign.id)})`);
  });
  const { owner, admin, member, coOwner, unrelated } = w.u;
  const purge = (user, project) => api(server, 'DELETE', `/organizations/${w.org}/admin/projects/${project.id}/purge`, { user });
  const cases = [
    [unrelated, doomed, 404, ORG_NOT_FOUND],
    [owner, foreign, 404, PROJECT_NOT_FOUND],
    [owner, { id: 'nothing' }, 404, PROJECT_NOT_FOUND],
    [member, doomed, 404, PROJECT_NOT_FOUND],
    [coOwner, doomed, 404, PROJECT_NOT_FOUND],
    [owner, live, 409, err('PROJECT_NOT_DELETED', 'Önce projeyi silmelisin; yalnızca geri dönüşümdeki projeler kalıcı silinebilir.')],
    [admin, live, 409, err('PROJECT_NOT_DELETED', 'Önce projeyi silmelisin; yalnızca geri dönüşümdeki projeler kalıcı silinebilir.')],
  ];
  for (const [user, project, status, answer] of cases) {
    const r = await purge(user, project);
    assert.deepEqual([r.status, r.json], [status, answer], `${user.id} ${project.id}`);
  }
  const clients = [await connect(server, owner), await connect(server, admin), await connect(server, member)];
  const [co, ca, cm] = clients;
  try {
    // the organization owner, who is no member of it, purges it
    const r = await purge(owner, doomed);
    assert.equal(r.text, JSON.stringify({ ok: true, projectId: doomed.id }));
    const told = JSON.stringify({ projectId: doomed.id, name: 'Silinen', slug: 'silinen' });
    for (const c of [ca, cm]) assert.equal(JSON.stringify((await c.wait('project:purged'))[0]), told);
    await settle(co);
    assert.deepEqual(co.of('project:purged'), []);
    assert.equal(sql(server, `SELECT count(*) FROM "Project" WHERE id = ${q(doomed.id)}`), '0');
    assert.equal(sql(server, `SELECT count(*) FROM "ChannelCategory" WHERE "projectId" = ${q(doomed.id)}`), '0');
    assert.deepEqual([(await purge(owner, doomed)).status], [404]);
  } finally {
    closeAll(...clients);
  }
});

test('project settings through the panel: scope first, then the shared update with organization.manage', async () => {
  const w = cast(server);
  const { owner, member } = w.u;
  const ok = await api(server, 'PATCH', `/projects/${w.project.id}/admin`, { user: owner, body: { name: 'Yeni proje' } });
  assert.equal(ok.status, 200, ok.text);
  assert.equal(ok.json.id, w.project.id);
  assert.equal(ok.json.name, 'Yeni proje');
  const viaOrg = await api(server, 'PATCH', `/organizations/${w.org}/projects/${w.project.id}/admin`, { user: owner, body: { name: 'Üçüncü' } });
  assert.equal(viaOrg.json.name, 'Üçüncü');
  const refused = await api(server, 'PATCH', `/projects/${w.project.id}/admin`, { user: member, body: { name: 'Olmaz' } });
  assert.deepEqual([refused.status, refused.json], [403, denied('Projeyi düzenle')]);
  // another organization in the path: the scope's 404, the body never read
  const other = await api(server, 'PATCH', `/organizations/${w.u.member.id}/projects/${w.project.id}/admin`,
    { user: owner, raw: '{"name":', headers: { 'content-type': 'application/json' } });
  assert.deepEqual([other.status, other.json], [404, PROJECT_NOT_FOUND]);
  const anonymous = await api(server, 'PATCH', `/projects/${w.project.id}/admin`, { body: { name: 'Olmaz' } });
  assert.equal(anonymous.status, 401);
  assert.equal(sql(server, `SELECT name FROM "Project" WHERE id = ${q(w.project.id)}`), 'Üçüncü');
});

// Organizations (list, create, join with a project invite code), the invite preview, and joining
// a project through an invite.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startProjectsWorld, coded, VALIDATION, ISO_MS, q } from './projects-fixture.mjs';
import { overtake, AWAITED } from './lib/locks.mjs';

let w;
let org;
let project;
let seq = 0;

const ORG_KEYS = ['id', 'name', 'slug', 'createdAt', 'updatedAt', 'role'];
const PROJECT_KEYS = ['id', 'name', 'slug', 'description', 'engine', 'ownerId', 'defaultChannelId', 'coverUrl', 'iconUrl',
  'libraryEnabled', 'visibility', 'category', 'tagline', 'createdAt', 'updatedAt'];
const NOT_FOUND = coded('INVITE_NOT_FOUND', 'Davet kodu bulunamadı.');
const REVOKED = coded('INVITE_REVOKED', 'Bu davet kodu iptal edilmiş.');
const FULL = coded('INVITE_FULL', 'Bu davetin kullanım sınırı dolmuş.');
const EXPIRED = coded('INVITE_EXPIRED', 'Bu davetin süresi dolmuş.');

// An invite row of `project`: { code, maxUses, useCount, revoked, expiresAt (ISO) }.
function addInvite({ projectId = project.id, code, maxUses = null, useCount = 0, revoked = false, expiresAt = null } = {}) {
  seq += 1;
  code = code ?? `KOVRA-${String(seq).padStart(8, '0')}`;
  w.sql(`INSERT INTO "ProjectInvite" (id, code, "projectId", "createdById", "expiresAt", "maxUses", "useCount", revoked)
    VALUES (${q(randomUUID())}, ${q(code)}, ${q(projectId)}, ${q(w.users.owner.id)},
      ${expiresAt ? `${q(expiresAt)}::timestamptz AT TIME ZONE 'UTC'` : 'NULL'}, ${maxUses ?? 'NULL'}, ${useCount}, ${revoked})`);
  return code;
}
const preview = (code) => w.call(null, 'GET', `/invites/${encodeURIComponent(code)}`);
const join = (user, code) => w.call(user, 'POST', '/organizations/join', { code });

before(async () => {
  w = await startProjectsWorld();
  for (const key of ['owner', 'plain', 'admin']) w.addUser(key);
  org = w.addOrg('owner');
  project = await w.createProject('owner', org, { description: 'Açıklama' });
  w.sql(`UPDATE "User" SET role = 'ADMIN' WHERE id = ${q(w.users.admin.id)}`);
});
after(() => w?.stop());

test('listing the caller\'s organizations in the order he joined them', async () => {
  w.addUser('lister');
  assert.equal((await w.call('lister', 'GET', '/organizations')).text, '[]');
  const ids = [w.addOrg('owner', { slug: 'uc' }), w.addOrg('owner', { slug: 'bir' }), w.addOrg('owner', { slug: 'iki' })];
  w.joinOrg(ids[1], 'lister', 'ADMIN');
  w.sql(`UPDATE "OrganizationMember" SET "joinedAt" = '2026-01-01' WHERE "organizationId" = ${q(ids[1])}`);
  w.joinOrg(ids[0], 'lister', 'OWNER');
  w.joinOrg(ids[2], 'lister');
  const r = await w.call('lister', 'GET', '/organizations');
  assert.equal(r.status, 200);
  assert.deepEqual(r.json.map((o) => [o.slug, o.role]), [['bir', 'ADMIN'], ['uc', 'OWNER'], ['iki', 'MEMBER']]);
  assert.deepEqual(Object.keys(r.json[0]), ['id', 'name', 'slug', 'role']);
  assert.equal((await w.call(null, 'GET', '/organizations')).status, 401);
  const put = await w.call('lister', 'PUT', '/organizations');
  assert.equal(put.status, 405);
  assert.equal(put.headers.get('allow'), 'GET,HEAD,POST');
});

test('creating an organization: server administrators only, fields, slug', async () => {
  const forbidden = await w.call('plain', 'POST', '/organizations', { name: 'x' });
  assert.equal(forbidden.status, 403);
  assert.equal(forbidden.text, '{"code":"SERVER_FORBIDDEN","message":"Bu işlem için \\"Sunucu yöneticisi\\" sunucu yetkisi gerekli.",'
    + '"context":{"safe":true},"permission":"server.admin"}');

  const cases = [
    [{}, 'name'], [{ name: 'A', slug: 'ok' }, 'name'], [{ name: 'a'.repeat(61), slug: 'ok' }, 'name'],
    [{ name: 'A\uFE0F', slug: 'ok' }, 'name'], [{ name: 5, slug: 'x' }, 'name'], [{ name: 'Ad', slug: 'Acme' }, 'slug'],
    [{ name: 'Ad', slug: 'ac me' }, 'slug'], [{ name: 'Ad', slug: 'ş-1' }, 'slug'], [{ name: 'Ad', slug: 'a' }, 'slug'],
    [{ name: 'Ad', slug: 'a'.repeat(41) }, 'slug'], [{ name: 'Ad' }, 'slug'],
  ];
  for (const [body, field] of cases) {
    const r = await w.call('admin', 'POST', '/organizations', body);
    assert.equal(r.status, 400, JSON.stringify(body));
    assert.deepEqual(r.json, VALIDATION(field));
  }

  const ok = await w.call('admin', 'POST', '/organizations', { name: '  Acme  ', slug: 'acme-2' });
  assert.equal(ok.status, 201, ok.text);
  assert.deepEqual(Object.keys(ok.json), ORG_KEYS);
  assert.equal(ok.json.name, 'Acme');
  assert.equal(ok.json.role, 'OWNER');
  assert.match(ok.json.createdAt, ISO_MS);
  assert.equal(ok.json.createdAt, ok.json.updatedAt);
  assert.equal(w.sql(`SELECT role FROM "OrganizationMember" WHERE "organizationId" = ${q(ok.json.id)}`).trim(), 'OWNER');
  const emoji = await w.call('admin', 'POST', '/organizations', { name: '\u2764\uFE0F!', slug: 'kalp' });
  assert.equal(emoji.status, 201, 'a heart with its selector counts one, with "!" two');

  const taken = await w.call('admin', 'POST', '/organizations', { name: 'Başka', slug: 'acme-2' });
  assert.equal(taken.status, 409);
  assert.deepEqual(taken.json, coded('SLUG_TAKEN', 'Bu kuruluş adresi zaten kullanılıyor.', 'slug'));
  assert.equal(w.sql(`SELECT count(*) FROM "Organization" WHERE slug = 'acme-2'`).trim(), '1');
  // Two creations of one address at once (the owner row of the first held up until the second,
  // which checked the address before the first commits, waits for the first's organization row):
  // the second answers as it would a moment later.
  const racing = await overtake(w.server, { table: 'OrganizationMember', event: 'INSERT', when: `NEW.role = 'OWNER'`, release: AWAITED },
    ...['Bir', 'İki'].map((name) => () => w.call('admin', 'POST', '/organizations', { name, slug: 'yaris' })));
  assert.deepEqual(racing.map((r) => r.status).sort(), [201, 409]);
  assert.deepEqual(racing.find((r) => r.status === 409).json, taken.json);
  assert.equal(w.sql(`SELECT count(*) FROM "Organization" WHERE slug = 'yaris'`).trim(), '1');
  // An organization owner is a server owner and may create more.
  assert.equal((await w.call('owner', 'POST', '/organizations', { name: 'Sahip', slug: 'sahip' })).status, 201);
  assert.equal((await w.call(null, 'POST', '/organizations', undefined, { raw: '{' })).status, 401);
});

test('the invite preview: no sign-in, a normalised code, the verdict inside the answer', async () => {
  const code = addInvite({ code: 'KOVRA-1A2B3C4D' });
  w.addUser('m1');
  w.addMember(project.id, 'm1');
  for (const typed of [code, ' kovra-1a2b 3c4d ', '\tKOVRA-1a2b\u00a03c4d\n']) {
    const r = await preview(typed);
    assert.equal(r.status, 200, JSON.stringify(typed));
    assert.deepEqual(Object.keys(r.json), ['code', 'project', 'expiresAt', 'maxUses', 'useCount', 'valid', 'reason']);
    assert.deepEqual(r.json, {
      code,
      project: { id: project.id, name: project.name, description: 'Açıklama', iconUrl: null, coverUrl: null, memberCount: 2 },
      expiresAt: null, maxUses: null, useCount: 0, valid: true, reason: null,
    });
  }
  assert.deepEqual(Object.keys((await preview(code)).json.project),
    ['id', 'name', 'description', 'iconUrl', 'coverUrl', 'memberCount']);
  const withToken = await w.call('plain', 'GET', `/invites/${code}`);
  assert.deepEqual(withToken.json, (await preview(code)).json);

  for (const typed of ['KOVRA\u20131A2B3C4D', 'KOVRA-1A2B3C4D.', 'nothing']) {
    const r = await preview(typed);
    assert.equal(r.status, 404, typed);
    assert.deepEqual(r.json, NOT_FOUND);
  }

  const future = new Date(Date.now() + 3600000).toISOString();
  const cases = [
    [{ revoked: true, expiresAt: '2020-01-01T00:00:00.000Z', maxUses: 1, useCount: 1 }, 'INVITE_REVOKED', REVOKED],
    [{ expiresAt: '2020-01-01T00:00:00.000Z' }, 'INVITE_EXPIRED', EXPIRED],
    [{ maxUses: 3, useCount: 3 }, 'INVITE_FULL', FULL],
    [{ maxUses: 0 }, 'INVITE_FULL', FULL],
    [{ maxUses: 3, useCount: 2, expiresAt: future }, null, null],
  ];
  for (const [row, reason, error] of cases) {
    const c = addInvite(row);
    const r = await preview(c);
    assert.equal(r.status, 200);
    assert.equal(r.json.valid, reason === null, JSON.stringify(row));
    assert.equal(r.json.reason, reason);
    assert.equal(r.json.maxUses, row.maxUses ?? null);
    assert.equal(r.json.expiresAt, row.expiresAt ?? null);
    // The joining side answers the same verdict as an error.
    w.addUser(`j${seq}`);
    const j = await join(`j${seq}`, c);
    if (error) {
      assert.equal(j.status, 400, c);
      assert.deepEqual(j.json, error);
    } else {
      assert.equal(j.status, 201, j.text);
    }
  }
});

test('codes that open nothing: former team codes, deleted projects, unknown codes', async () => {
  w.sql(`INSERT INTO "OrganizationInvite" (id, code, "organizationId", "createdById")
    VALUES ('oi-1', 'KOVRA-0E0E0E0E', ${q(org)}, ${q(w.users.owner.id)})`);
  assert.deepEqual((await preview('kovra-0e0e0e0e')).json, NOT_FOUND);
  const former = await join('plain', 'kovra-0e0e0e0e');
  assert.equal(former.status, 400);
  assert.deepEqual(former.json,
    coded('INVITE_REVOKED', 'Eski ekip davet kodları artık geçerli değil; projenin davet kodunu iste.'));

  const gone = await w.createProject('owner', org);
  const code = addInvite({ projectId: gone.id });
  w.sql(`UPDATE "Project" SET "deletedAt" = now() WHERE id = ${q(gone.id)}`);
  assert.deepEqual((await preview(code)).json, NOT_FOUND);
  assert.deepEqual((await join('plain', code)).json, NOT_FOUND);
  assert.deepEqual((await join('plain', 'KOVRA-FFFFFFFF')).json, NOT_FOUND);

  for (const code of ['abc', 'a'.repeat(21), 12345678, null]) {
    const r = await join('plain', code);
    assert.equal(r.status, 400, String(code));
    assert.deepEqual(r.json, VALIDATION('code'));
  }
  assert.equal((await join(null, 'abc')).status, 401);
});

test('joining with a code: memberships, the use count, the answer, a second join', async () => {
  w.addUser('joiner');
  const code = addInvite({ maxUses: 5 });
  const r = await join('joiner', ` ${code.toLowerCase()} `);
  assert.equal(r.status, 201, r.text);
  assert.deepEqual(Object.keys(r.json), [...ORG_KEYS, 'projectId', 'project', 'joined']);
  assert.equal(r.json.id, org);
  assert.equal(r.json.role, 'MEMBER');
  assert.equal(r.json.projectId, project.id);
  assert.deepEqual(Object.keys(r.json.project), PROJECT_KEYS);
  assert.equal(r.json.joined, true);
  const row = w.sql(`SELECT role || ' ' || ("inviteId" IS NOT NULL)::text FROM "ProjectMember"
    WHERE "projectId" = ${q(project.id)} AND "userId" = ${q(w.users.joiner.id)}`).trim();
  assert.equal(row, 'MEMBER true');
  const uses = () => w.sql(`SELECT "useCount" FROM "ProjectInvite" WHERE code = ${q(code)}`).trim();
  assert.equal(uses(), '1');
  const listed = await w.call('joiner', 'GET', `/organizations/${org}/projects`);
  assert.ok(listed.json.some((p) => p.id === project.id));

  const again = await join('joiner', code);
  assert.equal(again.status, 201);
  assert.equal(again.json.joined, false);
  assert.equal(uses(), '1', 'a member joining again uses nothing');

  // An organization ADMIN keeps his role; a banned user is refused before anything else.
  w.addUser('orgadmin');
  w.joinOrg(org, 'orgadmin', 'ADMIN');
  assert.equal((await join('orgadmin', code)).json.role, 'ADMIN');
  w.addUser('banned');
  w.sql(`INSERT INTO "ProjectBan" ("projectId", "userId") VALUES (${q(project.id)}, ${q(w.users.banned.id)})`);
  const banned = await join('banned', code);
  assert.equal(banned.status, 403);
  assert.equal(banned.text, '{"code":"PROJECT_BANNED","message":"Bu projeden yasaklandın.","context":{"safe":true}}');
  assert.equal(w.sql(`SELECT count(*) FROM "OrganizationMember" WHERE "userId" = ${q(w.users.banned.id)}`).trim(), '0');
});

test('the last use of an invite goes to one of two racing joins', async () => {
  const code = addInvite({ maxUses: 1 });
  w.addUser('racer1');
  w.addUser('racer2');
  const results = await Promise.all([join('racer1', code), join('racer2', code)]);
  const statuses = results.map((r) => r.status).sort();
  assert.deepEqual(statuses, [201, 400]);
  const loser = results.find((r) => r.status === 400);
  assert.deepEqual(loser.json, FULL);
  const loserId = results[0].status === 400 ? w.users.racer1.id : w.users.racer2.id;
  assert.equal(w.sql(`SELECT count(*) FROM "OrganizationMember" WHERE "userId" = ${q(loserId)}`).trim(), '0');
  assert.equal(w.sql(`SELECT count(*) FROM "ProjectMember" WHERE "userId" = ${q(loserId)}`).trim(), '0');
  assert.equal(w.sql(`SELECT "useCount" FROM "ProjectInvite" WHERE code = ${q(code)}`).trim(), '1');
});

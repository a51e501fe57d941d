// Invites from the administration panel: creation with its field rules, the list, revocation and
// rotation with its event.
import { randomUUID } from 'node:crypto';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import { connect, settle } from './lib/stream.mjs';
import { ISO_MS } from './lib/answers.mjs';
import {
  api, seedTeam, seedUser, addMember, prefixes, keys, sql, denied, validation, seedInvite, inviteStates,
  PROJECT_NOT_FOUND,
} from './admin-views-fixture.mjs';

const server = serverPerFile();

const INVITE_KEYS = ['id', 'code', 'projectId', 'maxUses', 'useCount', 'expiresAt', 'createdAt', 'revoked', 'revokedAt', 'createdBy'];
const INVITES_DENIED = denied('Davet kodu yönet');
const INVITE_NOT_FOUND = { code: 'INVITE_NOT_FOUND', message: 'Davet bulunamadı.' };
const DAY = 86400000;

function world() {
  const team = seedTeam(server);
  const admin = seedUser(server);
  addMember(server, team.project, admin, { allow: ['member.invite'] });
  return { ...team, admin, p: prefixes(team.project) };
}

const count = (project) => Number(sql(server, `SELECT count(*) FROM "ProjectInvite" WHERE "projectId" = '${project.id}'`));

test('creation: the field rules, checked before the permission, and the answer', async () => {
  const w = world();
  const path = `${w.p.org}/admin/invites`;
  const bad = [
    ['{"maxUses":0}', 'maxUses'], ['{"maxUses":1001}', 'maxUses'], ['{"maxUses":2.5}', 'maxUses'],
    ['{"maxUses":"10"}', 'maxUses'], ['{"maxUses":true}', 'maxUses'], ['{"maxUses":[]}', 'maxUses'],
    ['{"expiresInDays":0}', 'expiresInDays'], ['{"expiresInDays":366}', 'expiresInDays'],
    ['{"expiresInDays":1.5}', 'expiresInDays'], ['{"expiresInDays":"7"}', 'expiresInDays'],
    ['{"expiresInDays":0,"maxUses":0}', 'maxUses'],
  ];
  for (const [raw, field] of bad) {
    for (const user of [w.admin, w.member]) {
      const r = await api(server, 'POST', path, { user, raw, headers: { 'content-type': 'application/json' } });
      assert.deepEqual([r.status, r.json], [400, validation(field)], `${raw} by ${user.username}`);
    }
  }
  const good = [
    ['', null, null], ['{}', null, null], ['[]', null, null], ['{"maxUses":null,"expiresInDays":null}', null, null],
    ['{"maxUses":1}', 1, null], ['{"maxUses":1000}', 1000, null], ['{"maxUses":1000.0}', 1000, null],
    ['{"maxUses":1e2}', 100, null], ['{"expiresInDays":3.0}', null, 3], ['{"maxUses":null,"expiresInDays":7}', null, 7],
    ['{"maxUses":5,"expiresInDays":365,"other":1}', 5, 365],
  ];
  for (const [raw, maxUses, days] of good) {
    const before = Date.now();
    const r = await api(server, 'POST', path, { user: w.admin, raw, headers: { 'content-type': 'application/json' } });
    const after = Date.now();
    assert.equal(r.status, 201, raw);
    assert.deepEqual(keys(r.json), INVITE_KEYS);
    assert.match(r.json.code, /^KOVRA-[0-9A-F]{8}$/);
    assert.match(r.json.createdAt, ISO_MS);
    assert.deepEqual({ ...r.json, id: 0, code: 0, createdAt: 0, expiresAt: r.json.expiresAt && 0 }, {
      id: 0, code: 0, projectId: w.project.id, maxUses, useCount: 0, expiresAt: days === null ? null : 0, createdAt: 0,
      revoked: false, revokedAt: null, createdBy: { id: w.admin.id, displayName: w.admin.displayName },
    }, raw);
    if (days !== null) {
      const at = Date.parse(r.json.expiresAt) - days * DAY;
      assert.ok(at >= Math.floor(before) && at <= after, `${raw}: ${r.json.expiresAt}`);
    }
  }
  const notJson = await api(server, 'POST', path, { user: w.member, raw: '{"maxUses":', headers: { 'content-type': 'application/json' } });
  assert.deepEqual([notJson.status, notJson.json.statusCode, notJson.json.error], [400, 400, 'Bad Request']);

  const rows = count(w.project);
  const refused = await api(server, 'POST', path, { user: w.member, body: { maxUses: 3 } });
  assert.deepEqual([refused.status, refused.text], [403, JSON.stringify(INVITES_DENIED)]);
  const outsider = await api(server, 'POST', `${w.p.project}/admin/invites`, { user: seedUser(server), body: {} });
  assert.deepEqual([outsider.status, outsider.json], [404, PROJECT_NOT_FOUND]);
  assert.equal(count(w.project), rows);
});

test('list: newest first, revoked ones only when asked for exactly', async () => {
  const w = world();
  const old = seedInvite(server, w.project, w.owner, { createdAt: '2026-01-01', maxUses: 1, useCount: 1 });
  const revoked = seedInvite(server, w.project, w.owner, { createdAt: '2026-01-02', revoked: true,
    revokedAt: '2026-01-03 04:05:06.007' });
  const expired = seedInvite(server, w.project, w.owner, { createdAt: '2026-01-03', expiresAt: '2026-01-04' });
  seedInvite(server, seedTeam(server).project, w.owner);
  const path = `${w.p.project}/admin/invites`;
  const listed = async (query) => {
    const r = await api(server, 'GET', path + query, { user: w.admin });
    assert.equal(r.status, 200, query);
    return r.json.map((i) => i.id);
  };
  for (const query of ['', '?includeRevoked=True', '?includeRevoked=yes', '?includeRevoked=', '?includeRevoked=1&includeRevoked=0']) {
    assert.deepEqual(await listed(query), [expired.id, old.id], query);
  }
  for (const query of ['?includeRevoked=1', '?includeRevoked=true', '?includeRevoked=0&includeRevoked=true']) {
    assert.deepEqual(await listed(query), [expired.id, revoked.id, old.id], query);
  }
  const all = (await api(server, 'GET', `${path}?includeRevoked=1`, { user: w.admin })).json;
  assert.deepEqual(all[1], {
    id: revoked.id, code: revoked.code, projectId: w.project.id, maxUses: null, useCount: 0, expiresAt: null,
    createdAt: '2026-01-02T00:00:00.000Z', revoked: true, revokedAt: '2026-01-03T04:05:06.007Z',
    createdBy: { id: w.owner.id, displayName: w.owner.displayName },
  });
  assert.deepEqual([all[0].expiresAt, all[2].maxUses, all[2].useCount], ['2026-01-04T00:00:00.000Z', 1, 1]);

  const refused = await api(server, 'GET', path, { user: w.member });
  assert.deepEqual([refused.status, refused.text], [403, JSON.stringify(INVITES_DENIED)]);
  const unreadable = await api(server, 'GET', `${path}?includeRevoked=%FF`, { user: w.member });
  assert.equal(unreadable.status, 400);
});

test('revocation keeps the first time and stays inside the project', async () => {
  const w = world();
  const invite = seedInvite(server, w.project, w.owner);
  const path = `${w.p.orgProject}/admin/invites/${invite.id}`;
  const first = await api(server, 'DELETE', path, { user: w.admin });
  assert.deepEqual([first.status, first.text], [200, JSON.stringify({ id: invite.id, revoked: true })]);
  const at = inviteStates(server, w.project)[invite.id];
  assert.equal(at.revoked, true);
  await new Promise((r) => setTimeout(r, 10));
  const again = await api(server, 'DELETE', path, { user: w.admin });
  assert.deepEqual([again.status, again.json], [200, { id: invite.id, revoked: true }]);
  assert.deepEqual(inviteStates(server, w.project)[invite.id], at);

  // an invite of another project of the same organization
  const sibling = { ...w.project, id: randomUUID() };
  sql(server, `INSERT INTO "Project" (id, name, slug, "ownerId", "organizationId", "updatedAt")
               VALUES ('${sibling.id}', 'S', '${sibling.id}', '${w.owner.id}', '${w.project.org}', now())`);
  const foreign = seedInvite(server, sibling, w.owner);
  for (const id of [foreign.id, 'no-such-invite']) {
    const r = await api(server, 'DELETE', `${w.p.project}/admin/invites/${id}`, { user: w.admin });
    assert.deepEqual([r.status, r.json], [404, INVITE_NOT_FOUND], id);
  }
  assert.equal(inviteStates(server, sibling)[foreign.id].revoked, false);
  const refused = await api(server, 'DELETE', `${w.p.project}/admin/invites/${foreign.id}`, { user: w.member });
  assert.deepEqual([refused.status, refused.text], [403, JSON.stringify(INVITES_DENIED)]);
});

test('rotation revokes the open-ended invites, issues one and tells the online members', async () => {
  const w = world();
  const open = seedInvite(server, w.project, w.owner);
  const used = seedInvite(server, w.project, w.owner, { useCount: 4 });
  const limited = seedInvite(server, w.project, w.owner, { maxUses: 5 });
  const expiring = seedInvite(server, w.project, w.owner, { expiresAt: '2030-01-01' });
  const gone = seedInvite(server, w.project, w.owner, { revoked: true, revokedAt: '2026-01-01 00:00:00' });
  const outsider = seedUser(server);
  const [watcher, stranger] = [await connect(server, w.member), await connect(server, outsider)];
  try {
    const refused = await api(server, 'POST', `${w.p.project}/admin/invites/rotate`, { user: w.member });
    assert.deepEqual([refused.status, refused.text], [403, JSON.stringify(INVITES_DENIED)]);
    await settle(watcher);
    assert.deepEqual(watcher.of('project:invite'), []);
    assert.equal(Object.values(inviteStates(server, w.project)).filter((s) => s.revoked).length, 1);

    const r = await api(server, 'POST', `${w.p.org}/admin/invites/rotate`, { user: w.admin });
    assert.equal(r.status, 201);
    assert.deepEqual(keys(r.json), INVITE_KEYS);
    assert.deepEqual({ ...r.json, id: 0, code: 0, createdAt: 0 }, {
      id: 0, code: 0, projectId: w.project.id, maxUses: null, useCount: 0, expiresAt: null, createdAt: 0,
      revoked: false, revokedAt: null, createdBy: { id: w.admin.id, displayName: w.admin.displayName },
    });
    const [payload] = await watcher.wait('project:invite');
    assert.equal(JSON.stringify(payload), JSON.stringify({ organizationId: w.project.org, projectId: w.project.id }));
    await settle(stranger);
    assert.deepEqual(stranger.of('project:invite'), []);

    const states = inviteStates(server, w.project);
    assert.equal(states[open.id].revokedAt, states[used.id].revokedAt);
    assert.deepEqual([states[open.id].revoked, states[used.id].revoked, states[limited.id].revoked,
      states[expiring.id].revoked, states[r.json.id].revoked], [true, true, false, false, false]);
    assert.deepEqual(states[gone.id], { revoked: true, revokedAt: '2026-01-01 00:00:00.000' });

    // nothing open-ended is left: the next rotation revokes only the last one and still issues one
    const next = await api(server, 'POST', `${w.p.project}/admin/invites/rotate`, { user: w.owner });
    assert.equal(next.status, 201);
    const after = inviteStates(server, w.project);
    assert.deepEqual([after[r.json.id].revoked, after[next.json.id].revoked, after[open.id]], [true, false, states[open.id]]);
    assert.equal(next.json.createdBy.id, w.owner.id);
  } finally {
    watcher.close();
    stranger.close();
  }
});

// Banning users from a project, the ban list and lifting a ban.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { serverPerFile } from './lib/suite.mjs';
import { api, keys, sql, denied, validation } from './perm-lib.mjs';
import { ISO_MS } from './lib/answers.mjs';
import { cast, memberIds, q, err, KICK_LABEL } from './admin-members-fixture.mjs';

const server = serverPerFile();

const BAN_NOT_FOUND = err('BAN_NOT_FOUND', 'Yasak bulunamadı.');
const ban = (w, caller, target, body, prefix = `/projects/${w.project.id}`) =>
  api(server, 'PUT', `${prefix}/admin/bans/${target.id}`, { user: caller, body });
const banRow = (w, target) =>
  sql(server, `SELECT reason, "bannedById", "createdAt" FROM "ProjectBan" WHERE "projectId" = ${q(w.project.id)} AND "userId" = ${q(target.id)}`);

test('ban reason: at most 240 characters as sent, trimmed, blank stored as null; a bad one is 400 before the permission', async () => {
  const w = cast(server);
  const { admin, member, admin2, coOwner2 } = w.u;
  const heart = '\u2764\uFE0F';
  for (const reason of ['x'.repeat(241), 5, { text: 'x' }, true, [], heart.repeat(240) + 'x']) {
    const r = await ban(w, member, admin, { reason });
    assert.deepEqual([r.status, r.json], [400, validation('reason')], JSON.stringify(reason).slice(0, 40));
  }
  assert.equal(sql(server, `SELECT count(*) FROM "ProjectBan" WHERE "projectId" = ${q(w.project.id)}`), '0');
  const refused = await ban(w, member, admin, { reason: 'ok' });
  assert.deepEqual([refused.status, refused.json], [403, denied(KICK_LABEL)]);

  const cases = [
    [member, { reason: '  ' + 'y'.repeat(236) + '  ' }, 'y'.repeat(236)],
    [admin2, { reason: ' \u00a0\n ' }, ''],
    [coOwner2, { reason: heart.repeat(240), other: 1 }, heart.repeat(240)],
  ];
  for (const [target, body, stored] of cases) {
    const r = await ban(w, w.u.owner, target, body);
    assert.equal(r.status, 200, r.text);
    assert.equal(banRow(w, target).split('|')[0], stored);
  }
  assert.equal(sql(server, `SELECT count(*) FROM "ProjectBan" WHERE reason IS NULL AND "userId" = ${q(admin2.id)}`), '1');
});

test('ban again: one row with the new reason and banner, the first time kept; non-members who wrote here can be banned', async () => {
  const w = cast(server, (b, w) => {
    // `unrelated` wrote once in a channel that has since been deleted
    b.sql(`INSERT INTO "ChannelMessage" (id, content, "channelId", "authorId", "createdAt")
             VALUES (${q(randomUUID())}, 'merhaba', ${q(w.project.channels[1])}, ${q(w.u.unrelated.id)}, now());
           UPDATE "ProjectChannel" SET "deletedAt" = now() WHERE id = ${q(w.project.channels[1])}`);
  });
  const { owner, admin, unrelated } = w.u;
  assert.equal((await ban(w, admin, unrelated, { reason: 'ilk' })).status, 200);
  const [, firstBy, firstAt] = banRow(w, unrelated).split('|');
  assert.equal(firstBy, admin.id);
  await new Promise((r) => setTimeout(r, 5));
  const again = await ban(w, owner, unrelated, { reason: 'ikinci' });
  assert.equal(again.text, JSON.stringify({ userId: unrelated.id, projectId: w.project.id, banned: true }));
  assert.equal(banRow(w, unrelated), `ikinci|${owner.id}|${firstAt}`);
  assert.ok(!memberIds(server, w.project).includes(unrelated.id));
});

test('ban list: newest first, exact keys, null reason and a deleted banner; lifting answers once and gives nothing back', async () => {
  const w = cast(server, (b, w) => {
    const { unrelated, member, coOwner2 } = w.u;
    b.sql(`INSERT INTO "ProjectBan" ("projectId", "userId", "bannedById", reason, "createdAt") VALUES
             (${q(w.project.id)}, ${q(unrelated.id)}, ${q(coOwner2.id)}, 'eski', '2026-01-01 10:00:00.125'),
             (${q(w.project.id)}, ${q(member.id)}, ${q(w.u.owner.id)}, NULL, '2026-02-01 10:00:00')`);
  });
  const { owner, admin, member, unrelated, coOwner2 } = w.u;
  const list = async () => {
    const r = await api(server, 'GET', `/projects/${w.project.id}/admin/bans`, { user: admin });
    assert.equal(r.status, 200);
    return r.json;
  };
  sql(server, `DELETE FROM "User" WHERE id = ${q(coOwner2.id)}`);
  const bans = await list();
  assert.deepEqual(bans.map((b) => b.userId), [member.id, unrelated.id]);
  assert.deepEqual(keys(bans[0]), ['userId', 'reason', 'createdAt', 'user', 'bannedBy']);
  assert.deepEqual(bans[0].user, { id: member.id, username: member.username, displayName: member.displayName, avatarUrl: null });
  assert.deepEqual(keys(bans[0].user), ['id', 'username', 'displayName', 'avatarUrl']);
  assert.deepEqual(bans[0].bannedBy, { id: owner.id, displayName: owner.displayName });
  assert.equal(bans[0].reason, null);
  assert.equal(bans[1].createdAt, '2026-01-01T10:00:00.125Z');
  assert.match(bans[0].createdAt, ISO_MS);
  assert.deepEqual([bans[1].reason, bans[1].bannedBy], ['eski', null]);

  // member is still a member: lifting leaves his row as it is
  const lift = (target, user = admin) => api(server, 'DELETE', `/projects/${w.project.id}/admin/bans/${target.id}`, { user });
  const lifted = await lift(member);
  assert.equal(lifted.text, JSON.stringify({ userId: member.id, projectId: w.project.id, banned: false }));
  assert.ok(memberIds(server, w.project).includes(member.id));
  const twice = await lift(member);
  assert.deepEqual([twice.status, twice.json], [404, BAN_NOT_FOUND]);
  assert.deepEqual([(await lift(unrelated, member)).status], [403]);
  await lift(unrelated);
  assert.deepEqual(await list(), []);
});

test('ban list and lifting under the organization prefix use the oldest project that grants member.kick', async () => {
  let older;
  const w = cast(server, (b, w) => {
    older = b.project(w.org, w.u.owner, { createdAt: '2020-01-01' });
    b.member(older, w.u.admin);
    b.sql(`INSERT INTO "ProjectBan" ("projectId", "userId", "createdAt") VALUES
             (${q(w.project.id)}, ${q(w.u.unrelated.id)}, now()), (${q(older.id)}, ${q(w.u.related.id)}, now())`);
  });
  const { admin, member, unrelated } = w.u;
  const org = `/organizations/${w.org}/admin/bans`;
  const listed = await api(server, 'GET', org, { user: admin });
  assert.deepEqual(listed.json.map((b) => b.userId), [unrelated.id]);
  const refused = await api(server, 'GET', org, { user: member });
  assert.deepEqual([refused.status, refused.json], [403, denied(KICK_LABEL)]);
  const lifted = await api(server, 'DELETE', `${org}/${unrelated.id}`, { user: admin });
  assert.equal(lifted.text, JSON.stringify({ userId: unrelated.id, projectId: w.project.id, banned: false }));
});

test('a ban is one transaction with the end of the membership: a member row that cannot be deleted leaves no ban', async () => {
  const w = cast(server);
  const { owner, member } = w.u;
  sql(server, `CREATE FUNCTION test_hook() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'injected'; END $$;
               CREATE TRIGGER test_hook BEFORE DELETE ON "ProjectMember" FOR EACH ROW
                 WHEN (OLD."projectId" = ${q(w.project.id)}) EXECUTE FUNCTION test_hook();`);
  try {
    assert.equal((await ban(w, owner, member, { reason: 'yarım' })).status, 500);
  } finally {
    sql(server, 'DROP TRIGGER test_hook ON "ProjectMember"; DROP FUNCTION test_hook();');
  }
  assert.equal(banRow(w, member), '', 'no ban');
  assert.ok(memberIds(server, w.project).includes(member.id), 'still a member');
});

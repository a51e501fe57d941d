// The administration overview: its figures on data made for them, and the uploads measure of a
// server whose upload folder setting is empty (the folder under its working folder).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { serverPerFile } from './lib/suite.mjs';
import { ISO_MS } from './lib/answers.mjs';
import { q } from './lib/sql.mjs';
import {
  api, seedTeam, seedUser, addMember, keys, sql, denied, seedRole, seedChannel, seedMessages, seedInvite,
} from './admin-views-fixture.mjs';

const workdir = mkdtempSync(join(tmpdir(), 'kovra-overview-'));
const server = serverPerFile({ cwd: workdir, env: { KOVRA_UPLOAD_DIR: '', KOVRA_SERVER_VERSION: '' } });
after(() => rmSync(workdir, { recursive: true, force: true }));

const PROJECT_KEYS = ['id', 'name', 'slug', 'description', 'engine', 'ownerId', 'defaultChannelId', 'coverUrl', 'iconUrl',
  'libraryEnabled', 'visibility', 'category', 'tagline', 'createdAt', 'updatedAt'];

function member(project, { role = 'MEMBER', status, twoFactor = false, joined }) {
  const user = seedUser(server);
  addMember(server, project, user, { role });
  sql(server, `UPDATE "User" SET status = ${q(status)}, "twoFactorEnabled" = ${twoFactor} WHERE id = ${q(user.id)};
               UPDATE "ProjectMember" SET "joinedAt" = ${joined} WHERE "userId" = ${q(user.id)}`);
  return user;
}

function chatGroup(project, creator, messages) {
  const id = randomUUID();
  sql(server, `INSERT INTO "ChatGroup" (id, "organizationId", name, "createdById", "projectId", "updatedAt")
               VALUES (${q(id)}, ${q(project.org)}, 'G', ${q(creator.id)}, ${q(project.id)}, now());
               ${Array.from({ length: messages }, () => `INSERT INTO "ChatGroupMessage" (id, "groupId", "authorId", content)
                 VALUES (${q(randomUUID())}, ${q(id)}, ${q(creator.id)}, 'm');`).join('\n')}`);
  return id;
}

function session(user, expiresAt) {
  sql(server, `INSERT INTO "Session" (id, "tokenHash", "userId", "expiresAt")
               VALUES (${q(randomUUID())}, ${q(randomUUID())}, ${q(user.id)}, ${expiresAt})`);
}

test('overview: the figures, the organization, the project and the server version', async () => {
  const { project, owner, member: plain } = seedTeam(server);
  const week = `(now() AT TIME ZONE 'UTC') - interval '7 days'`;
  sql(server, `UPDATE "User" SET status = 'OFFLINE', "twoFactorEnabled" = true WHERE id = ${q(owner.id)};
               UPDATE "ProjectMember" SET "joinedAt" = '2026-01-01' WHERE "projectId" = ${q(project.id)}`);
  sql(server, `UPDATE "User" SET status = 'OFFLINE' WHERE id = ${q(plain.id)}`);
  member(project, { role: 'OWNER', status: 'BUSY', joined: `now() AT TIME ZONE 'UTC'` });
  // an hour either side of the week's limit: the reference time is the server's own
  const away = member(project, { status: 'AWAY', joined: `${week} + interval '1 hour'` });
  const late = member(project, { status: 'ONLINE', twoFactor: true, joined: `${week} - interval '1 hour'` });
  seedRole(server, project, { handle: 'mods' });
  for (const u of [seedUser(server), seedUser(server)]) {
    sql(server, `INSERT INTO "ProjectBan" ("projectId", "userId") VALUES (${q(project.id)}, ${q(u.id)})`);
  }
  const [general] = project.channels;
  const binned = seedChannel(server, project, { name: 'binned', deletedAt: '2026-03-01' });
  const [root] = seedMessages(server, general, owner, 2);
  seedMessages(server, general, away, 1, { parent: root });
  seedMessages(server, binned, away, 2);
  chatGroup(project, owner, 2);
  chatGroup(project, owner, 0);
  seedInvite(server, project, owner, { revoked: true, revokedAt: '2026-01-01' });
  seedInvite(server, project, owner, { expiresAt: '2026-01-01' });
  seedInvite(server, project, owner, { maxUses: 1, useCount: 1 });
  seedInvite(server, project, owner);
  session(away, `now() AT TIME ZONE 'UTC' + interval '1 day'`);
  session(away, `now() AT TIME ZONE 'UTC' + interval '2 days'`);
  session(late, `now() AT TIME ZONE 'UTC' - interval '1 second'`);
  session(seedUser(server), `now() AT TIME ZONE 'UTC' + interval '1 day'`);
  const other = seedTeam(server);  // another project's data stays out
  seedMessages(server, other.project.channels[0], other.owner, 3);

  const r = await api(server, 'GET', `/organizations/${project.org}/admin/overview`, { user: owner });
  assert.equal(r.status, 200);
  assert.deepEqual(keys(r.json), ['organization', 'project', 'server', 'members', 'content', 'invites', 'sessions', 'storage']);
  assert.deepEqual(keys(r.json.organization), ['id', 'name', 'slug', 'createdAt']);
  assert.deepEqual([r.json.organization.id, r.json.organization.name, r.json.organization.slug],
    [project.org, 'Org', project.org]);
  assert.match(r.json.organization.createdAt, ISO_MS);
  assert.deepEqual(keys(r.json.project), PROJECT_KEYS);
  assert.deepEqual([r.json.project.id, r.json.project.ownerId, r.json.project.libraryEnabled],
    [project.id, owner.id, false]);
  assert.equal(JSON.stringify(r.json.server), JSON.stringify({ version: 'dev' }));
  assert.equal(JSON.stringify(r.json.members), JSON.stringify(
    { total: 5, owners: 2, roles: 2, online: 3, joinedThisWeek: 2, twoFactor: 2, banned: 2 }));
  assert.equal(JSON.stringify(r.json.content), JSON.stringify({
    projects: 1, channels: 2, deletedChannels: 1, groups: 2, channelMessages: 5, directMessages: 0, groupMessages: 2,
    messages: 7,
  }));
  assert.deepEqual([r.json.invites, r.json.sessions], [3, 2]);

  const refused = await api(server, 'GET', `/projects/${project.id}/admin/overview`, { user: plain });
  assert.deepEqual([refused.status, refused.text], [403, JSON.stringify(denied('Yönetim panelini aç'))]);
});

test('overview storage: the files directly in the uploads folder, links followed', async () => {
  const { project, owner } = seedTeam(server);
  const storage = async () => {
    const r = await api(server, 'GET', `/projects/${project.id}/admin/overview`, { user: owner });
    assert.equal(r.status, 200);
    return JSON.stringify(r.json.storage);
  };
  assert.equal(await storage(), JSON.stringify({ bytes: 0, files: 0 }));  // no folder yet
  const folder = join(workdir, '.kovra-data', 'uploads');
  mkdirSync(join(folder, 'sub'), { recursive: true });
  assert.equal(await storage(), JSON.stringify({ bytes: 0, files: 0 }));
  writeFileSync(join(folder, 'a.png'), '12345');
  writeFileSync(join(folder, 'a.png.json'), '{}');
  writeFileSync(join(folder, 'sub', 'deep.bin'), 'x'.repeat(1000));
  symlinkSync(join(folder, 'a.png'), join(folder, 'link.png'));
  symlinkSync(join(folder, 'missing'), join(folder, 'dangling'));
  assert.equal(await storage(), JSON.stringify({ bytes: 12, files: 3 }));
});

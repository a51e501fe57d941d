// The cast and rows of the project hub tests: members with each pair of hub rights, a member of
// the organization only and a user of no organization; rows written straight into the database.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { q } from './lib/sql.mjs';
import { castPerFile, heard as heardBy, texts } from './notes-fixture.mjs';

// Every member holds channel.manage through the everyone role unless it is denied.
export const CAST = {
  manager: {},
  publisher: { allow: ['release.publish'], deny: ['channel.manage'] },
  plain: { deny: ['channel.manage'] },
  outsider: { project: false },
  stranger: { org: false },
};
export const LISTENERS = ['manager', 'plain', 'outsider', 'stranger'];

export function hubCast(options) {
  return castPerFile(CAST, LISTENERS, options);
}

export const POST_KEYS = ['id', 'projectId', 'authorId', 'content', 'kind', 'releaseId', 'title', 'coverUrl', 'createdAt', 'updatedAt', 'author'];
export const ACHIEVEMENT_KEYS = ['id', 'projectId', 'title', 'description', 'icon', 'createdById', 'createdAt', 'unlocks', 'unlockedByMe'];
export const REVIEW_KEYS = ['id', 'projectId', 'userId', 'recommended', 'body', 'createdAt', 'updatedAt', 'user'];

export const userObject = (u) => ({ id: u.id, username: u.username, displayName: u.displayName, avatarUrl: null });
export const hubDenied = (message) => ({ code: 'PERMISSION_DENIED', message });

// The hub path of a project (the cast's project by default).
export const hubPath = (c, rest = '', project = c.p) => `${c.base(project)}/hub${rest}`;

// "hub:changed" payloads heard by the listeners while `change` runs.
export const heardHub = (c, change) => heardBy(c, LISTENERS, texts('hub:changed'), change);
export const hubEvent = (c, what, project = c.p) => JSON.stringify({ projectId: project.id, what });

// Asserts that exactly the project's members among the listeners heard one "hub:changed".
export function assertHeardByMembers(c, out, what) {
  const one = [hubEvent(c, what)];
  assert.deepEqual(out, { manager: one, plain: one, outsider: [], stranger: [] });
}
export const NOBODY = { manager: [], plain: [], outsider: [], stranger: [] };

// Rows written directly; times as SQL timestamps.
export function insertPost(c, post) {
  return insertPosts(c, [post])[0];
}

// Several posts in one statement; their ids in the same order.
export function insertPosts(c, posts) {
  const ids = posts.map(() => randomUUID());
  const rows = posts.map(({ project = c.p, author, kind = 'POST', content = 'içerik', title = null, createdAt, releaseId = null }, i) =>
    `(${q(ids[i])}, ${q(project.id)}, ${q(author.id)}, ${q(content)}, ${q(kind)}, ${q(releaseId)}, ${q(title)},
      COALESCE(${q(createdAt)}::timestamp, now()), COALESCE(${q(createdAt)}::timestamp, now()))`);
  c.sql(`INSERT INTO "ProjectPost" (id, "projectId", "authorId", content, kind, "releaseId", title, "createdAt", "updatedAt")
         VALUES ${rows.join(', ')}`);
  return ids;
}

export function insertAchievement(c, { project = c.p, creator, title = 'Başarım', createdAt }) {
  const id = randomUUID();
  c.sql(`INSERT INTO "ProjectAchievement" (id, "projectId", title, "createdById", "createdAt")
         VALUES (${q(id)}, ${q(project.id)}, ${q(title)}, ${q(creator.id)}, COALESCE(${q(createdAt)}::timestamp, now()))`);
  return id;
}

export function insertUnlock(c, achievement, user, unlockedAt) {
  c.sql(`INSERT INTO "AchievementUnlock" ("achievementId", "userId", "unlockedAt") VALUES (${q(achievement)}, ${q(user.id)}, ${q(unlockedAt)})`);
}

export function insertInstall(c, { project = c.p, user, seconds, status = 'INSTALLED', launchedAt = null }) {
  c.sql(`INSERT INTO "ReleaseInstall" (id, "projectId", "userId", "deviceId", channel, version, status, "playSeconds", "lastLaunchedAt")
         VALUES (${q(randomUUID())}, ${q(project.id)}, ${q(user.id)}, ${q(randomUUID())}, 'stable', '1.0', ${q(status)}, ${seconds},
                 ${q(launchedAt)}::timestamp)`);
}

// The number of rows a statement counts.
export const count = (c, sql) => Number(c.sql(sql));

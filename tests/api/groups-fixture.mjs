// Shared pieces of the chat-group tests: groups and messages seeded straight into the database on
// top of the social world, the group JSON as the server builds it, and the error bodies of the
// group routes.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { PROJECT_NOT_FOUND, denied } from './lib/answers.mjs';
import {
  socialWorld, listen, closeAll, settle, q, call, err, invalid, sqlJson, ORG_NOT_FOUND, MESSAGE_NOT_FOUND,
} from './social-fixture.mjs';

export { socialWorld, listen, closeAll, settle, q, call, err, invalid, sqlJson, randomUUID, ORG_NOT_FOUND, MESSAGE_NOT_FOUND, PROJECT_NOT_FOUND };

export const GROUP_NOT_FOUND = err('GROUP_NOT_FOUND', 'Grup bulunamadı.');
export const NO_SHARED_PROJECT = err('NO_SHARED_PROJECT', 'Seçtiğin kişilerle arkadaş değilsin ve ortak bir projen yok.', { safe: true });
export const NO_GROUP_CREATE = denied('Grup sohbeti oluştur');
export const OK = { ok: true };

// The social world with groups: `group(org, members, options)` writes a "ChatGroup" (the first
// member its creator) and its member rows; `message(group, author, content, options)` writes a
// "ChatGroupMessage". Both return the new id.
export function groupWorld(server) {
  const w = socialWorld(server);
  w.group = (org, members, { projectId = null, home = projectId === null, name = 'Grup', channelId = null, updatedAt = 'now()' } = {}) => {
    const id = randomUUID();
    w.sql(`INSERT INTO "ChatGroup" (id, "organizationId", name, "createdById", "channelId", "projectId", home, "createdAt", "updatedAt")
           VALUES (${q(id)}, ${q(org)}, ${q(name)}, ${q(members[0].id)}, ${q(channelId)}, ${q(projectId)}, ${home}, now(), ${updatedAt})`);
    for (const m of members) {
      w.sql(`INSERT INTO "ChatGroupMember" (id, "groupId", "userId") VALUES (${q(randomUUID())}, ${q(id)}, ${q(m.id)})`);
    }
    return id;
  };
  w.message = (group, author, content, { at = null, parentId = null, kind = 'TEXT' } = {}) => {
    const id = randomUUID();
    w.sql(`INSERT INTO "ChatGroupMessage" (id, "groupId", "authorId", content, kind, "parentId", "createdAt")
           VALUES (${q(id)}, ${q(group)}, ${q(author.id)}, ${q(content)}, ${q(kind)}, ${q(parentId)},
                   COALESCE(${q(at)}::timestamp, clock_timestamp()::timestamp(3)))`);
    return id;
  };
  return w;
}

// GroupMemberJson of a seeded user.
export const memberJson = (u, status = 'OFFLINE') => ({
  id: u.id, username: u.username, displayName: u.displayName, status, avatarUrl: u.avatarUrl ?? null,
});

// MessageAuthorJson of a seeded user.
export const authorJson = (u) => ({ id: u.id, username: u.username, displayName: u.displayName, avatarUrl: u.avatarUrl ?? null });

// The ChatGroupJson key order.
export const GROUP_KEYS = ['id', 'name', 'channelId', 'projectId', 'home', 'createdById', 'updatedAt', 'members', 'lastReadAt', 'unread', 'lastMessage'];
export const MESSAGE_KEYS = ['id', 'content', 'kind', 'createdAt', 'editedAt', 'author', 'quotedMessage', 'reactions', 'parentId', '_count', 'replies'];

// Members of a group JSON sorted by id, for comparisons that do not depend on the row order.
export const byId = (list) => [...list].sort((a, b) => (a.id < b.id ? -1 : 1));

// Requests under /organizations/{org}/groups as `user`; `expect` fails the test on another status.
export function groupsApi(server, org) {
  const base = `/organizations/${org}/groups`;
  const api = async (user, method, rest, body, expect) => {
    const r = await call(server, user, method, base + rest, body);
    if (expect !== undefined) assert.equal(r.status, expect, `${method} ${rest}: ${r.text}`);
    return r;
  };
  return {
    base,
    api,
    list: async (user, query = '') => (await api(user, 'GET', query, undefined, 200)).json,
    create: async (user, body) => (await api(user, 'POST', '', body, 201)).json,
    send: async (user, group, content, extra = {}) => (await api(user, 'POST', `/${group}/messages`, { content, ...extra }, 201)).json,
    reply: async (user, group, parent, content) => (await api(user, 'POST', `/${group}/messages/${parent}/replies`, { content }, 201)).json,
    page: async (user, group, query = '') => (await api(user, 'GET', `/${group}/messages${query}`, undefined, 200)).json,
  };
}

// The member user ids of a group, sorted.
export const memberIds = (server, group) =>
  server.sql(`SELECT "userId" FROM "ChatGroupMember" WHERE "groupId" = ${q(group)} ORDER BY "userId"`).trim().split('\n').filter(Boolean);

// The activities of a kind written for a user, oldest first, as JSON objects.
export const activities = (server, user, kind) =>
  sqlJson(server, `SELECT coalesce(json_agg(json_build_object('actorId', "actorId", 'groupId', "groupId", 'groupName', "groupName",
      'messageId', "messageId", 'parentId', "parentId", 'emoji', emoji, 'preview', preview) ORDER BY "createdAt", id), '[]'::json)
    FROM "Activity" WHERE "userId" = ${q(user.id)} AND kind = ${q(kind)}`);

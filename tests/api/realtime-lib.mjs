// Shared pieces of the realtime tests: users registered through the accounts routes, and rows
// seeded into the server's database. The "/stream" clients are lib/stream.mjs's.
import { randomUUID } from 'node:crypto';
import { startSibling } from './lib/harness.mjs';
import { q, arr } from './lib/sql.mjs';
import { connect, connectAll, closeAll, stream, settle, sleep } from './lib/stream.mjs';
import { registerUser, signAccessToken, userInsert } from './lib/users.mjs';

export { connect, connectAll, closeAll, stream, settle, sleep, signAccessToken, startSibling, q };

const EVERYONE = ['channel.view', 'message.send', 'message.react', 'thread.reply'];

let seq = 0;

// A user made by POST /auth/register: { id, username, displayName, token, refreshToken }.
export async function register(server, name) {
  seq += 1;
  const username = `${name ?? 'kisi'}_${seq}_${randomUUID().slice(0, 6)}`.toLowerCase();
  const answer = await registerUser(server, { username, displayName: `Görünen ${username}` });
  return {
    id: answer.user.id,
    username,
    displayName: answer.user.displayName,
    token: answer.accessToken,
    refreshToken: answer.refreshToken,
  };
}

// Rows written straight into the server's database, collected and sent in one psql run by
// commit(). Registration hashes a password and takes about a second, so most users of these
// tests are written into "User" here, with an access token signed by the server's secret.
export function world(server) {
  const lines = [];
  const add = (sql) => lines.push(sql.trim().endsWith(';') ? sql : sql + ';');
  const w = {
    user(name, { avatarUrl = null, preference = 'ONLINE' } = {}) {
      seq += 1;
      const id = randomUUID();
      const username = `${name ?? 'kisi'}_${seq}`.toLowerCase();
      const displayName = `Görünen ${username}`;
      add(userInsert({ id, email: id + '@example.com', username, displayName, avatarUrl, statusPreference: preference }));
      return { id, username, displayName, avatarUrl, token: signAccessToken(server.env.JWT_ACCESS_SECRET, id, username) };
    },
    users(names, options = {}) {
      return Object.fromEntries(names.map((n) => [n, w.user(n, options[n])]));
    },
    // An organization with the given members (the first is its owner).
    org(members, id = randomUUID()) {
      add(`INSERT INTO "Organization" (id, name, slug, "updatedAt") VALUES (${q(id)}, 'Kurum', ${q('k-' + id)}, now())`);
      members.forEach((u, i) => w.join(id, u, i === 0 ? 'OWNER' : 'MEMBER'));
      return id;
    },
    join(org, user, role = 'MEMBER') {
      add(`INSERT INTO "OrganizationMember" ("organizationId", "userId", role)
           VALUES (${q(org)}, ${q(user.id)}, ${q(role)}) ON CONFLICT DO NOTHING`);
    },
    // A project of the organization owned by the first member, with an everyone role and one
    // text channel; members also join the organization. `deny` maps user ids to denied keys;
    // `everyone` replaces the everyone role's keys.
    project(org, members, { deny = {}, channelId = randomUUID(), deleted = false, everyone = EVERYONE } = {}) {
      const id = randomUUID();
      const category = randomUUID();
      add(`INSERT INTO "Project" (id, name, slug, "ownerId", "organizationId", "updatedAt", "deletedAt")
           VALUES (${q(id)}, 'Proje', ${q(id)}, ${q(members[0].id)}, ${q(org)}, now(), ${deleted ? 'now()' : 'NULL'})`);
      add(`INSERT INTO "Role" (id, "organizationId", "projectId", handle, name, description, color, everyone, founder,
                               permissions, "createdById", "createdAt", "updatedAt")
           VALUES (${q(randomUUID())}, ${q(org)}, ${q(id)}, 'everyone', 'Herkes', '', '#79818c', true, false,
                   ${arr(everyone)}, ${q(members[0].id)}, now(), now())`);
      add(`INSERT INTO "ChannelCategory" (id, name, position, "projectId") VALUES (${q(category)}, 'GENEL', 0, ${q(id)})`);
      add(`INSERT INTO "ProjectChannel" (id, name, type, position, "categoryId") VALUES (${q(channelId)}, 'genel', 'TEXT', 0, ${q(category)})`);
      const project = { id, org, channel: channelId, category };
      members.forEach((u, i) => w.member(project, u, { role: i === 0 ? 'OWNER' : 'MEMBER', deny: deny[u.id] ?? [] }));
      return project;
    },
    member(project, user, { role = 'MEMBER', deny = [] } = {}) {
      w.join(project.org, user);
      add(`INSERT INTO "ProjectMember" ("projectId", "userId", role, permissions, "deniedPermissions")
           VALUES (${q(project.id)}, ${q(user.id)}, ${q(role)}, ARRAY[]::text[], ${arr(deny)})`);
    },
    friends(a, b, status = 'ACCEPTED') {
      add(`INSERT INTO "Friendship" (id, "requesterId", "addresseeId", status) VALUES (${q(randomUUID())}, ${q(a.id)}, ${q(b.id)}, ${q(status)})`);
    },
    block(blocker, blocked) {
      add(`INSERT INTO "UserBlock" ("blockerId", "blockedId") VALUES (${q(blocker.id)}, ${q(blocked.id)})`);
    },
    // The home conversation of two users in the organization.
    conversation(org, a, b) {
      const id = randomUUID();
      const [x, y] = [a.id, b.id].sort();
      add(`INSERT INTO "DirectConversation" (id, "organizationId", "userAId", "userBId", "createdAt", "updatedAt")
           VALUES (${q(id)}, ${q(org)}, ${q(x)}, ${q(y)}, now(), now())`);
      return id;
    },
    // A document of the project owned by `owner`, shared with `holders`.
    document(project, owner, holders = []) {
      const id = randomUUID();
      add(`INSERT INTO "ProjectDocument" (id, "projectId", "ownerId", title, "updatedAt") VALUES (${q(id)}, ${q(project.id)}, ${q(owner.id)}, 'Belge', now())`);
      for (const h of holders) {
        add(`INSERT INTO "DocumentPermission" ("documentId", "userId", access, "updatedAt") VALUES (${q(id)}, ${q(h.id)}, 'EDIT', now())`);
      }
      return id;
    },
    sql(text) {
      add(text);
    },
    commit() {
      if (lines.length) server.sql(lines.join('\n'));
      lines.length = 0;
    },
  };
  return w;
}

// The stored status and preference of a user.
export function storedStatus(server, user) {
  const [status, preference] = server.sql(`SELECT status, "statusPreference" FROM "User" WHERE id = ${q(user.id)}`).trim().split('|');
  return { status, preference };
}

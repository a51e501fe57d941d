// Shared pieces of the realtime tests: users registered through the accounts routes, rows seeded
// into the server's database, and socket.io clients on "/stream" that record what they receive.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHmac, randomUUID } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { io } from 'socket.io-client';
import { request, freePort, SERVER_BIN } from './lib/harness.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const EVERYONE = ['channel.view', 'message.send', 'message.react', 'thread.reply'];
const arr = (list) => `ARRAY[${list.map(q).join(',')}]::text[]`;
export const q = (v) => (v === null || v === undefined ? 'NULL' : `'${String(v).replaceAll("'", "''")}'`);

let seq = 0;

// A user made by POST /auth/register: { id, username, displayName, token, refreshToken }.
export async function register(server, name) {
  seq += 1;
  const username = `${name ?? 'kisi'}_${seq}_${randomUUID().slice(0, 6)}`.toLowerCase();
  const res = await request(server, 'POST', '/auth/register', {
    body: {
      email: `${username}@example.com`,
      username,
      displayName: `Görünen ${username}`,
      password: 'Parola123',
      passwordConfirm: 'Parola123',
    },
  });
  assert.equal(res.status, 201, res.text);
  return {
    id: res.json.user.id,
    username,
    displayName: res.json.user.displayName,
    token: res.json.accessToken,
    refreshToken: res.json.refreshToken,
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
      add(`INSERT INTO "User" (id, email, username, "displayName", "passwordHash", "updatedAt", "avatarUrl", "statusPreference")
           VALUES (${q(id)}, ${q(id + '@example.com')}, ${q(username)}, ${q(displayName)}, 'x', now(), ${q(avatarUrl)}, ${q(preference)})`);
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
    // text channel; members also join the organization. `deny` maps user ids to denied keys.
    project(org, members, { deny = {}, channelId = randomUUID(), deleted = false } = {}) {
      const id = randomUUID();
      const category = randomUUID();
      add(`INSERT INTO "Project" (id, name, slug, "ownerId", "organizationId", "updatedAt", "deletedAt")
           VALUES (${q(id)}, 'Proje', ${q(id)}, ${q(members[0].id)}, ${q(org)}, now(), ${deleted ? 'now()' : 'NULL'})`);
      add(`INSERT INTO "Role" (id, "organizationId", "projectId", handle, name, description, color, everyone, founder,
                               permissions, "createdById", "createdAt", "updatedAt")
           VALUES (${q(randomUUID())}, ${q(org)}, ${q(id)}, 'everyone', 'Herkes', '', '#79818c', true, false,
                   ${arr(EVERYONE)}, ${q(members[0].id)}, now(), now())`);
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

const b64url = (s) => Buffer.from(s).toString('base64url');

// An HS256 access token as the server issues them; `lifetime` in seconds (negative: expired).
export function signAccessToken(secret, sub, username = 'kisi', lifetime = 900) {
  const iat = Math.floor(Date.now() / 1000);
  const header = b64url(JSON.stringify({ typ: 'JWT', alg: 'HS256' }));
  const payload = b64url(JSON.stringify({ sub, username, iat, exp: iat + lifetime }));
  const sig = createHmac('sha256', secret).update(`${header}.${payload}`).digest('base64url');
  return `${header}.${payload}.${sig}`;
}

// A second server process on the same database (it loads the server bans at its start).
export async function startSibling(server) {
  const dataDir = mkdtempSync(join(tmpdir(), 'kovra-rt-'));
  const port = await freePort();
  const child = spawn(SERVER_BIN, [], { env: { ...server.env, PORT: String(port), KOVRA_SERVER_DATA_DIR: dataDir }, stdio: 'ignore' });
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 400; i++) {
    try {
      await fetch(base + '/health');
      break;
    } catch {
      await sleep(50);
    }
  }
  return {
    base,
    sql: server.sql,
    async stop() {
      child.kill('SIGKILL');
      await new Promise((r) => child.once('exit', r));
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// A "/stream" client that records every event. Options go to socket.io-client; unless `presence`
// is false it waits for the connection's own presence announcement, which comes last in the
// connect handler, and forgets it.
export async function connect(server, user, { presence = true, ...options } = {}) {
  const socket = io(`${server.base}/stream`, {
    auth: { token: user.token },
    transports: ['websocket'],
    reconnection: false,
    forceNew: true,
    ...options,
  });
  const client = stream(socket);
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('connect_error', reject);
  });
  if (presence) {
    await client.wait('presence:self');
    client.clear();
  }
  return client;
}

export function stream(socket) {
  const events = [];
  socket.onAny((name, ...args) => events.push([name, args.length === 1 ? args[0] : args]));
  return {
    socket,
    events,
    // The payloads of an event once `count` of them have arrived (fails after 3 s).
    async wait(name, count = 1) {
      const deadline = Date.now() + 3000;
      while (events.filter(([n]) => n === name).length < count) {
        if (Date.now() > deadline) assert.fail(`no ${count} x ${name} after 3 s; got ${events.map(([n]) => n).join(', ') || 'nothing'}`);
        await sleep(10);
      }
      return events.filter(([n]) => n === name).map(([, p]) => p);
    },
    of(name) {
      return events.filter(([n]) => n === name).map(([, p]) => p);
    },
    names() {
      return events.map(([n]) => n);
    },
    clear() {
      events.length = 0;
    },
    ack(event, ...args) {
      return socket.timeout(3000).emitWithAck(event, ...args);
    },
    close() {
      socket.close();
    },
  };
}

// Lets events that would be sent settle, so that their absence means something. The round trip of
// an acknowledged event on each client comes after everything the server queued for it before.
export async function settle(...clients) {
  await sleep(50);
  await Promise.all(clients.map((c) => c.ack('presence:snapshot', {}).catch(() => {})));
}

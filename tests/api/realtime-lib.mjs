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

export async function registerMany(server, names) {
  const out = {};
  for (const n of names) out[n] = await register(server, n);
  return out;
}

// An organization with the given members (the first is its owner).
export function seedOrganization(server, members, id = randomUUID()) {
  server.sql(`INSERT INTO "Organization" (id, name, slug, "updatedAt") VALUES (${q(id)}, 'Kurum', ${q('k-' + id)}, now());`);
  members.forEach((u, i) => joinOrganization(server, id, u, i === 0 ? 'OWNER' : 'MEMBER'));
  return id;
}

export function joinOrganization(server, org, user, role = 'MEMBER') {
  server.sql(`INSERT INTO "OrganizationMember" ("organizationId", "userId", role)
              VALUES (${q(org)}, ${q(user.id)}, ${q(role)}) ON CONFLICT DO NOTHING;`);
}

const EVERYONE = ['channel.view', 'message.send', 'message.react', 'thread.reply'];
const arr = (list) => `ARRAY[${list.map(q).join(',')}]::text[]`;

// A project of the organization owned by the first member, with an everyone role and one text
// channel; every member is also an organization member. `deny` holds per-user denied keys.
export function seedProject(server, org, members, { deny = {}, channelId = randomUUID(), deleted = false } = {}) {
  const id = randomUUID();
  const everyone = randomUUID();
  const category = randomUUID();
  const owner = members[0];
  const lines = [
    `INSERT INTO "Project" (id, name, slug, "ownerId", "organizationId", "updatedAt", "deletedAt")
       VALUES (${q(id)}, 'Proje', ${q(id)}, ${q(owner.id)}, ${q(org)}, now(), ${deleted ? 'now()' : 'NULL'});`,
    `INSERT INTO "Role" (id, "organizationId", "projectId", handle, name, description, color, everyone, founder,
                         permissions, "createdById", "createdAt", "updatedAt")
       VALUES (${q(everyone)}, ${q(org)}, ${q(id)}, 'everyone', 'Herkes', '', '#79818c', true, false,
               ${arr(EVERYONE)}, ${q(owner.id)}, now(), now());`,
    `INSERT INTO "ChannelCategory" (id, name, position, "projectId") VALUES (${q(category)}, 'GENEL', 0, ${q(id)});`,
    `INSERT INTO "ProjectChannel" (id, name, type, position, "categoryId") VALUES (${q(channelId)}, 'genel', 'TEXT', 0, ${q(category)});`,
  ];
  server.sql(lines.join('\n'));
  members.forEach((u, i) => addProjectMember(server, { id, org }, u, { role: i === 0 ? 'OWNER' : 'MEMBER', deny: deny[u.id] ?? [] }));
  return { id, org, channel: channelId, category };
}

export function addProjectMember(server, project, user, { role = 'MEMBER', deny = [] } = {}) {
  joinOrganization(server, project.org, user);
  server.sql(`INSERT INTO "ProjectMember" ("projectId", "userId", role, permissions, "deniedPermissions")
              VALUES (${q(project.id)}, ${q(user.id)}, ${q(role)}, ARRAY[]::text[], ${arr(deny)});`);
}

export function befriend(server, a, b, status = 'ACCEPTED') {
  server.sql(`INSERT INTO "Friendship" (id, "requesterId", "addresseeId", status)
              VALUES (${q(randomUUID())}, ${q(a.id)}, ${q(b.id)}, ${q(status)});`);
}

export function block(server, blocker, blocked) {
  server.sql(`INSERT INTO "UserBlock" ("blockerId", "blockedId") VALUES (${q(blocker.id)}, ${q(blocked.id)});`);
}

// The home conversation of two users in the organization.
export function seedConversation(server, org, a, b) {
  const id = randomUUID();
  const [x, y] = [a.id, b.id].sort();
  server.sql(`INSERT INTO "DirectConversation" (id, "organizationId", "userAId", "userBId", "createdAt", "updatedAt")
              VALUES (${q(id)}, ${q(org)}, ${q(x)}, ${q(y)}, now(), now());`);
  return id;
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

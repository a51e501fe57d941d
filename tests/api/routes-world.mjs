// A world for the tests that send every route a request: its users, an organization and a
// project, and one of each thing a route acts on, made through the routes (a few rows written
// straight into the database), with the path values of a route in it.
import assert from 'node:assert/strict';
import { createHash, createHmac, randomUUID } from 'node:crypto';
import { request } from './lib/harness.mjs';
import { q } from './lib/sql.mjs';
import { PASSWORD } from './lib/users.mjs';
import { addMember, api, seedOrganization, seedProject, seedUser, sql } from './perm-lib.mjs';

export const sha256 = (b) => createHash('sha256').update(b).digest('hex');

// A six-digit code of the base32 secret for now.
export function totp(secret) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of secret.replace(/=+$/, '').toUpperCase()) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 30000)));
  const mac = createHmac('sha1', key).update(counter).digest();
  const at = mac[mac.length - 1] & 0xf;
  return String((mac.readUInt32BE(at) & 0x7fffffff) % 1e6).padStart(6, '0');
}

export const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

async function ok(promise, status = [200, 201]) {
  const r = await promise;
  assert.ok([status].flat().includes(r.status), `${r.status} ${r.text}`);
  return r.json;
}

// One world: its users, organization, project and one of each thing a route acts on. Its draft
// release lists two chunks, a small one and one past 64 KiB, both this world's own; the one that
// `held` names ('small' or 'big') is stored already.
export async function routesWorld(server, k, { held = 'big' } = {}) {
  const w = { k };
  for (const name of ['owner', 'member', 'peer', 'victim', 'heir', 'joiner', 'joiner2', 'friend', 'asker', 'stranger']) w[name] = seedUser(server);
  w.org = seedOrganization(server, w.owner);
  w.project = seedProject(server, w.org, w.owner);
  for (const name of ['member', 'peer', 'victim', 'heir']) addMember(server, w.project, w[name]);
  const p = w.project.id;
  w.base = `/organizations/${w.org}/projects/${p}`;
  const as = (user, method, path, body) => api(server, method, path, { user, body });
  [w.channel, w.other] = w.project.channels;
  w.category = w.project.category;

  w.account = await ok(request(server, 'POST', '/auth/register', {
    body: { email: `hesap${k}@example.com`, username: `hesap${k}`, displayName: 'Hesap', password: PASSWORD, passwordConfirm: PASSWORD },
  }), 201);
  w.accountUser = { id: w.account.user.id, token: w.account.accessToken };
  w.session = await ok(request(server, 'POST', '/auth/login', { body: { identifier: `hesap${k}`, password: PASSWORD } }), 201);
  w.twoFactor = { id: w.joiner2.id, token: w.joiner2.token };

  w.message = (await ok(as(w.owner, 'POST', `${w.base}/channels/${w.channel}/messages`, { content: 'ilk mesaj' }), 201)).id;
  w.forum = (await ok(as(w.owner, 'POST', `${w.base}/channels`, { name: `forum-${k}`, type: 'FORUM', categoryId: w.category }), 201)).id;
  const topic = await as(w.owner, 'POST', `${w.base}/channels/${w.forum}/messages`, { content: 'konu', title: 'Konu' });
  w.topic = topic.json?.id ?? randomUUID();
  w.board = (await ok(as(w.owner, 'POST', `${w.base}/boards`, { name: 'Pano' }), 201)).id;
  const boards = `${w.base}/boards/${w.board}`;
  w.sprint = (await ok(as(w.owner, 'POST', `${boards}/sprints`, { name: 'Sprint' }), 201)).id;
  w.task = (await ok(as(w.owner, 'POST', `${boards}/tasks`, { title: 'Görev' }), 201)).id;
  w.comment = (await ok(as(w.owner, 'POST', `${boards}/tasks/${w.task}/comments`, { content: 'yorum' }), 201)).id;
  w.note = (await ok(as(w.owner, 'POST', `${w.base}/notes`, { title: 'Not', body: 'metin' }), 201)).id;
  w.folder = (await ok(as(w.owner, 'POST', `${w.base}/documents/folders`, { name: 'Klasör' }), 201)).id;
  w.document = (await ok(as(w.owner, 'POST', `${w.base}/documents`, { title: 'Belge', kind: 'PAGE' }), 201)).id;
  w.group = (await ok(as(w.owner, 'POST', `/organizations/${w.org}/groups`, { name: 'Grup', userIds: [w.member.id, w.peer.id], projectId: p }), 201)).id;
  w.groupMessage = (await ok(as(w.owner, 'POST', `/organizations/${w.org}/groups/${w.group}/messages`, { content: 'grup' }), 201)).id;
  w.conversation = (await ok(as(w.owner, 'POST', `/organizations/${w.org}/direct`, { userId: w.peer.id }))).id;
  w.directMessage = (await ok(as(w.owner, 'POST', `/organizations/${w.org}/direct/${w.conversation}/messages`, { content: 'selam' }), 201)).id;
  w.role = (await ok(as(w.owner, 'POST', `/projects/${p}/roles`, { name: 'Rol', handle: 'rol' }), 201)).id;
  w.userGroup = (await ok(as(w.owner, 'POST', `/projects/${p}/user-groups`, { name: 'Ekip', handle: 'ekip' }), 201)).id;
  w.post = (await ok(as(w.owner, 'POST', `${w.base}/hub/posts`, { content: 'duyuru' }), 201)).id;
  w.achievement = (await ok(as(w.owner, 'POST', `${w.base}/hub/achievements`, { title: 'Başarım', description: 'açıklama', icon: '🏆' }), 201)).id;
  w.upload = await ok(as(w.owner, 'POST', '/uploads', { name: 'a.png', type: 'image/png', data: `data:image/png;base64,${PNG.toString('base64')}` }), 201);
  w.screenshot = (await ok(as(w.owner, 'POST', `${w.base}/screenshots`, { uploadPath: w.upload.url, width: 1, height: 1 }), 201)).id;
  w.invite = (await ok(as(w.owner, 'POST', `/projects/${p}/admin/invites`, {}), 201)).code;
  w.invite2 = (await ok(as(w.owner, 'POST', `/projects/${p}/admin/invites`, {}), 201)).code;
  w.accept = (await ok(as(w.friend, 'POST', '/friends/requests', { userId: w.owner.id }), 201)).requestId;
  w.decline = (await ok(as(w.asker, 'POST', '/friends/requests', { userId: w.owner.id }), 201)).requestId;
  // The chunks of a draft: a small one and one past 64 KiB, both this world's own.
  w.chunk = Buffer.from(`küçük parça ${k} ${randomUUID()}`);
  w.bigChunk = Buffer.alloc(70 * 1024, `büyük parça ${k} ${randomUUID()}`);
  w.release = (await ok(as(w.owner, 'POST', `${w.base}/releases`, {
    channel: 'stable', version: '1.0.0', executable: 'Game.exe',
    files: [{ path: 'Game.exe', size: w.chunk.length, chunks: [sha256(w.chunk)] }, { path: 'data.bin', size: w.bigChunk.length, chunks: [sha256(w.bigChunk)] }],
  }), 201)).release.id;
  const bytes = held === 'small' ? w.chunk : w.bigChunk;
  const stored = await request(server, 'PUT', `${w.base}/releases/${w.release}/chunks/${sha256(bytes)}`, {
    headers: { authorization: `Bearer ${w.owner.token}`, 'content-type': 'application/octet-stream' },
    raw: bytes,
  });
  assert.ok(stored.status < 300, stored.text);
  sql(server, `UPDATE "Project" SET visibility = 'PUBLIC' WHERE id = ${q(p)}`);
  w.activity = randomUUID();
  sql(server, `INSERT INTO "Activity" (id, "organizationId", "userId", "actorId", kind, "projectId")
               VALUES (${q(w.activity)}, ${q(w.org)}, ${q(w.owner.id)}, ${q(w.member.id)}, 'MENTION', ${q(p)})`);
  const setup = await ok(as(w.joiner2, 'POST', '/auth/2fa/setup', {}), 201);
  w.twoFactorSecret = setup.secret ?? new URL(setup.otpauth).searchParams.get('secret');
  return w;
}

// The values of a route's path parameters in a world, by name.
export const pathValues = (w) => ({
    organizationId: w.org, projectId: w.project.id, channelId: w.channel, messageId: w.message, userId: w.member.id,
    boardId: w.board, taskId: w.task, sprintId: w.sprint, commentId: w.comment, noteId: w.note, documentId: w.document,
    folderId: w.folder, groupId: w.group, conversationId: w.conversation, releaseId: w.release, roleId: w.role,
    postId: w.post, achievementId: w.achievement, activityId: w.activity, topicId: w.topic, code: w.invite,
    requestId: w.accept, targetType: 'USER', targetId: w.member.id, id: w.screenshot,
});

// A route's path with the world's values in it.
export function fill(path, w) {
  const values = pathValues(w);
  return path.replace(/\{(\w+)\}/g, (whole, name) => values[name] ?? whole);
}

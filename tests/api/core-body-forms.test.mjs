// Every POST, PUT and PATCH route with one valid request sent in five forms: a small body with its
// length, the same body padded past 64 KiB with JSON white space, chunked, after "Expect:
// 100-continue", and over HTTP/2. Each form runs against a world of its own, built the same way,
// and every route gets the same status and body shape in each; a route with a small body limit
// gets its limit's answer for the padded form instead.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import http2 from 'node:http2';
import net from 'node:net';
import { serverPerFile } from './lib/suite.mjs';
import { q } from './lib/sql.mjs';
import { PASSWORD } from './lib/users.mjs';
import { seedUser, sql } from './perm-lib.mjs';
import { PNG, fill, routesWorld, sha256, totp } from './routes-world.mjs';

const server = serverPerFile();

const FORMS = ['length', 'padded', 'chunked', 'continue', 'http2'];
const PAD = ' '.repeat(70 * 1024);
const TOO_LARGE = { status: 413, body: 'Failed to buffer the request body: length limit exceeded' };
const INVALID_BODY = { status: 400, body: { code: 'string', message: 'string' } };

// ---- the five forms ----------------------------------------------------------------------------

// The answer of an HTTP/1.1 exchange on its own connection: { status, body } (body as text).
function parseAnswer(bytes) {
  let text = bytes.toString('latin1');
  while (/^HTTP\/1\.1 1\d\d /.test(text)) text = text.slice(text.indexOf('\r\n\r\n') + 4);
  const end = text.indexOf('\r\n\r\n');
  const head = text.slice(0, end).split('\r\n');
  let body = Buffer.from(text.slice(end + 4), 'latin1');
  const fields = Object.fromEntries(head.slice(1).map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]));
  if (fields['content-length'] !== undefined) body = body.subarray(0, Number(fields['content-length']));
  return { status: Number(head[0].split(' ')[1]), body: body.toString('utf8') };
}

function http1(form, method, path, headers, body) {
  return new Promise((resolve, reject) => {
    const lines = [`${method} ${path} HTTP/1.1`, 'host: 127.0.0.1', 'connection: close'];
    for (const [name, value] of Object.entries(headers)) lines.push(`${name}: ${value}`);
    if (form === 'chunked') lines.push('transfer-encoding: chunked');
    else lines.push(`content-length: ${body.length}`);
    if (form === 'continue') lines.push('expect: 100-continue');
    const head = Buffer.from(lines.join('\r\n') + '\r\n\r\n', 'latin1');
    const socket = net.connect(server.port, '127.0.0.1');
    const chunks = [];
    let waiting = form === 'continue';
    socket.on('data', (d) => {
      chunks.push(d);
      if (waiting) {
        waiting = false;
        // The body follows "100 Continue"; an answer that comes first ends the exchange unread.
        if (Buffer.concat(chunks).toString('latin1').startsWith('HTTP/1.1 100 ')) socket.write(body);
      }
    });
    socket.on('error', (e) => (e.code === 'ECONNRESET' || e.code === 'EPIPE' ? undefined : reject(e)));
    socket.on('close', () => resolve(parseAnswer(Buffer.concat(chunks))));
    socket.on('connect', () => {
      if (form === 'chunked') {
        const half = Math.ceil(body.length / 2);
        const piece = (b) => (b.length ? Buffer.concat([Buffer.from(b.length.toString(16) + '\r\n'), b, Buffer.from('\r\n')]) : Buffer.alloc(0));
        socket.write(Buffer.concat([head, piece(body.subarray(0, half)), piece(body.subarray(half)), Buffer.from('0\r\n\r\n')]));
      } else if (form === 'continue') {
        socket.write(head);
      } else {
        socket.write(Buffer.concat([head, body]));
      }
    });
  });
}

let session;
function h2(method, path, headers, body) {
  session ??= http2.connect(server.base).on('error', () => {});
  return new Promise((resolve, reject) => {
    const stream = session.request({ ':method': method, ':path': path, ...headers, 'content-length': String(body.length) });
    let status;
    const chunks = [];
    stream.on('response', (h) => (status = h[':status']));
    stream.on('data', (c) => chunks.push(c));
    stream.on('close', () => resolve({ status, body: Buffer.concat(chunks).toString('utf8') }));
    stream.on('error', (e) => (e.code === 'ERR_HTTP2_STREAM_ERROR' ? undefined : reject(e)));
    stream.end(body);
  });
}

// The JSON answer's shape (its keys in order, each value's type), or the text as it stands.
const shape = (v) => {
  if (Array.isArray(v)) return v.map(shape);
  if (v === null) return null;
  if (typeof v !== 'object') return typeof v;
  return Object.fromEntries(Object.entries(v).map(([k, x]) => [/^[0-9a-f-]{36}$/.test(k) ? '<id>' : k, shape(x)]));
};
const shaped = ({ status, body }) => {
  try {
    return { status, body: shape(JSON.parse(body)) };
  } catch {
    return { status, body };
  }
};

async function send(form, method, path, token, body) {
  const headers = { 'content-type': body.type };
  if (token) headers.authorization = `Bearer ${token}`;
  const bytes = form === 'padded' ? body.padded : body.bytes;
  const answer = form === 'http2' ? await h2(method, path, headers, bytes) : await http1(form, method, path, headers, bytes);
  return shaped(answer);
}

// ---- the worlds --------------------------------------------------------------------------------

// ---- the routes --------------------------------------------------------------------------------

const json = (value) => {
  const text = JSON.stringify(value);
  return { type: 'application/json', bytes: Buffer.from(text), padded: Buffer.from(text + PAD) };
};

// What each handler is sent: the caller, the body, path values of its own; `limit` names the
// answer of a small-limit route to the padded form.
function plan(handler, path, w) {
  const o = w.owner;
  const at = (extra) => fill(path, { ...w, ...extra });
  const groupMessagePath = { message: w.groupMessage };
  const directPath = { message: w.directMessage };
  const userGroupPath = { group: w.userGroup };
  const plans = {
    setup_admin: { user: null, body: { email: `kurulum${w.k}@example.com`, username: `kurulum${w.k}`, displayName: 'Kurulum', password: PASSWORD, passwordConfirm: PASSWORD }, limit: TOO_LARGE },
    register: { user: null, body: { email: `yeni${w.k}@example.com`, username: `yeni${w.k}`, displayName: 'Yeni', password: PASSWORD, passwordConfirm: PASSWORD }, limit: TOO_LARGE },
    login: { user: null, body: { identifier: `hesap${w.k}`, password: PASSWORD }, limit: TOO_LARGE },
    refresh: { user: null, body: { refreshToken: w.account.refreshToken }, limit: TOO_LARGE },
    logout: { user: null, body: { refreshToken: w.session.refreshToken }, limit: TOO_LARGE },
    setup_two_factor: { user: w.accountUser, body: {} },
    enable_two_factor: { user: w.twoFactor, body: () => ({ code: totp(w.twoFactorSecret) }), limit: TOO_LARGE },
    disable_two_factor: { user: w.twoFactor, body: { code: '000000' }, limit: TOO_LARGE },
    update_profile: { user: w.accountUser, body: { displayName: 'Yeni görünen' } },
    mark_all_activity_read: { body: {} },
    mark_activity_read: { body: {} },
    admin_update_organization: { body: { name: 'Kurum adı' } },
    admin_revoke_member_sessions: { body: {} },
    admin_set_project_access: { body: { visible: true }, path: at({ member: w.peer }) },
    admin_set_channel_access: { body: { visible: true } },
    admin_update_project: { body: { description: 'açıklama' } },
    admin_transfer_ownership: { body: {}, path: fill(path, { ...w, member: w.heir }) },
    admin_set_member_permissions: { body: { allow: ['message.send'], deny: ['voice.video'] } },
    admin_ban_member: { body: { reason: 'kural dışı' }, path: fill(path, { ...w, member: w.victim }) },
    admin_create_invite: { body: { maxUses: 5, expiresInDays: 7 } },
    admin_rotate_invite: { body: {} },
    set_channel_permission_override: { body: { allow: ['message.send'], deny: ['voice.video'] } },
    join_invite: { user: w.joiner, body: {} },
    create_community_project: { body: { name: 'Topluluk', slug: `topluluk-${w.k}`, organizationId: w.org } },
    join_project_by_code: { user: w.joiner2, body: { code: w.invite2 } },
    leave_project: { user: w.member, body: {} },
    open_direct_conversation_handler: { body: { userId: w.member.id } },
    send_direct_message: { body: { content: 'özel' } },
    edit_direct_message: { body: { content: 'düzeltildi' }, path: fill(path, { ...w, ...directPath }) },
    toggle_direct_message_reaction: { body: { emoji: '👍' }, path: fill(path, { ...w, ...directPath }) },
    mark_direct_conversation_read: { body: {} },
    set_direct_conversation_hidden: { body: { hidden: false } },
    announce_server: { user: null, body: { id: 'kimlik', key: 'anahtar', name: 'Sunucu', url: 'http://127.0.0.1:1' } },
    remove_directory_entry: { user: null, body: { id: 'kimlik', key: 'anahtar' }, limit: INVALID_BODY },
    join_directory_server: { user: null, body: { code: 'KOD' }, limit: INVALID_BODY },
    check_access_code: { user: null, body: { code: 'kod' }, limit: INVALID_BODY },
    join_public_project: { user: w.stranger, body: {} },
    create_document: { body: { title: 'Yeni belge', kind: 'PAGE' } },
    create_document_folder: { body: { name: 'Yeni klasör' } },
    rename_document_folder: { body: { name: 'Başka ad' } },
    update_document_handler: { body: { title: 'Başlık', content: { type: 'doc', content: [] } } },
    set_document_permission: { body: { access: 'READ' } },
    send_friend_request: { body: { userId: w.stranger.id } },
    accept_friend_request: { body: {} },
    decline_friend_request: { body: {}, path: path.replace('{requestId}', w.decline) },
    block_user: { body: {}, path: path.replace('{userId}', w.stranger.id) },
    create_chat_group: { body: { name: 'Yeni grup', userIds: [w.member.id], projectId: w.project.id } },
    rename_chat_group: { body: { name: 'Grup adı' } },
    add_group_members_handler: { body: { userIds: [w.heir.id] } },
    leave_chat_group: { user: w.member, body: {} },
    send_group_message: { body: { content: 'gruba' } },
    reply_to_group_message: { body: { content: 'yanıt' }, path: fill(path, { ...w, ...groupMessagePath }) },
    edit_group_message: { body: { content: 'düzeltildi' }, path: fill(path, { ...w, ...groupMessagePath }) },
    toggle_group_message_reaction_handler: { body: { emoji: '👍' }, path: fill(path, { ...w, ...groupMessagePath }) },
    mark_chat_group_read: { body: {} },
    create_note: { body: { title: 'Yeni not', body: 'metin' } },
    update_note: { body: { title: 'Not başlığı', version: 1 } },
    create_organization: { body: { name: 'Yeni kurum', slug: `yeni-kurum-${w.k}` } },
    join_organization: { user: w.stranger, body: { code: w.invite } },
    set_preference: { body: { kind: 'CHANNEL', targetId: w.channel, starred: true } },
    create_hub_post: { body: { content: 'yeni duyuru' } },
    update_hub_post: { body: { content: 'düzeltilmiş duyuru' } },
    create_achievement: { body: { title: 'Yeni başarım', description: 'açıklama', icon: '⭐' } },
    update_achievement: { body: { title: 'Başarım adı', description: 'açıklama', icon: '⭐' } },
    set_achievement_unlock: { body: { unlocked: true } },
    put_review: { user: w.member, body: { recommended: true, body: 'güzel' } },
    create_organization_project: { body: { name: 'Proje', slug: `proje-${w.k}` } },
    update_organization_project: { body: { description: 'yeni açıklama' } },
    create_channel: { body: { name: 'kanal', type: 'TEXT', categoryId: w.category } },
    update_channel: { body: { name: 'kanal-adi', topic: 'konu' } },
    mark_channel_read: { body: {} },
    create_channel_category: { body: { name: 'KATEGORİ' } },
    post_channel_message: { body: { content: 'mesaj' } },
    edit_channel_message: { body: { content: 'düzeltildi' } },
    forward_channel_message: { body: { targetChannelId: w.other } },
    react_to_channel_message: { body: { emoji: '👍' } },
    reply_to_channel_message: { body: { content: 'yanıt' } },
    reply_to_topic: { body: { content: 'konuya yanıt' }, path: fill(path, { ...w, channel: w.forum }) },
    create_release: { body: { channel: 'beta', version: '2.0.0', executable: 'Game.exe', files: [{ path: 'Game.exe', size: 4, chunks: [sha256(`yeni ${w.k}`)] }] } },
    update_release: { body: { notes: 'notlar' } },
    upload_release_chunk: { body: {} },
    check_missing_chunks: { body: { hashes: [sha256(w.chunk), sha256(w.bigChunk)] } },
    publish_release: { body: {} },
    set_release_live: { body: { channel: 'stable', version: '1.0.0' } },
    report_release_install: { user: w.member, body: { deviceId: `cihaz-${w.k}`, status: 'INSTALLED', clientVersion: '1.0.0' } },
    create_role: { body: { name: 'Yeni rol', handle: `yeni-rol-${w.k}` }, unique: 'handle' },
    update_role: { body: { name: 'Rol adı' } },
    set_role_permissions: { body: { permissions: ['message.send', 'voice.video'] } },
    add_role_member: { body: {} },
    link_role_group: { body: {}, path: fill(path, { ...w, ...userGroupPath }) },
    add_screenshot: { body: { uploadPath: w.upload.url, width: 2, height: 2, caption: 'ekran' } },
    update_screenshot: { body: { caption: 'yeni yazı' } },
    update_server_settings: { body: { name: 'Sunucu adı' } },
    revoke_user_sessions: { body: {} },
    reset_user_two_factor: { body: {} },
    ban_user: { body: { reason: 'kural dışı' }, path: fill(path, { ...w, member: w.victim }) },
    set_server_permissions: { body: { permissions: ['server.ban'] } },
    enter_project: { body: {} },
    transfer_project_owner: { body: { userId: w.heir.id } },
    restore_project: { body: {} },
    create_board: { body: { name: 'Yeni pano' } },
    rename_board: { body: { name: 'Pano adı' } },
    create_sprint: { body: { name: 'Yeni sprint' } },
    update_sprint: { body: { name: 'Sprint adı' } },
    create_task: { body: { title: 'Yeni görev' } },
    update_task_handler: { body: { title: 'Görev adı' } },
    move_task: { body: { status: 'DONE' } },
    create_task_comment: { body: { content: 'yeni yorum' } },
    edit_task_comment: { body: { content: 'düzeltildi' } },
    toggle_task_comment_reaction: { body: { emoji: '👍' } },
    request_shutdown: { user: null, body: { token: 'yanlis' } },
    create_upload: { body: { name: 'b.png', type: 'image/png', data: `data:image/png;base64,${PNG.toString('base64')}` } },
    create_user_group: { body: { name: 'Yeni ekip', handle: `yeni-ekip-${w.k}` } },
    update_user_group: { body: { name: 'Ekip adı' }, path: fill(path, { ...w, ...userGroupPath }) },
    add_user_group_members: { body: { userIds: [w.member.id] }, path: fill(path, { ...w, ...userGroupPath }) },
  };
  const found = plans[handler];
  if (!found) return undefined;
  return { user: found.user === undefined ? o : found.user, path: found.path ?? fill(path, w), body: found.body, limit: found.limit };
}

// The routes whose request changes who may do what or join with what in the world: sent after the others.
const LAST = ['admin_rotate_invite', 'leave_chat_group', 'admin_ban_member', 'ban_user', 'admin_transfer_ownership', 'transfer_project_owner', 'leave_project'];

function routes() {
  const rows = readFileSync(new URL('../unit/http/data/routes.tsv', import.meta.url), 'utf8').trim().split('\n').slice(1).map((l) => l.split('\t'));
  const sent = rows.filter(([, method]) => ['POST', 'PUT', 'PATCH'].includes(method)).map(([, method, path, , handler]) => ({ method, path, handler }));
  const late = (r) => LAST.indexOf(r.handler);
  return [...sent.filter((r) => late(r) < 0), ...sent.filter((r) => late(r) >= 0).sort((a, b) => late(a) - late(b))];
}

test('every POST, PUT and PATCH route answers its five forms alike', { timeout: 600000 }, async () => {
  // The server is set up before any world, so that the setup route refuses each form alike.
  const admin = seedUser(server);
  sql(server, `UPDATE "User" SET role = 'ADMIN' WHERE id = ${q(admin.id)}`);
  const worlds = [];
  // The chunk route sends the big chunk in the padded form and the small one otherwise; the other
  // is stored already, so that the draft can be published.
  for (let k = 0; k < FORMS.length; k++) worlds.push(await routesWorld(server, k, { held: FORMS[k] === 'padded' ? 'small' : 'big' }));

  const unplanned = [];
  // Each route's handler may run several times in one world (a route under three prefixes); its
  // requests then differ by their count.
  const counts = worlds.map(() => new Map());
  for (const route of routes()) {
    const answers = [];
    for (const [k, form] of FORMS.entries()) {
      const w = worlds[k];
      const p = plan(route.handler, route.path, w);
      if (!p) {
        unplanned.push(route.handler);
        break;
      }
      const n = (counts[k].get(route.handler) ?? 0) + 1;
      counts[k].set(route.handler, n);
      let value = typeof p.body === 'function' ? p.body() : p.body;
      if (value.handle) value = { ...value, handle: `${value.handle}-${n}` };
      if (value.slug) value = { ...value, slug: `${value.slug}-${n}` };
      let body = json(value);
      let path = p.path;
      if (route.handler === 'upload_release_chunk') {
        const bytes = form === 'padded' ? w.bigChunk : w.chunk;
        body = { type: 'application/octet-stream', bytes, padded: bytes };
        path = path.replace('{hash}', sha256(bytes));
      }
      const answer = await send(form, route.method, path, p.user?.token, body);
      answers.push({ form, answer, limit: p.limit });
    }
    if (answers.length < FORMS.length) continue;
    const [first] = answers;
    for (const { form, answer, limit } of answers.slice(1)) {
      const want = form === 'padded' && limit ? limit : first.answer;
      assert.deepEqual(answer, want, `${route.method} ${route.path} (${route.handler}): ${form} against ${first.form}`);
    }
    assert.ok(first.answer.status < 500, `${route.method} ${route.path}: ${JSON.stringify(first.answer)}`);
  }
  assert.deepEqual(unplanned, [], 'routes without a planned request');
  session?.close();
});

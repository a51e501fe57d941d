// Editing documents: the order of the checks, what an edit writes, the size limit measured as
// JavaScript measures the content's JSON text, "document:updated", and the mention notices.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { ISO_MS, validation } from './lib/answers.mjs';
import { q } from './lib/sql.mjs';
import { castPerFile, heard as heardBy, texts } from './notes-fixture.mjs';

// ali owns the documents; veli reads, can writes, deniz and ece are members without access.
const WHO = ['ali', 'veli', 'can', 'deniz', 'ece'];
const c = castPerFile({ ali: {}, veli: {}, can: {}, deniz: {}, ece: {}, outsider: { project: false } }, WHO);

const docs = (rest = '', project) => `${c.base(project)}/documents${rest}`;
const json = { 'content-type': 'application/json' };

// A page of ali's, read by veli and written by can.
async function page(title = 'Sayfa') {
  const d = (await c.call('ali', 'POST', docs(), { title, kind: 'PAGE' })).json;
  for (const [user, access] of [['veli', 'READ'], ['can', 'WRITE']]) {
    const r = await c.call('ali', 'PUT', docs(`/${d.id}/permissions/${c.users[user].id}`), { access });
    assert.equal(r.status, 200, r.text);
  }
  return d;
}
const edit = (user, d, body, extra) => c.call(user, 'PATCH', docs(`/${d.id}`), body, extra);
const stored = (d) => JSON.parse(c.server.sql(`SELECT json_build_object('title', title, 'content', content, 'folderId', "folderId",
  'updatedAt', to_char("updatedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"')) FROM "ProjectDocument" WHERE id = ${q(d.id)}`));

const heard = (event, change) => heardBy(c, WHO, texts(event), change);

test('the checks in their order: field rules, access, read-only, the null title, the empty title', async () => {
  const d = await page();
  const before = stored(d);
  const cases = [
    ['outsider', { title: 5 }, 400, validation('title')],
    ['deniz', { title: 5 }, 400, validation('title')],
    ['veli', { title: 5 }, 400, validation('title')],
    ['ali', { content: 5, title: '' }, 400, validation('title')],
    ['ali', { title: 'a'.repeat(101) }, 400, validation('title')],
    ['ali', { content: [] }, 400, validation('content')],
    ['ali', { content: 'x', folderId: 1 }, 400, validation('content')],
    ['ali', { folderId: 1 }, 400, validation('folderId')],
    ['deniz', {}, 404, { code: 'DOCUMENT_NOT_FOUND', message: 'Doküman bulunamadı.' }],
    ['deniz', { title: null }, 404, { code: 'DOCUMENT_NOT_FOUND', message: 'Doküman bulunamadı.' }],
    ['veli', {}, 403, { code: 'DOCUMENT_READ_ONLY', message: 'Bu doküman yalnızca okunabilir.' }],
    ['veli', { title: null }, 403, { code: 'DOCUMENT_READ_ONLY', message: 'Bu doküman yalnızca okunabilir.' }],
    ['ali', { title: null, content: { body: 'yeni' } }, 400, validation('title')],
    ['can', { title: '  \t ', content: { body: 'yeni' } }, 400, { code: 'DOCUMENT_TITLE', message: 'Doküman adı boş bırakılamaz.' }],
    ['ali', { content: { body: 'yeni' }, folderId: randomUUID() }, 400,
      { code: 'DOCUMENT_FOLDER_NOT_FOUND', message: 'Doküman klasörü bulunamadı.' }],
  ];
  for (const [user, body, status, expected] of cases) {
    const r = await edit(user, d, body);
    assert.equal(r.status, status, `${user} ${JSON.stringify(body)}`);
    assert.equal(r.text, JSON.stringify(expected), `${user} ${JSON.stringify(body)}`);
  }
  assert.deepEqual(stored(d), before);
});

test('what an edit writes: the trimmed title, the content as sent, the folder', async () => {
  const d = await page();
  const f = (await c.call('ali', 'POST', docs('/folders'), { name: `Klasör ${randomUUID().slice(0, 4)}` })).json;
  const foreign = (await c.call('owner', 'POST', docs('/folders', c.other), { name: 'Başka' })).json;
  await new Promise((r) => setTimeout(r, 5));
  const r = await edit('can', d, { title: ' Yeni ad ', content: { body: '<p>metin</p>', z: 1, a: [true] }, folderId: f.id, kind: 'CANVAS' });
  assert.equal(r.status, 200);
  assert.deepEqual([r.json.title, r.json.kind, r.json.folderId, r.json.access], ['Yeni ad', 'PAGE', f.id, 'WRITE']);
  assert.ok(r.text.includes('"content":{"a":[true],"z":1,"body":"<p>metin</p>"}'), r.text);
  assert.ok(r.json.updatedAt > d.updatedAt);
  assert.match(r.json.updatedAt, ISO_MS);

  const steps = [
    [{}, f.id, false],                     // nothing named: nothing moves
    [{ content: null }, f.id, false],      // a null content is no content
    [{ title: 'Yeni ad' }, f.id, true],    // the same title still moves updatedAt
    [{ folderId: '' }, null, true],
    [{ folderId: f.id }, f.id, true],
    [{ folderId: null }, null, true],
  ];
  let last = stored(d);
  for (const [body, folderId, moves] of steps) {
    await new Promise((res) => setTimeout(res, 5));
    const e = await edit('ali', d, body);
    assert.equal(e.status, 200, JSON.stringify(body));
    const now = stored(d);
    assert.equal(now.folderId, folderId, JSON.stringify(body));
    assert.deepEqual(now.content, last.content);
    assert.equal(now.updatedAt !== last.updatedAt, moves, JSON.stringify(body));
    assert.equal(e.json.updatedAt, now.updatedAt);
    last = now;
  }
  const moved = await edit('ali', d, { folderId: foreign.id });
  assert.equal(moved.json.code, 'DOCUMENT_FOLDER_NOT_FOUND');
});

test('"document:updated" goes to the owner, every holder and the editor, also for an empty edit', async () => {
  const d = await page();
  for (const editor of ['ali', 'can']) {
    const { out } = await heard('document:updated', () => edit(editor, d, editor === 'ali' ? {} : { title: 'can' }));
    const payload = JSON.stringify({ projectId: c.p.id, documentId: d.id, editorId: c.users[editor].id });
    assert.deepEqual(out, { ali: [payload], veli: [payload], can: [payload], deniz: [], ece: [] }, editor);
  }
});

test('the size limit: 5,000,000 UTF-16 units of compact JSON pass, one more is refused', async () => {
  const d = await page();
  // Astral characters count two units, accented letters one, escapes as JavaScript writes them.
  const head = '"\\\n\u0001é';
  const build = (total) => {
    const rest = total - JSON.stringify({ text: head }).length;
    const astral = Math.floor(rest / 2);
    return { text: head + '😀'.repeat(astral) + 'é'.repeat(rest - 2 * astral) };
  };
  const exact = build(5_000_000);
  assert.equal(JSON.stringify(exact).length, 5_000_000);
  const r = await edit('ali', d, { content: exact });
  assert.equal(r.status, 200, r.text.slice(0, 200));
  assert.equal(r.json.content.text, exact.text);

  const over = { text: exact.text + 'é' };
  assert.equal(JSON.stringify(over).length, 5_000_001);
  const big = await edit('ali', d, { content: over, title: 'değişmez' });
  assert.equal(big.status, 400);
  assert.equal(big.text, JSON.stringify({ code: 'DOCUMENT_TOO_LARGE', message: 'Doküman içeriği çok büyük.' }));
  assert.equal(c.server.sql(`SELECT title FROM "ProjectDocument" WHERE id = ${q(d.id)}`).trim(), 'Sayfa');
});

test('mention notices: newly named users who own or hold the document, once', async () => {
  const d = await page('Eski başlık');
  const u = c.users;
  // One edit names a reader, a member without access, the editor himself and nobody.
  let { out } = await heard('activity:new', () => edit('ali', d, {
    title: 'Yeni başlık',
  content: { body: `<b>@${u.veli.username}</b> @${u.deniz.username} @${u.ali.username} @kimse` },
  }));
  assert.equal(out.veli.length, 1);
  assert.deepEqual([out.ali, out.can, out.deniz, out.ece], [[], [], [], []]);
  const a = JSON.parse(out.veli[0]).activity;
  assert.deepEqual(Object.keys(a), ['id', 'organizationId', 'userId', 'actorId', 'kind', 'projectId', 'channelId',
    'channelName', 'groupId', 'groupName', 'boardId', 'taskId', 'documentId', 'messageId', 'parentId', 'emoji',
    'preview', 'readAt', 'createdAt', 'actor']);
  assert.deepEqual(
    { ...a, id: 0, createdAt: 0 },
    { id: 0, organizationId: c.org, userId: u.veli.id, actorId: u.ali.id, kind: 'MENTION', projectId: c.p.id, channelId: null,
      channelName: 'Eski başlık', groupId: null, groupName: null, boardId: null, taskId: null, documentId: d.id,
      messageId: null, parentId: null, emoji: null,
      preview: `@${u.veli.username} @${u.deniz.username} @${u.ali.username} @kimse`, readAt: null,
      createdAt: 0, actor: { id: u.ali.id, username: u.ali.username, displayName: u.ali.displayName } });
  // The notice comes before the update event.
  const names = c.clients.veli.names().filter((n) => n === 'activity:new' || n === 'document:updated');
  assert.deepEqual(names, ['activity:new', 'document:updated']);

  // The same content again, a mention kept, and a title-only edit: nobody.
  ({ out } = await heard('activity:new', () => edit('ali', d, { content: { body: `@${u.veli.username}` } })));
  assert.deepEqual(Object.values(out).flat(), []);
  // The writer names the owner: the owner hears of it.
  ({ out } = await heard('activity:new', () => edit('can', d, { content: { body: `@${u.veli.username} @${u.ali.username}` } })));
  assert.equal(out.ali.length, 1);
  assert.equal(JSON.parse(out.ali[0]).activity.actorId, u.can.id);
  assert.deepEqual([out.veli, out.can], [[], []]);
  // Taken out and put back: noticed again.
  await edit('ali', d, { content: { body: 'yok' } });
  ({ out } = await heard('activity:new', () => edit('ali', d, { content: { x: `@${u.veli.username}` } })));
  assert.equal(out.veli.length, 1);
  // Mentions in the title are not searched; no content, no notices.
  ({ out } = await heard('activity:new', () => edit('ali', d, { title: `@${u.can.username}`, content: null })));
  assert.deepEqual(Object.values(out).flat(), []);
});

test('a user group named in a document notices each of its members who owns or holds it', async () => {
  const d = await page();
  const g = randomUUID();
  const handle = `ekip${randomUUID().slice(0, 4)}`;
  c.server.sql(`INSERT INTO "UserGroup" (id, "organizationId", handle, name, "createdById", "updatedAt", "projectId")
              VALUES (${q(g)}, ${q(c.org)}, ${q(handle)}, 'Ekip', ${q(c.users.ali.id)}, now(), ${q(c.p.id)});
              INSERT INTO "UserGroupMember" ("groupId", "userId")
              VALUES (${q(g)}, ${q(c.users.can.id)}), (${q(g)}, ${q(c.users.ece.id)}), (${q(g)}, ${q(c.users.ali.id)})`);
  const { out } = await heard('activity:new', () => edit('ali', d, { content: { body: `selam @${handle}` } }));
  assert.equal(out.can.length, 1);
  assert.deepEqual([out.ali, out.veli, out.deniz, out.ece], [[], [], [], []]);
});

test('the plain text of content follows JavaScript\'s property order, tags made blanks', async () => {
  const d = await page();
  const v = c.users.veli.username;
  // Sent as text, so that the keys reach the c.server in this order.
  const text = `{"b":"@${v}","-1":"m<i>x</i>y","01":"z","1":"bir","0":["sıfır",2,null]}`;
  const { out } = await heard('activity:new', () => edit('ali', d, undefined, { raw: `{"content":${text}}`, headers: json }));
  const expected = Object.values(JSON.parse(text)).map((x) => (Array.isArray(x) ? x.map((e) => (typeof e === 'string' ? e : '')).join(' ') : x))
    .join(' ').replaceAll(/<[^>]+>/g, ' ').replaceAll(/\s+/g, ' ').trim();
  assert.equal(expected, `sıfır bir @${v} m x y z`);
  assert.equal(JSON.parse(out.veli[0]).activity.preview, expected);
});

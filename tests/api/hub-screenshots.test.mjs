// Project screenshots over HTTP, on a server whose local zone is Europe/Berlin: the list's order,
// page size, cursor and taker filter; adding with its checks in order, the upload's metadata, the
// release, the size and the time taken; the caption edit and the delete; who hears of each.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ISO_MS, PROJECT_NOT_FOUND, validation } from './lib/answers.mjs';
import { q } from './lib/sql.mjs';
import { castPerFile, heard as heardBy } from './notes-fixture.mjs';
import { hubDenied, userObject } from './hub-fixture.mjs';

const WHO = ['manager', 'plain', 'outsider', 'stranger'];
const c = castPerFile({
  manager: {},
  plain: { deny: ['channel.manage'] },
  taker: { deny: ['channel.manage'] },
  outsider: { project: false },
  stranger: { org: false },
}, WHO, { env: { TZ: 'Europe/Berlin' } });

const shots = (rest = '', project = c.p) => `${c.base(project)}/screenshots${rest}`;
const KEYS = ['id', 'projectId', 'userId', 'uploadPath', 'width', 'height', 'size', 'caption', 'releaseId', 'takenAt', 'createdAt', 'user'];
const UPLOAD_REFUSED = { code: 'SCREENSHOT_UPLOAD', message: 'Yüklenen dosya bulunamadı ya da sana ait bir görsel değil.' };
const NOT_FOUND = { code: 'SCREENSHOT_NOT_FOUND', message: 'Ekran görüntüsü bulunamadı.' };
const DAY = 86400000;

// The screenshot events each listener heard while `change` ran, as [event, payload JSON].
const heard = (change) =>
  heardBy(c, WHO, (client) => client.events.filter(([n]) => n.startsWith('screenshot:')).map(([n, p]) => [n, JSON.stringify(p)]), change);
const NOBODY = Object.fromEntries(WHO.map((k) => [k, []]));
const toMembers = (event, payload) => ({ manager: [[event, payload]], plain: [[event, payload]], outsider: [], stranger: [] });

// An upload path with its metadata file written beside the (absent) stored file.
function upload(owner, { ext = 'png', type = 'image/png', size = 0, meta, raw, name = `${randomUUID()}.${ext}` } = {}) {
  const dir = c.server.env.KOVRA_UPLOAD_DIR;
  mkdirSync(dir, { recursive: true });
  const text = raw ?? JSON.stringify(meta ?? { name: 'shot.png', type, declaredType: type, size, userId: owner?.id });
  writeFileSync(join(dir, `${name}.json`), text);
  return `/uploads/${name}`;
}

async function add(user, body, status = 201) {
  const r = await c.call(user, 'POST', shots(), { width: 1920, height: 1080, ...body });
  assert.equal(r.status, status, r.text);
  return r.json;
}

const rows = () => c.sql(`SELECT count(*) FROM "ProjectScreenshot"`);

test('a screenshot is added as the database stored it and the online members hear of it', async () => {
  const path = upload(c.users.plain, { size: 2048 });
  const { answer, out } = await heard(() => c.call('plain', 'POST', shots(), {
    uploadPath: path, width: 1920.0, height: 1080, size: 99, caption: '  iki\n\tkelime  ', releaseId: '', takenAt: null,
  }));
  assert.equal(answer.status, 201, answer.text);
  const s = answer.json;
  assert.deepEqual(Object.keys(s), KEYS);
  assert.match(s.takenAt, ISO_MS);
  assert.equal(answer.text, JSON.stringify({
    id: s.id, projectId: c.p.id, userId: c.users.plain.id, uploadPath: path, width: 1920, height: 1080, size: 2048,
    caption: 'iki kelime', releaseId: null, takenAt: s.takenAt, createdAt: s.createdAt, user: userObject(c.users.plain),
  }));
  assert.equal(s.takenAt, s.createdAt);
  assert.deepEqual(out, toMembers('screenshot:added', JSON.stringify({ projectId: c.p.id, screenshot: s })));
});

test('adding checks the body first and in order, then membership, path, size and upload', async () => {
  const mine = upload(c.users.plain);
  const cases = [
    ['outsider', {}, 400, validation('uploadPath')],
    ['outsider', { uploadPath: 5, width: 'x' }, 400, validation('uploadPath')],
    ['outsider', { uploadPath: '', width: 12.5 }, 400, validation('width')],
    ['outsider', { uploadPath: mine, width: '100' }, 400, validation('width')],
    ['outsider', { uploadPath: mine, width: 0 }, 400, validation('width')],
    ['outsider', { uploadPath: mine, height: -1 }, 400, validation('height')],
    ['outsider', { uploadPath: mine, height: null }, 400, validation('height')],
    ['outsider', { uploadPath: mine, size: -1 }, 400, validation('size')],
    ['outsider', { uploadPath: mine, size: 1.5 }, 400, validation('size')],
    ['outsider', { uploadPath: mine, size: '10' }, 400, validation('size')],
    ['outsider', { uploadPath: mine, caption: 'c'.repeat(501) }, 400, validation('caption')],
    ['outsider', { uploadPath: mine, caption: '\uFE0F'.repeat(501) }, 400, validation('caption')],
    ['outsider', { uploadPath: mine, caption: 5 }, 400, validation('caption')],
    ['outsider', { uploadPath: mine, releaseId: 5 }, 400, validation('releaseId')],
    ['outsider', { uploadPath: mine, takenAt: 1700000000000 }, 400, validation('takenAt')],
    ['outsider', { uploadPath: mine }, 404, PROJECT_NOT_FOUND],
    ['plain', { uploadPath: mine.replace('.png', '.gif') }, 400, { code: 'SCREENSHOT_PATH', message: 'Görüntü yolu geçersiz.' }],
    ['plain', { uploadPath: `${mine}/x.png` }, 400, { code: 'SCREENSHOT_PATH', message: 'Görüntü yolu geçersiz.' }],
    ['plain', { uploadPath: `${mine}\n` }, 400, { code: 'SCREENSHOT_PATH', message: 'Görüntü yolu geçersiz.' }],
    ['plain', { uploadPath: 'x', width: 7681 }, 400, { code: 'SCREENSHOT_PATH', message: 'Görüntü yolu geçersiz.' }],
    ['plain', { uploadPath: mine, width: 7681 }, 400, { code: 'SCREENSHOT_SIZE', message: 'Görüntü boyutu geçersiz (en çok 7680 px).' }],
    ['plain', { uploadPath: mine, height: 1e300 }, 400, { code: 'SCREENSHOT_SIZE', message: 'Görüntü boyutu geçersiz (en çok 7680 px).' }],
    ['manager', { uploadPath: mine }, 400, UPLOAD_REFUSED],
  ];
  for (const [user, body, status, answer] of cases) {
    const before = rows();
    const { answer: r, out } = await heard(() => c.call(user, 'POST', shots(), { width: 10, height: 10, ...body }));
    assert.equal(r.status, status, `${user} ${JSON.stringify(body).slice(0, 80)}: ${r.text}`);
    assert.equal(r.text, JSON.stringify(answer));
    assert.deepEqual(out, NOBODY);
    assert.equal(rows(), before);
  }
  // The bounds pass.
  await add('plain', { uploadPath: mine, width: 7680, height: 1, caption: '\u2764\uFE0F'.repeat(500) });
  // The pattern ignores letter case; the metadata is looked up under the name as sent.
  const capitals = `/UPLOADS/${mine.slice(9).toUpperCase()}`;
  assert.deepEqual((await c.call('plain', 'POST', shots(), { uploadPath: capitals, width: 5, height: 5 })).json, UPLOAD_REFUSED);
  const stored = upload(c.users.plain, { name: `${randomUUID().toUpperCase()}.PNG` });
  const made = await add('plain', { uploadPath: `/Uploads/${stored.slice(9)}` });
  assert.equal(made.uploadPath, `/Uploads/${stored.slice(9)}`);
});

test('the upload must be the caller\'s PNG, JPEG or WebP image, by its metadata', async () => {
  const { plain, manager } = c.users;
  const refusedUploads = [
    upload(manager),
    upload(plain, { type: 'image/gif' }),
    upload(plain, { type: 'text/plain', ext: 'jpg' }),
    upload(plain, { raw: '[1]' }),
    upload(plain, { raw: '{"userId":' }),
    upload(plain, { raw: Buffer.concat([Buffer.from(`{"userId":"${plain.id}","type":"image/png","name":"`), Buffer.from([0xff]), Buffer.from('"}')]) }),
    upload(plain, { meta: { type: 'image/png' } }),
    `/uploads/${randomUUID()}.webp`,
  ];
  for (const path of refusedUploads) {
    const r = await c.call('plain', 'POST', shots(), { uploadPath: path, width: 5, height: 5 });
    assert.equal(r.text, JSON.stringify(UPLOAD_REFUSED), path);
  }
  // Letter case of the type, leading byte order marks, each extension.
  const accepted = [
    upload(plain, { type: 'IMAGE/PNG' }),
    upload(plain, { ext: 'jpeg', type: 'image/jpeg', raw: `\uFEFF\uFEFF${JSON.stringify({ userId: plain.id, type: 'image/jpeg' })}` }),
    upload(plain, { ext: 'Jpg', type: 'image/jpeg' }),
    upload(plain, { ext: 'webp', type: 'image/webp' }),
  ];
  for (const path of accepted) await add('plain', { uploadPath: path });
});

test('the release is kept only when it is one of the project\'s own', async () => {
  const release = (project) => {
    const id = randomUUID();
    c.sql(`INSERT INTO "Release" (id, "projectId", channel, version, status, executable, "createdById", "updatedAt")
           VALUES (${q(id)}, ${q(project.id)}, 'stable', ${q(id.slice(0, 8))}, 'DRAFT', 'oyun.exe', ${q(c.users.owner.id)}, now())`);
    return id;
  };
  const own = release(c.p);
  const foreign = release(c.other);
  const cases = [[own, own], [foreign, null], [randomUUID(), null], [null, null]];
  for (const [sent, stored] of cases) {
    assert.equal((await add('plain', { uploadPath: upload(c.users.plain), releaseId: sent })).releaseId, stored, String(sent));
  }
});

test('the size: the stored length first, the reported one when the metadata has none; too large is a bad field', async () => {
  const { plain } = c.users;
  const cases = [
    [{ size: 0 }, { size: 1234 }, 1234],
    [{ size: 0 }, {}, 0],
    [{ size: '512' }, { size: 7 }, 512],
    [{ size: 'abc' }, { size: 7 }, 7],
    [{ size: -5 }, { size: 7 }, 0],
    [{ size: 10.9 }, {}, 10],
    [{ size: 5000 }, { size: 3e9 }, 5000],
    [{ size: 0 }, { size: 2147483647 }, 2147483647],
  ];
  for (const [meta, body, stored] of cases) {
    const path = upload(plain, { meta: { userId: plain.id, type: 'image/png', ...meta } });
    assert.equal((await add('plain', { uploadPath: path, ...body })).size, stored, JSON.stringify([meta, body]));
  }
  // A reported size beyond the column is the client's fault, answered after the other checks.
  const path = upload(plain, { meta: { userId: plain.id, type: 'image/png', size: 0 } });
  const before = rows();
  const r = await c.call('plain', 'POST', shots(), { uploadPath: path, width: 5, height: 5, size: 2147483648 });
  assert.equal(r.status, 400);
  assert.equal(r.text, JSON.stringify(validation('size')));
  assert.equal(rows(), before);
  const outsider = await c.call('outsider', 'POST', shots(), { uploadPath: path, width: 5, height: 5, size: 2147483648 });
  assert.deepEqual(outsider.json, PROJECT_NOT_FOUND);
});

// Berlin's offset from UTC at an instant, in minutes, from Node's own zone data.
function berlinOffsetMinutes(utcMillis) {
  const parts = new Intl.DateTimeFormat('en-US', { timeZone: 'Europe/Berlin', timeZoneName: 'longOffset' }).formatToParts(new Date(utcMillis));
  const m = parts.find((p) => p.type === 'timeZoneName').value.match(/GMT([+-])(\d\d):(\d\d)/);
  return m ? (m[1] === '-' ? -1 : 1) * (Number(m[2]) * 60 + Number(m[3])) : 0;
}

// The last Sunday of a month of a year, as "YYYY-MM-DD".
function lastSunday(year, month) {
  const d = new Date(Date.UTC(year, month, 0));
  d.setUTCDate(d.getUTCDate() - d.getUTCDay());
  return d.toISOString().slice(0, 10);
}

// The latest last Sunday of the month that lies at least a day back.
function latestWithinYear(month) {
  const year = new Date().getUTCFullYear();
  for (const y of [year, year - 1]) {
    const day = lastSunday(y, month);
    if (Date.parse(`${day}T12:00:00Z`) < Date.now() - DAY) return day;
  }
  throw new Error('no such day');
}

test('the time taken: UTC, bare dates and Berlin\'s local time inside the window; now for anything else', async () => {
  const takenAt = async (value) => {
    const s = await add('plain', { uploadPath: upload(c.users.plain), takenAt: value });
    return { taken: Date.parse(s.takenAt), created: Date.parse(s.createdAt) };
  };
  const gap = `${latestWithinYear(3)}T02:30:00`; // the clock jumps from 02:00 to 03:00
  const repeat = `${latestWithinYear(10)}T02:30`; // the clock shows 02:00-03:00 twice
  const iso = (ms) => new Date(ms).toISOString();
  const day = new Date(Date.now() - 40 * DAY).toISOString().slice(0, 10);
  const local = `${day}T13:14:15.678`;
  const localUtc = Date.parse(`${local}Z`) - berlinOffsetMinutes(Date.parse(`${local}Z`)) * 60000;

  const cases = [
    [gap, 'now'],
    [repeat, 'now'],
    // An hour later the same days read in summer and in winter time.
    [gap.replace('T02:', 'T03:'), Date.parse(`${gap.slice(0, 10)}T01:30:00Z`)],
    [repeat.replace('T02:', 'T03:'), Date.parse(`${repeat.slice(0, 10)}T02:30:00Z`)],
    [local, localUtc],
    [`${day}T13:14`, Date.parse(`${day}T13:14:00Z`) - berlinOffsetMinutes(Date.parse(`${day}T13:14Z`)) * 60000],
    [day, Date.parse(`${day}T00:00:00Z`)],
    [iso(Date.now() - 365 * DAY + 60000), 'kept'],
    [iso(Date.now() - 366 * DAY), 'now'],
    [iso(Date.now() + 4 * 60000), 'kept'],
    [iso(Date.now() + 10 * 60000), 'now'],
    ['dün', 'now'],
    ['', 'now'],
  ];
  for (const [value, expected] of cases) {
    if (typeof expected === 'number' && expected < Date.now() - 364 * DAY) continue; // out of the window this time of year
    const { taken, created } = await takenAt(value);
    if (expected === 'now') assert.equal(taken, created, value);
    else if (expected === 'kept') assert.equal(taken, Date.parse(value), value);
    else assert.equal(taken, expected, value);
  }
});

test('the list: newest taken first, then newest added, with page size, cursor and taker filter', async () => {
  const project = { id: randomUUID() };
  c.sql(`INSERT INTO "Project" (id, name, slug, "ownerId", "organizationId", "updatedAt")
           VALUES (${q(project.id)}, 'S', ${q(project.id)}, ${q(c.users.owner.id)}, ${q(c.org)}, now());
         INSERT INTO "ProjectMember" ("projectId", "userId", role) VALUES (${q(project.id)}, ${q(c.users.owner.id)}, 'OWNER'),
           (${q(project.id)}, ${q(c.users.taker.id)}, 'MEMBER')`);
  const ids = [];
  const rows = [];
  for (let i = 0; i < 205; i++) {
    const id = randomUUID();
    ids.push(id);
    const user = i % 5 === 0 ? c.users.taker : c.users.owner;
    // Pairs share their takenAt; the later one of a pair was added later.
    const taken = new Date(Date.UTC(2026, 0, 1) + Math.floor(i / 2) * 60000).toISOString();
    rows.push(`(${q(id)}, ${q(project.id)}, ${q(user.id)}, '/uploads/x.png', 1, 1, ${q(taken)}, ${q(new Date(Date.UTC(2026, 1, 1) + i).toISOString())})`);
  }
  c.sql(`INSERT INTO "ProjectScreenshot" (id, "projectId", "userId", "uploadPath", width, height, "takenAt", "createdAt")
         VALUES ${rows.join(', ')}`);
  const newestFirst = [...ids].reverse();
  const list = async (query = '') => {
    const r = await c.call('taker', 'GET', `${shots('', project)}${query}`);
    assert.equal(r.status, 200, r.text);
    return r.json;
  };
  const first = await list();
  assert.deepEqual(first.map((s) => s.id), newestFirst.slice(0, 60));
  assert.equal(first[1].takenAt, first[2].takenAt);
  assert.deepEqual(Object.keys(first[0]), KEYS);
  const limits = [['0', 1], ['-5', 1], ['500', 200], ['abc', 60], ['inf', 60], ['2.9', 2], [' 7 ', 7], ['', 60]];
  for (const [limit, length] of limits) {
    assert.equal((await list(`?limit=${encodeURIComponent(limit)}`)).length, length, limit);
  }
  // A cursor equal to a takenAt leaves out every screenshot taken at that moment.
  const older = await list(`?before=${encodeURIComponent(first[1].takenAt)}&limit=3`);
  assert.deepEqual(older.map((s) => s.id), newestFirst.slice(3, 6));
  assert.deepEqual((await list('?before=2026-01-01')).map((s) => s.id), newestFirst.slice(0, 60));
  const taker = await list(`?userId=${c.users.taker.id}&limit=200`);
  assert.deepEqual(taker.map((s) => s.id), newestFirst.filter((_, i) => (204 - i) % 5 === 0));
  assert.equal((await list('?userId=')).length, 60);
  // The list asks for membership.
  const r = await c.call('plain', 'GET', shots('', project));
  assert.deepEqual([r.status, r.json], [404, PROJECT_NOT_FOUND]);
});

test('the caption edit: the taker or channel.manage; an empty body keeps, null clears', async () => {
  const s = await add('plain', { uploadPath: upload(c.users.plain), caption: 'ilk' });
  const edit = (user, body, id = s.id) => heard(() => c.call(user, 'PATCH', shots(`/${id}`), body));
  const refusals = [
    ['outsider', { caption: 5 }, 400, validation('caption')],
    ['outsider', { caption: 'c'.repeat(501) }, 400, validation('caption')],
    ['outsider', {}, 404, PROJECT_NOT_FOUND],
    ['taker', {}, 404, hubDenied('Bu görüntüyü düzenleyemezsin.')],
  ];
  for (const [user, body, status, answer] of refusals) {
    const { answer: r, out } = await edit(user, body);
    assert.equal(r.status, status, r.text);
    assert.equal(r.text, JSON.stringify(answer));
    assert.deepEqual(out, NOBODY);
  }
  const elsewhere = await c.call('owner', 'PATCH', shots(`/${randomUUID()}`), {});
  assert.deepEqual(elsewhere.json, NOT_FOUND);

  const steps = [
    ['plain', {}, 'ilk'],
    ['manager', { caption: '  yönetici\u3000yazdı ' }, 'yönetici yazdı'],
    ['plain', { caption: null }, null],
    ['plain', { caption: '\uFEFF \n' }, null],
    ['owner', { caption: 'son' }, 'son'],
  ];
  for (const [user, body, caption] of steps) {
    const { answer, out } = await edit(user, body);
    assert.equal(answer.status, 200, answer.text);
    assert.deepEqual([answer.json.caption, answer.json.id, answer.json.takenAt], [caption, s.id, s.takenAt]);
    assert.deepEqual(out, toMembers('screenshot:updated', JSON.stringify({ projectId: c.p.id, screenshot: answer.json })));
  }
});

test('the delete: the taker or channel.manage, the row goes and the image stays', async () => {
  const path = upload(c.users.plain);
  const imageFile = join(c.server.env.KOVRA_UPLOAD_DIR, path.slice(9));
  writeFileSync(imageFile, 'png bytes');
  const mine = await add('plain', { uploadPath: path });
  const takers = await add('taker', { uploadPath: upload(c.users.taker) });
  const foreign = randomUUID();
  c.sql(`INSERT INTO "ProjectScreenshot" (id, "projectId", "userId", "uploadPath", width, height)
         VALUES (${q(foreign)}, ${q(c.other.id)}, ${q(c.users.owner.id)}, '/uploads/x.png', 1, 1)`);
  const cases = [
    ['outsider', randomUUID(), 404, PROJECT_NOT_FOUND],
    ['stranger', mine.id, 404, PROJECT_NOT_FOUND],
    ['taker', mine.id, 404, hubDenied('Bu görüntüyü silemezsin.')],
    ['owner', foreign, 404, NOT_FOUND],
    ['plain', mine.id, 200, { ok: true }],
    ['plain', mine.id, 404, NOT_FOUND],
    ['manager', takers.id, 200, { ok: true }],
  ];
  for (const [user, id, status, answer] of cases) {
    const { answer: r, out } = await heard(() => c.call(user, 'DELETE', shots(`/${id}`)));
    assert.equal(r.status, status, `${user} ${id}: ${r.text}`);
    assert.equal(r.text, JSON.stringify(answer));
    assert.deepEqual(out, status === 200 ? toMembers('screenshot:deleted', JSON.stringify({ projectId: c.p.id, id })) : NOBODY);
  }
  assert.equal(c.sql(`SELECT count(*) FROM "ProjectScreenshot" WHERE id IN (${q(mine.id)}, ${q(takers.id)})`), '0');
  assert.equal(c.sql(`SELECT count(*) FROM "ProjectScreenshot" WHERE id = ${q(foreign)}`), '1');
  assert.ok(existsSync(imageFile));
});

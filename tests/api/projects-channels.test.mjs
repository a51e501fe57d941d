// Channels and channel categories: creating, renaming, setting a topic, moving to the recycle bin.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startProjectsWorld, denied, coded, VALIDATION, ORG_NOT_FOUND, PROJECT_NOT_FOUND, CHANNEL_NOT_FOUND, INTERNAL, ISO_MS,
  DAY_MS, q,
} from './projects-fixture.mjs';

let w;
let org;
let p;
let other;
let cats;

const NAME_TAKEN = coded('CHANNEL_NAME_TAKEN', 'Bu kategoride aynı isimde bir kanal var.', 'name');
const NAME_INVALID = coded('CHANNEL_NAME_INVALID', 'Geçerli bir kanal adı gir.', 'name');
const CATEGORY_NOT_FOUND = coded('CHANNEL_CATEGORY_NOT_FOUND', 'Kanal kategorisi bulunamadı.');
const MANAGE = denied('Kanalları yönet');

before(async () => {
  w = await startProjectsWorld();
  for (const key of ['owner', 'member', 'outsider', 'stranger']) w.addUser(key);
  org = w.addOrg('owner');
  w.joinOrg(org, 'member');
  w.joinOrg(org, 'stranger');
  p = await w.createProject('owner', org);
  other = await w.createProject('owner', org);
  w.addMember(p.id, 'member', { denied: ['channel.manage'] });
  cats = await w.categories('owner', org, p.id);
});
after(() => w?.stop());

const channelsPath = (project = p.id) => `/organizations/${org}/projects/${project}/channels`;
const categoriesPath = (project = p.id) => `/organizations/${org}/projects/${project}/channel-categories`;

async function createChannel(name, { category = cats['ÇALIŞMA'].id, type = 'TEXT', user = 'owner' } = {}) {
  return w.call(user, 'POST', channelsPath(), { categoryId: category, name, type });
}

test('creating a channel: 201 with the channel JSON at the next position', async () => {
  const k = await w.call('owner', 'POST', categoriesPath(), { name: 'Boş' });
  assert.equal(k.status, 201, k.text);
  const first = await createChannel('  Birinci  ', { category: k.json.id, type: 'FORUM' });
  assert.equal(first.status, 201, first.text);
  assert.deepEqual(Object.keys(first.json), ['id', 'name', 'topic', 'type', 'position']);
  assert.deepEqual({ ...first.json, id: undefined }, { id: undefined, name: 'Birinci', topic: null, type: 'FORUM', position: 0 });
  const second = await createChannel('ikinci', { category: k.json.id });
  const third = await createChannel('üçüncü', { category: k.json.id, type: 'VOICE' });
  assert.deepEqual([second.json.position, third.json.position], [1, 2]);
  // The highest position is free again once its channel is in the recycle bin.
  assert.equal((await w.call('owner', 'DELETE', `${channelsPath()}/${third.json.id}`)).status, 200);
  assert.equal((await createChannel('dördüncü', { category: k.json.id })).json.position, 2);
  const row = w.sql(`SELECT "createdAt" IS NOT NULL AND "deletedAt" IS NULL FROM "ProjectChannel" WHERE id = ${q(first.json.id)}`);
  assert.equal(row.trim(), 't');
});

test('channel names: counted as sent, trimmed, free in their category up to letter case', async () => {
  const heart = '\u2764\uFE0F';
  const cases = [
    ['a'.repeat(40), 201], ['b'.repeat(41), 400], [' ' + 'c'.repeat(40), 400], [heart.repeat(40), 201],
    ['d' + '\uFE0F\uFE0F' + 'd'.repeat(38), 201], ['e' + '\uFE0F\uFE0F' + 'e'.repeat(39), 400], ['', 400],
  ];
  for (const [name, status] of cases) {
    const r = await createChannel(name);
    assert.equal(r.status, status, `${JSON.stringify(name)}: ${r.text}`);
    if (status === 400) assert.deepEqual(r.json, VALIDATION('name'));
  }
  const blank = await createChannel('   ');
  assert.equal(blank.status, 409);
  assert.deepEqual(blank.json, NAME_INVALID);

  assert.equal((await createChannel('Belge')).status, 201);
  const taken = await createChannel('BELGE');
  assert.equal(taken.status, 409);
  assert.deepEqual(taken.json, NAME_TAKEN);
  assert.equal((await createChannel('belge', { category: cats.GENEL.id })).status, 201, 'another category is free');
  // No character acts as a pattern.
  assert.equal((await createChannel('a%b')).status, 201);
  assert.equal((await createChannel('a_b')).status, 201);
  assert.equal((await createChannel('axb')).status, 201);
  assert.deepEqual((await createChannel('A%B')).json, NAME_TAKEN);
  // A deleted channel does not hold its name.
  const gone = await createChannel('geçici');
  await w.call('owner', 'DELETE', `${channelsPath()}/${gone.json.id}`);
  assert.equal((await createChannel('Geçici')).status, 201);
});

test('creating a channel: the order of the refusals', async () => {
  const good = { categoryId: cats.GENEL.id, name: 'kanal', type: 'TEXT' };
  const cases = [
    ['owner', { ...good, categoryId: 5, name: '' }, 400, VALIDATION('categoryId')],
    ['owner', { ...good, type: 'text' }, 400, VALIDATION('type')],
    ['owner', { categoryId: cats.GENEL.id, name: 'kanal' }, 400, VALIDATION('type')],
    ['outsider', { ...good, type: 'x' }, 400, VALIDATION('type')],
    ['outsider', good, 404, ORG_NOT_FOUND],
    ['stranger', good, 404, PROJECT_NOT_FOUND],
    ['member', { ...good, categoryId: 'nope' }, 403, MANAGE],
    ['owner', { ...good, categoryId: '' }, 404, CATEGORY_NOT_FOUND],
    ['owner', { ...good, categoryId: (await w.categories('owner', org, other.id)).GENEL.id }, 404, CATEGORY_NOT_FOUND],
  ];
  for (const [user, body, status, answer] of cases) {
    const r = await w.call(user, 'POST', channelsPath(), body);
    assert.equal(r.status, status, `${user} ${JSON.stringify(body)}: ${r.text}`);
    assert.deepEqual(r.json, answer);
  }
});

test('updating a channel: rename, topic, the name test and its Turkish lower case', async () => {
  const general = (await w.channels('owner', org, p.id)).genel;
  const path = `${channelsPath()}/${general.id}`;

  const same = await w.call('owner', 'PATCH', path, { name: 'GENEL' });
  assert.equal(same.status, 200, same.text);
  assert.equal(same.json.name, 'GENEL');
  const back = await w.call('owner', 'PATCH', path, { name: 'genel', topic: '  konu satırı  ' });
  assert.deepEqual({ ...back.json, id: undefined },
    { id: undefined, name: 'genel', topic: 'konu satırı', type: 'TEXT', position: 1 });
  const unchanged = await w.call('owner', 'PATCH', path, {});
  assert.equal(unchanged.status, 200);
  assert.deepEqual(unchanged.json, back.json);
  const cleared = await w.call('owner', 'PATCH', path, { topic: '   ' });
  assert.equal(cleared.json.topic, null);
  assert.equal((await w.call('owner', 'PATCH', path, { topic: '' })).json.topic, null);

  // Another live channel of the category holds the name; Iris to iris finds the channel itself.
  assert.deepEqual((await w.call('owner', 'PATCH', path, { name: 'BaŞlanGıÇ' })).json, NAME_TAKEN);
  const iris = await createChannel('Iris', { category: cats.GENEL.id });
  const irisPath = `${channelsPath()}/${iris.json.id}`;
  assert.deepEqual((await w.call('owner', 'PATCH', irisPath, { name: 'iris' })).json, NAME_TAKEN);
  assert.deepEqual((await w.call('owner', 'PATCH', irisPath, { name: 'IRIS' })).json, NAME_TAKEN);
  // The same name under the Turkish lower case skips the test.
  assert.equal((await w.call('owner', 'PATCH', irisPath, { name: '\u0131ris' })).status, 200);

  const cases = [
    [{ name: 'x'.repeat(41) }, 400, VALIDATION('name')],
    [{ name: '', topic: 'x'.repeat(241) }, 400, VALIDATION('name')],
    [{ topic: 'x'.repeat(241) }, 400, VALIDATION('topic')],
    [{ topic: 5 }, 400, VALIDATION('topic')],
    [{ name: ' \t ' }, 409, NAME_INVALID],
    [{ name: null }, 400, VALIDATION('name')],
    [{ topic: null }, 400, VALIDATION('topic')],
  ];
  for (const [body, status, answer] of cases) {
    const r = await w.call('owner', 'PATCH', path, body);
    assert.equal(r.status, status, `${JSON.stringify(body)}: ${r.text}`);
    assert.deepEqual(r.json, answer);
  }
  assert.equal((await w.call('owner', 'PATCH', path, { topic: 'x'.repeat(240) })).status, 200);
  assert.equal(w.sql(`SELECT name FROM "ProjectChannel" WHERE id = ${q(general.id)}`).trim(), 'genel', 'refusals change nothing');
});

test('updating and deleting: the permission check comes before the channel lookup', async () => {
  const general = (await w.channels('owner', org, p.id)).genel;
  const foreign = (await w.channels('owner', org, other.id)).genel;
  for (const method of ['PATCH', 'DELETE']) {
    const body = method === 'PATCH' ? {} : undefined;
    const cases = [
      ['outsider', general.id, 404, ORG_NOT_FOUND],
      ['member', general.id, 403, MANAGE],
      ['owner', 'nope', 403, MANAGE],
      ['stranger', general.id, 403, MANAGE],
      // A channel of another project of the organization, under this project's path.
      ['owner', foreign.id, 404, CHANNEL_NOT_FOUND],
    ];
    for (const [user, channel, status, answer] of cases) {
      const r = await w.call(user, method, `${channelsPath()}/${channel}`, body);
      assert.equal(r.status, status, `${method} ${user} ${channel}: ${r.text}`);
      assert.deepEqual(r.json, answer);
    }
  }
});

test('deleting a channel: 30 days in the recycle bin, then it is gone', async () => {
  const c = await createChannel('silinecek');
  const path = `${channelsPath()}/${c.json.id}`;
  const r = await w.call('owner', 'DELETE', path);
  assert.equal(r.status, 200, r.text);
  assert.deepEqual(Object.keys(r.json), ['deletedAt', 'purgeAt']);
  assert.match(r.json.deletedAt, ISO_MS);
  assert.equal(Date.parse(r.json.purgeAt) - Date.parse(r.json.deletedAt), 30 * DAY_MS);
  // A channel in the recycle bin leaves nobody a permission in it: the permission check, which
  // comes first, answers.
  assert.deepEqual((await w.call('owner', 'DELETE', path)).json, MANAGE);
  assert.deepEqual((await w.call('owner', 'PATCH', path, {})).json, MANAGE);
  assert.ok(!(await w.channels('owner', org, p.id)).silinecek);
});

test('categories: create with names counted as sent, at the next position', async () => {
  const heart = '\u2764\uFE0F';
  const cases = [
    ['k'.repeat(32), 201], ['l'.repeat(33), 400], [' ' + 'm'.repeat(31), 201], [' ' + 'n'.repeat(31) + ' ', 400],
    [heart + 'o'.repeat(31), 201], ['\uFE0F' + 'p'.repeat(31), 201], ['\uFE0F\uFE0F' + 'r'.repeat(31), 400],
    ['\u{1F600}\uFE0F' + 's'.repeat(31), 201],
  ];
  for (const [name, status] of cases) {
    const r = await w.call('owner', 'POST', categoriesPath(), { name });
    assert.equal(r.status, status, `${JSON.stringify(name)}: ${r.text}`);
    if (status === 400) assert.deepEqual(r.json, VALIDATION('name'));
  }
  const trimmed = await w.call('owner', 'GET', channelsPath());
  assert.ok(trimmed.json.some((c) => c.name === 'm'.repeat(31)));

  const p2 = await w.createProject('owner', org);
  const tree = await w.categories('owner', org, p2.id);
  assert.deepEqual(Object.values(tree).map((c) => c.position), [0, 1, 2]);
  w.sql(`UPDATE "ChannelCategory" SET position = 5 WHERE id = ${q(tree['TOPLANTI'].id)}`);
  const next = await w.call('owner', 'POST', categoriesPath(p2.id), { name: 'Yeni' });
  assert.equal(next.status, 201);
  assert.deepEqual(Object.keys(next.json), ['id', 'name', 'position', 'channels']);
  assert.deepEqual({ ...next.json, id: undefined }, { id: undefined, name: 'Yeni', position: 6, channels: [] });

  // With every category deleted the next one gets position 0.
  const p3 = await w.createProject('owner', org);
  await w.tree('owner', org, p3.id);
  w.sql(`UPDATE "ChannelCategory" SET "deletedAt" = now() WHERE "projectId" = ${q(p3.id)}`);
  assert.equal((await w.call('owner', 'POST', categoriesPath(p3.id), { name: 'İlk' })).json.position, 0);
});

test('categories: names are free up to letter case among live categories only', async () => {
  const p4 = await w.createProject('owner', org);
  const path = categoriesPath(p4.id);
  const genel = await w.call('owner', 'POST', path, { name: 'Genel' });
  assert.equal(genel.status, 409, 'the template already has GENEL');
  assert.deepEqual(genel.json, coded('CATEGORY_NAME_TAKEN', 'Aynı isimde bir kategori zaten var.', 'name'));
  assert.equal((await w.call('owner', 'POST', path, { name: '%' })).status, 201);
  assert.equal((await w.call('owner', 'POST', path, { name: 'G_NEL' })).status, 201);
  const ids = await w.categories('owner', org, p4.id);
  for (const c of (await w.tree('owner', org, p4.id)).find((x) => x.name === 'GENEL').channels) {
    await w.call('owner', 'DELETE', `${channelsPath(p4.id)}/${c.id}`);
  }
  assert.equal((await w.call('owner', 'DELETE', `${path}/${ids.GENEL.id}`)).status, 200);
  assert.equal((await w.call('owner', 'POST', path, { name: 'genel' })).status, 201);
});

test('categories: the order of the refusals', async () => {
  const cases = [
    ['outsider', { name: 'x'.repeat(40) }, 400, VALIDATION('name')],
    ['owner', { name: 5 }, 400, VALIDATION('name')],
    ['owner', { name: null }, 400, VALIDATION('name')],
    ['owner', {}, 400, VALIDATION('name')],
    ['outsider', { name: 'Ad' }, 404, ORG_NOT_FOUND],
    ['stranger', { name: 'Ad' }, 404, PROJECT_NOT_FOUND],
    ['member', { name: '   ' }, 403, MANAGE],
    ['owner', { name: '   ' }, 409, coded('CATEGORY_NAME_INVALID', 'Geçerli bir kategori adı gir.', 'name')],
  ];
  for (const [user, body, status, answer] of cases) {
    const r = await w.call(user, 'POST', categoriesPath(), body);
    assert.equal(r.status, status, `${user} ${JSON.stringify(body)}: ${r.text}`);
    assert.deepEqual(r.json, answer);
  }
  const del = (user, id) => w.call(user, 'DELETE', `${categoriesPath()}/${id}`);
  assert.deepEqual((await del('member', 'nope')).json, MANAGE);
  assert.deepEqual((await del('outsider', 'nope')).json, ORG_NOT_FOUND);
  assert.deepEqual((await del('stranger', 'nope')).json, PROJECT_NOT_FOUND);
  assert.deepEqual((await del('owner', 'nope')).json, CATEGORY_NOT_FOUND);
  const foreign = (await w.categories('owner', org, other.id)).GENEL.id;
  assert.deepEqual((await del('owner', foreign)).json, CATEGORY_NOT_FOUND);
});

test('deleting a category: only when empty; its purge time waits for its channels', async () => {
  const k = await w.call('owner', 'POST', categoriesPath(), { name: 'Silinecek' });
  const c = await createChannel('tek', { category: k.json.id });
  const path = `${categoriesPath()}/${k.json.id}`;
  const full = await w.call('owner', 'DELETE', path);
  assert.equal(full.status, 409);
  assert.deepEqual(full.json, coded('CHANNEL_CATEGORY_NOT_EMPTY', 'Kategoriyi silmek için önce içindeki kanalları silmelisin.'));

  await w.call('owner', 'DELETE', `${channelsPath()}/${c.json.id}`);
  // A channel due later than 30 days from now keeps the category until then.
  w.sql(`UPDATE "ProjectChannel" SET "purgeAt" = '2999-01-01 00:00:00.123' WHERE id = ${q(c.json.id)}`);
  const r = await w.call('owner', 'DELETE', path);
  assert.equal(r.status, 200, r.text);
  assert.deepEqual(Object.keys(r.json), ['deletedAt', 'purgeAt']);
  assert.match(r.json.deletedAt, ISO_MS);
  assert.equal(r.json.purgeAt, '2999-01-01T00:00:00.123Z');
  assert.deepEqual((await w.call('owner', 'DELETE', path)).json, CATEGORY_NOT_FOUND);
  assert.ok(!(await w.categories('owner', org, p.id)).Silinecek);

  // Otherwise exactly 30 days.
  const k2 = await w.call('owner', 'POST', categoriesPath(), { name: 'Boş kategori' });
  const r2 = await w.call('owner', 'DELETE', `${categoriesPath()}/${k2.json.id}`);
  assert.equal(Date.parse(r2.json.purgeAt) - Date.parse(r2.json.deletedAt), 30 * DAY_MS);
  // The deleted category's channel creation is refused.
  assert.deepEqual((await createChannel('x', { category: k2.json.id })).json, CATEGORY_NOT_FOUND);
});

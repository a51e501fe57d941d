// Discovery over HTTP: the public project list with search, category and sort, the counts beside
// it, one public project in detail, the news feed, and joining; private, deleted and
// organization-less projects stay invisible everywhere.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { ISO_MS, PROJECT_NOT_FOUND } from './lib/answers.mjs';
import { request } from './lib/harness.mjs';
import { q } from './lib/sql.mjs';
import { castPerFile, heard as heardBy, texts } from './notes-fixture.mjs';
import { addMember, seedOrganization, seedProject, seedUser } from './perm-lib.mjs';
import { userObject } from './hub-fixture.mjs';

const WHO = ['alice', 'bob', 'ghost', 'me'];
const w = {}; // the projects by name
const c = castPerFile({
  alice: { joinedAt: '2026-02-01', other: true },
  bob: { joinedAt: '2026-01-15', other: true },
  ghost: { joinedAt: '2026-01-10' },
  carl: { joinedAt: '2026-01-05' },
  me: { org: false },
  banned: { org: false },
}, WHO, { seed: () => seedProjects() });

const CARD_KEYS = ['id', 'name', 'slug', 'description', 'tagline', 'category', 'iconUrl', 'coverUrl', 'organizationId',
  'visibility', 'memberCount', 'onlineCount', 'postCount', 'joined', 'createdAt'];
const NEWS_KEYS = ['id', 'projectId', 'kind', 'title', 'content', 'coverUrl', 'ownCover', 'createdAt', 'author', 'project', 'excerpt'];
const COVER = '/uploads/00000000-0000-4000-8000-00000000c0de.png';

const setProject = (project, fields) =>
  c.sql(`UPDATE "Project" SET ${Object.entries(fields).map(([k, v]) => `"${k}" = ${q(v)}`).join(', ')} WHERE id = ${q(project.id)}`);

function post(project, author, { at, title = null, content = 'haber', cover = null, kind = 'POST' }) {
  const id = randomUUID();
  c.sql(`INSERT INTO "ProjectPost" (id, "projectId", "authorId", content, kind, title, "coverUrl", "createdAt", "updatedAt")
         VALUES (${q(id)}, ${q(project.id)}, ${q(author.id)}, ${q(content)}, ${q(kind)}, ${q(title)}, ${q(cover)}, ${q(at)}, ${q(at)})`);
  return id;
}

function seedProjects() {
  const { owner, alice, ghost } = c.users;
  w.alfa = c.p;
  w.beta = c.other;
  setProject(w.alfa, { name: 'Alfa 50% indirim', visibility: 'PUBLIC', category: 'GAME', createdAt: '2026-01-01', coverUrl: COVER });
  setProject(w.beta, { name: 'Beta', description: 'a_b sürümü', visibility: 'PUBLIC', createdAt: '2026-01-02' });
  const owner2 = seedUser(c.server);
  c.users.owner2 = owner2;
  const org2 = seedOrganization(c.server, owner2);
  const make = (name, fields) => {
    const project = seedProject(c.server, org2, owner2);
    setProject(project, { name, visibility: 'PUBLIC', ...fields });
    return project;
  };
  w.gama = make('Gama axb', { tagline: 'oyun', category: 'OTHER', createdAt: '2026-01-03' });
  w.delta = make('Delta', { description: '500 kişi', category: 'MUSIC', createdAt: '2026-01-04' });
  for (const user of [alice, seedUser(c.server), seedUser(c.server)]) addMember(c.server, w.delta, user);
  w.secret = make('Gizli 50%', { visibility: 'PRIVATE', category: 'GAME' });
  addMember(c.server, w.secret, alice);
  w.gone = make('Silinmiş 50%', { deletedAt: '2026-03-01' });
  w.orphan = make('Yetim 50%', {});
  c.sql(`UPDATE "Project" SET "organizationId" = NULL WHERE id = ${q(w.orphan.id)}`);
  // Connected but shown as offline (invisible): counted nowhere.
  c.sql(`UPDATE "User" SET "statusPreference" = 'INVISIBLE' WHERE id = ${q(ghost.id)}`);
  c.sql(`INSERT INTO "ProjectBan" ("projectId", "userId") VALUES (${q(w.alfa.id)}, ${q(c.users.banned.id)})`);

  // News: five of Alfa, two of Beta, one of each invisible project, and 62 older ones of Gama.
  w.news = [];
  for (let i = 0; i < 5; i++) {
    w.news.push(post(w.alfa, owner, { at: `2026-05-0${i + 1} 12:00`, title: i === 4 ? '  Büyük duyuru  ' : null,
      content: i === 4 ? 'Ayrıntılar [[kovra-mention:1]] burada' : `# Başlık ${i}\n**vurgu**`, cover: i === 3 ? '/uploads/own.png' : null }));
  }
  for (let i = 0; i < 2; i++) w.news.push(post(w.beta, owner, { at: `2026-05-1${i} 12:00`, kind: 'RELEASE' }));
  post(w.secret, owner2, { at: '2026-06-01' });
  post(w.gone, owner2, { at: '2026-06-01' });
  c.sql(`INSERT INTO "ProjectPost" (id, "projectId", "authorId", content, kind, "createdAt", "updatedAt")
         SELECT gen_random_uuid()::text, ${q(w.gama.id)}, ${q(owner2.id)}, 'haber', 'POST', t, t
         FROM generate_series(timestamp '2026-01-10', timestamp '2026-01-10' + interval '61 minutes', interval '1 minute') t`);
}

const list = async (user, query = '') => {
  const r = await c.call(user, 'GET', `/discover/projects${query}`);
  assert.equal(r.status, 200, r.text);
  return r.json;
};
const names = (answer) => answer.projects.map((p) => p.name);

test('cards: counts of members, online members and posts, the joined flag, keys in order', async () => {
  const answer = await list('me');
  assert.deepEqual(Object.keys(answer), ['projects', 'categories', 'total', 'online']);
  const alfa = answer.projects.find((p) => p.id === w.alfa.id);
  assert.deepEqual(Object.keys(alfa), CARD_KEYS);
  assert.equal(JSON.stringify(alfa), JSON.stringify({
    id: w.alfa.id, name: 'Alfa 50% indirim', slug: w.alfa.id, description: null, tagline: null, category: 'GAME', iconUrl: null,
    coverUrl: COVER, organizationId: c.org, visibility: 'PUBLIC', memberCount: 5, onlineCount: 2, postCount: 5, joined: false,
    createdAt: '2026-01-01T00:00:00.000Z',
  }));
  const counts = Object.fromEntries(answer.projects.map((p) => [p.name, [p.memberCount, p.onlineCount, p.postCount, p.category]]));
  assert.deepEqual(counts, {
    'Alfa 50% indirim': [5, 2, 5, 'GAME'], Beta: [3, 2, 2, null], 'Gama axb': [1, 0, 62, 'OTHER'], Delta: [4, 1, 0, 'MUSIC'],
  });
  // Alice and Bob are online in public projects; the offline-shown ghost and the member-less caller are not.
  assert.equal(answer.online, 2);
  assert.deepEqual(Object.entries(answer.categories).sort(), [['GAME', 1], ['MUSIC', 1], ['OTHER', 2]]);
  assert.equal(answer.total, 4);
  assert.deepEqual((await list('alice')).projects.filter((p) => p.joined).map((p) => p.name).sort(), ['Alfa 50% indirim', 'Beta', 'Delta']);
});

test('search, category and sort; the counts beside them never narrow', async () => {
  const cases = [
    ['', ['Alfa 50% indirim', 'Delta', 'Beta', 'Gama axb']],
    ['?sort=active', ['Alfa 50% indirim', 'Beta', 'Delta', 'Gama axb']],
    ['?sort=new', ['Delta', 'Gama axb', 'Beta', 'Alfa 50% indirim']],
    ['?sort=Active', ['Alfa 50% indirim', 'Delta', 'Beta', 'Gama axb']],
    ['?sort=%20new', ['Alfa 50% indirim', 'Delta', 'Beta', 'Gama axb']],
    ['?q=50%25', ['Alfa 50% indirim']],
    ['?q=a_b', ['Beta']],
    ['?q=%20%20ALFA%20', ['Alfa 50% indirim']],
    ['?q=oyun', ['Gama axb']],
    ['?q=%5C', []],
    ['?q=Gizli', []],
    ['?category=game', ['Alfa 50% indirim']],
    ['?category=%20Other%20', ['Beta', 'Gama axb']],
    ['?category=mus%C4%B1c', ['Delta']], // upper-cased as JavaScript does: ı becomes I
    ['?category=SPORT', ['Alfa 50% indirim', 'Delta', 'Beta', 'Gama axb']],
    ['?category=music&q=500&sort=new', ['Delta']],
  ];
  for (const [query, expected] of cases) {
    const answer = await list('me', query);
    assert.deepEqual(names(answer), expected, query);
    assert.equal(answer.total, 4, query);
    assert.equal(Object.values(answer.categories).reduce((a, b) => a + b, 0), answer.total);
    assert.equal(answer.online, 2);
  }
});

test('the detail of a public project: owner, ban flag, visible channels, members and four news', async () => {
  const { owner, alice, bob, carl, ghost } = c.users;
  const voice = randomUUID();
  const hiddenCategory = randomUUID();
  c.sql(`INSERT INTO "ChannelCategory" (id, name, position, "projectId") VALUES (${q(voice)}, 'SES', 1, ${q(w.alfa.id)}),
           (${q(hiddenCategory)}, 'ESKİ', -1, ${q(w.alfa.id)});
         UPDATE "ChannelCategory" SET "deletedAt" = now() WHERE id = ${q(hiddenCategory)};
         INSERT INTO "ProjectChannel" (id, name, type, position, "categoryId") VALUES
           (${q(randomUUID())}, 'oda', 'VOICE', 0, ${q(voice)}), (${q(randomUUID())}, 'kayıp', 'TEXT', 0, ${q(hiddenCategory)}),
           (${q(randomUUID())}, 'silik', 'TEXT', 5, ${q(w.alfa.category)});
         UPDATE "ProjectChannel" SET "deletedAt" = now() WHERE name = 'silik';
         INSERT INTO "ChannelPermission" (id, "channelId", "targetType", "targetId", deny, "updatedAt")
           VALUES (${q(randomUUID())}, ${q(w.alfa.channels[1])}, 'USER', ${q(carl.id)}, ARRAY['channel.view'], now())`);

  const r = await c.call('banned', 'GET', `/discover/projects/${w.alfa.id}`);
  assert.equal(r.status, 200, r.text);
  const d = r.json;
  assert.deepEqual(Object.keys(d), [...CARD_KEYS, 'owner', 'banned', 'channels', 'members', 'news']);
  assert.deepEqual([d.owner, d.banned, d.joined], [userObject(owner), true, false]);
  assert.deepEqual(d.channels, [
    { id: w.alfa.channels[0], name: 'genel', type: 'TEXT', category: 'GENEL' },
    { id: d.channels[1].id, name: 'oda', type: 'VOICE', category: 'SES' },
  ]);
  const member = (u, online, isOwner) => ({ ...userObject(u), online, owner: isOwner });
  assert.equal(JSON.stringify(d.members), JSON.stringify([
    member(owner, false, true), member(bob, true, false), member(alice, true, false), member(carl, false, false), member(ghost, false, false),
  ]));
  assert.deepEqual(d.news.map((n) => n.id), w.news.slice(0, 5).reverse().slice(0, 4));
  assert.equal((await c.call('me', 'GET', `/discover/projects/${w.alfa.id}`)).json.banned, false);

  for (const project of [w.secret, w.gone, w.orphan, { id: randomUUID() }]) {
    const miss = await c.call('alice', 'GET', `/discover/projects/${project.id}`);
    assert.deepEqual([miss.status, miss.json], [404, PROJECT_NOT_FOUND]);
  }
});

test('the news feed: public posts newest first with display title and excerpt; limit and project', async () => {
  const r = await c.call('alice', 'GET', '/discover/news');
  assert.equal(r.status, 200);
  assert.equal(r.json.length, 24);
  assert.deepEqual(r.json.slice(0, 7).map((n) => n.id), [...w.news].reverse());
  const [beta, , alfa4, alfa3] = r.json;
  assert.deepEqual(Object.keys(alfa4), NEWS_KEYS);
  assert.match(alfa4.createdAt, ISO_MS);
  assert.equal(JSON.stringify(alfa4), JSON.stringify({
    id: w.news[4], projectId: w.alfa.id, kind: 'POST', title: 'Büyük duyuru', content: 'Ayrıntılar [[kovra-mention:1]] burada',
    coverUrl: COVER, ownCover: false, createdAt: '2026-05-05T12:00:00.000Z', author: userObject(c.users.owner),
    project: { id: w.alfa.id, name: 'Alfa 50% indirim', iconUrl: null, coverUrl: COVER, category: 'GAME', joined: true },
    excerpt: 'Ayrıntılar burada',
  }));
  assert.deepEqual([alfa3.title, alfa3.excerpt, alfa3.coverUrl, alfa3.ownCover], ['Başlık 3', 'vurgu', '/uploads/own.png', true]);
  assert.deepEqual([beta.kind, beta.title, beta.excerpt, beta.project.joined], ['RELEASE', 'haber', '', true]);
  assert.equal((await c.call('me', 'GET', '/discover/news?limit=1')).json[0].project.joined, false);

  const limits = [['0', 1], ['-5', 1], ['1000', 60], ['+3', 3], ['1.5', 24], ['', 24], [' 3', 24], ['x', 24]];
  for (const [limit, length] of limits) {
    assert.equal((await c.call('me', 'GET', `/discover/news?limit=${encodeURIComponent(limit)}`)).json.length, length, limit);
  }
  const byProject = [[w.beta.id, 2], [w.secret.id, 0], [w.gone.id, 0], [randomUUID(), 0], ['', 60]];
  for (const [projectId, length] of byProject) {
    assert.equal((await c.call('me', 'GET', `/discover/news?projectId=${projectId}&limit=60`)).json.length, length, projectId);
  }
});

test('joining a public project: a member at once, told alone; again changes nothing; banned and private refused', async () => {
  const heard = (change) => heardBy(c, WHO, texts('project:created'), change);
  const path = `/discover/projects/${w.gama.id}/join`;
  let { answer, out } = await heard(() => c.call('me', 'POST', path));
  assert.equal(answer.status, 201, answer.text);
  assert.deepEqual(Object.keys(answer.json), ['project', 'organization', 'projectId', 'organizationId', 'joined']);
  const { project, organization } = answer.json;
  assert.deepEqual([project.id, answer.json.projectId, answer.json.organizationId, answer.json.joined], [w.gama.id, w.gama.id, w.gama.org, true]);
  assert.deepEqual([organization.id, organization.role], [w.gama.org, 'MEMBER']);
  assert.deepEqual(out, { alice: [], bob: [], ghost: [], me: [JSON.stringify({ project })] });
  assert.equal(c.sql(`SELECT role FROM "ProjectMember" WHERE "projectId" = ${q(w.gama.id)} AND "userId" = ${q(c.users.me.id)}`), 'MEMBER');

  ({ answer, out } = await heard(() => c.call('me', 'POST', path)));
  assert.deepEqual([answer.status, answer.json.joined], [201, false]);
  assert.deepEqual(out, { alice: [], bob: [], ghost: [], me: [] });
  assert.equal((await list('me')).projects.find((p) => p.id === w.gama.id).joined, true);

  const banned = await c.call('banned', 'POST', `/discover/projects/${w.alfa.id}/join`);
  assert.equal(banned.status, 403);
  assert.deepEqual(banned.json, { code: 'PROJECT_BANNED', message: 'Bu projeden yasaklandın.', context: { safe: true } });
  for (const hidden of [w.secret, w.gone, w.orphan]) {
    const r = await c.call('banned', 'POST', `/discover/projects/${hidden.id}/join`);
    assert.deepEqual([r.status, r.json], [404, PROJECT_NOT_FOUND]);
  }
  assert.equal(c.sql(`SELECT count(*) FROM "ProjectMember" WHERE "userId" = ${q(c.users.banned.id)}`), '0');
});

test('every route needs a signed-in caller; a detail lists at most 14 members', async () => {
  for (const [method, path] of [['GET', '/discover/projects'], ['GET', `/discover/projects/${w.alfa.id}`], ['GET', '/discover/news'],
    ['POST', `/discover/projects/${w.alfa.id}/join`]]) {
    const r = await request(c.server, method, path);
    assert.equal(r.status, 401, path);
  }
  c.sql(`WITH u AS (INSERT INTO "User" (id, email, username, "displayName", "passwordHash", "updatedAt")
           SELECT id, id || '@test.invalid', 'u' || left(id, 8), 'Üye', 'x', now() FROM (SELECT gen_random_uuid()::text AS id
           FROM generate_series(1, 16)) g RETURNING id)
         INSERT INTO "ProjectMember" ("projectId", "userId", role) SELECT ${q(w.delta.id)}, id, 'MEMBER' FROM u`);
  const d = (await c.call('me', 'GET', `/discover/projects/${w.delta.id}`)).json;
  assert.deepEqual([d.memberCount, d.members.length, d.members[0].owner], [20, 14, true]);
});

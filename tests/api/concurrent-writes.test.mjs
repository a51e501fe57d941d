// Requests that meet on one row at the same moment: each one that loses answers what the same
// request answers a moment later (never the internal error), and nothing stays written that the
// winner's outcome rules out. Every burst goes out at once against the real server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { serverPerFile } from './lib/suite.mjs';
import { request } from './lib/harness.mjs';
import { q } from './lib/sql.mjs';
import { PASSWORD } from './lib/users.mjs';
import { seedTeam, seedUser, addMember, api, sql } from './perm-lib.mjs';

const server = serverPerFile();

// "status code" of each answer, counted: { '201': 1, '403 OWNER_ONLY': 49 }.
const tally = (answers) => {
  const out = {};
  for (const r of answers) {
    const key = r.json?.code ? `${r.status} ${r.json.code}` : String(r.status);
    out[key] = (out[key] ?? 0) + 1;
  }
  return out;
};
const at = (answers, status) => answers.filter((r) => r.status === status);

test('ownership transfers of one project at once: one wins, the others are no longer the owner', async () => {
  for (let round = 0; round < 3; round += 1) {
    const { owner, project } = seedTeam(server);
    const a = seedUser(server);
    const b = seedUser(server);
    addMember(server, project, a, { role: 'ADMIN' });
    addMember(server, project, b);
    const answers = await Promise.all(Array.from({ length: 50 }, (_, i) =>
      api(server, 'POST', `/projects/${project.id}/admin/members/${(i % 2 ? a : b).id}/transfer-owner`, { user: owner })));

    assert.deepEqual(tally(answers), { 201: 1, '403 OWNER_ONLY': 49 });
    for (const r of answers.filter((r) => r.status === 403)) {
      assert.equal(r.json.message, 'Sahipliği yalnızca projenin sahibi devredebilir.');
    }
    const winner = at(answers, 201)[0].json.owner;
    // one owner, who holds the founder role alone
    assert.equal(sql(server, `SELECT p."ownerId" || ' ' ||
        (SELECT string_agg(m."userId", ',') FROM "ProjectMember" m WHERE m."projectId" = p.id AND m.role = 'OWNER') || ' ' ||
        (SELECT string_agg(r."userId", ',') FROM "RoleMember" r WHERE r."roleId" = ${q(project.founder)})
      FROM "Project" p WHERE p.id = ${q(project.id)}`), `${winner} ${winner} ${winner}`);
    assert.equal(sql(server, `SELECT role FROM "ProjectMember" WHERE "projectId" = ${q(project.id)} AND "userId" = ${q(owner.id)}`),
      'MEMBER');
  }
});

// A draft of `team.owner` with one file of one chunk of `seed`.
async function draft(team, version, seed = version) {
  const hash = createHash('sha256').update(seed).digest('hex');
  return api(server, 'POST', `/organizations/${team.org}/projects/${team.project.id}/releases`, {
    user: team.owner,
    body: { channel: 'stable', version, executable: 'Game.exe', files: [{ path: 'Game.exe', size: 10, chunks: [hash] }] },
  });
}

test('releases: two renames to one version, and two creations of one version, at once: one of each pair stands', async () => {
  const team = seedTeam(server);
  const base = `/organizations/${team.org}/projects/${team.project.id}/releases`;
  const pairs = 12;
  const renames = await Promise.all(Array.from({ length: pairs }, async (_, i) => {
    const drafts = [];
    for (const name of ['a', 'b']) {
      const r = await draft(team, `r${i}${name}`);
      assert.equal(r.status, 201, r.text);
      drafts.push(r.json.release.id);
    }
    return Promise.all(drafts.map((id) => api(server, 'PATCH', `${base}/${id}`, { user: team.owner, body: { version: `v${i}` } })));
  }));
  const creations = await Promise.all(Array.from({ length: pairs }, (_, i) =>
    Promise.all([draft(team, `c${i}`, 'one build'), draft(team, `c${i}`, 'another build')])));

  for (const [label, answers, ok] of [['renames', renames.flat(), 200], ['creations', creations.flat(), 201]]) {
    assert.deepEqual(tally(answers), { [ok]: pairs, '409 RELEASE_VERSION_EXISTS': pairs }, label);
    for (const r of answers.filter((r) => r.status === 409)) assert.equal(r.json.field, 'version', label);
  }
  assert.equal(sql(server, `SELECT count(*) || ' ' || count(DISTINCT version) FROM "Release"
    WHERE "projectId" = ${q(team.project.id)} AND (version LIKE 'v%' OR version LIKE 'c%')`), `${2 * pairs} ${2 * pairs}`);
});

test('a role or a user group deleted by several requests at once: one 200, the others 404, and it is gone', async () => {
  const team = seedTeam(server);
  const prefix = `/projects/${team.project.id}`;
  for (const [kind, path, code] of [['roles', 'roles', 'ROLE_NOT_FOUND'], ['groups', 'user-groups', 'USER_GROUP_NOT_FOUND']]) {
    const ids = [];
    for (let i = 0; i < 8; i += 1) {
      const r = await api(server, 'POST', `${prefix}/${path}`, { user: team.owner, body: { handle: `${kind}-${i}`, name: `Ad ${i}` } });
      assert.equal(r.status, 201, r.text);
      ids.push(r.json.id);
    }
    const answers = (await Promise.all(ids.map((id) =>
      Promise.all(Array.from({ length: 6 }, () => api(server, 'DELETE', `${prefix}/${path}/${id}`, { user: team.owner })))))).flat();
    assert.deepEqual(tally(answers), { 200: 8, [`404 ${code}`]: 40 }, kind);
    const table = kind === 'roles' ? 'Role' : 'UserGroup';
    assert.equal(sql(server, `SELECT count(*) FROM "${table}" WHERE id IN (${ids.map(q).join(',')})`), '0', kind);
  }
});

test('roles and user groups created at once with one handle: one 201, the others 409 HANDLE_TAKEN', async () => {
  const team = seedTeam(server);
  const prefix = `/projects/${team.project.id}`;
  for (const [path, table] of [['roles', 'Role'], ['user-groups', 'UserGroup']]) {
    const handles = Array.from({ length: 8 }, (_, i) => `ayni-${i}`);
    const answers = (await Promise.all(handles.map((handle) => Promise.all(Array.from({ length: 8 }, (_, i) =>
      api(server, 'POST', `${prefix}/${path}`, { user: team.owner, body: { handle, name: `Ad ${i}` } })))))).flat();
    assert.deepEqual(tally(answers), { 201: 8, '409 HANDLE_TAKEN': 56 }, path);
    assert.equal(sql(server, `SELECT count(*) || ' ' || count(DISTINCT handle) FROM "${table}"
      WHERE "projectId" = ${q(team.project.id)} AND handle LIKE 'ayni-%'`), '8 8');
  }
});

test('registrations at once with one user name (in any letter case) or one e-mail: one account, the others 409', async () => {
  const n = 16;
  const form = (username, email) => ({ username, email, displayName: username, password: PASSWORD, passwordConfirm: PASSWORD });
  const answers = await Promise.all([
    ...Array.from({ length: n }, (_, i) => form(i % 2 ? 'Yarisan' : 'yarisan', `ad${i}@example.test`)),
    ...Array.from({ length: n }, (_, i) => form(`posta_${i}`, 'yaris@example.test')),
  ].map((body) => request(server, 'POST', '/auth/register', { body })));
  const byName = answers.slice(0, n);
  const byEmail = answers.slice(n);
  assert.deepEqual(tally(byName), { 201: 1, '409 USERNAME_TAKEN': n - 1 });
  assert.deepEqual(tally(byEmail), { 201: 1, '409 EMAIL_TAKEN': n - 1 });
  for (const [answers, field] of [[byName, 'username'], [byEmail, 'email']]) {
    for (const r of answers.filter((r) => r.status === 409)) assert.equal(r.json.field, field);
  }
  assert.equal(sql(server, `SELECT count(*) FROM "User" WHERE lower(username) = 'yarisan'`), '1');
  assert.equal(sql(server, `SELECT count(*) FROM "User" WHERE email = 'yaris@example.test'`), '1');
});

test('reactions toggled at once by the same users: each toggle adds or removes in turn and answers what it did', async () => {
  const team = seedTeam(server);
  const { owner, member, org, project } = team;
  const other = seedUser(server);
  addMember(server, project, other);
  const users = [owner, member, other];
  const ok = async (promise, status = 201) => {
    const r = await promise;
    assert.equal(r.status, status, r.text);
    return r.json;
  };

  const channel = `/organizations/${org}/projects/${project.id}/channels/${project.channels[0]}/messages`;
  const posted = await ok(api(server, 'POST', channel, { user: owner, body: { content: 'tepki ver' } }));
  const conversation = await ok(api(server, 'POST', `/organizations/${org}/direct`, { user: owner, body: { userId: member.id } }));
  const direct = `/organizations/${org}/direct/${conversation.id}/messages`;
  const sent = await ok(api(server, 'POST', direct, { user: owner, body: { content: 'bireysel' } }));
  const boards = `/organizations/${org}/projects/${project.id}/boards`;
  const board = await ok(api(server, 'POST', boards, { user: owner, body: { name: 'Pano' } }));
  const task = await ok(api(server, 'POST', `${boards}/${board.id}/tasks`, { user: owner, body: { title: 'İş' } }));
  const comments = `${boards}/${board.id}/tasks/${task.id}/comments`;
  const comment = await ok(api(server, 'POST', comments, { user: owner, body: { content: 'yorum' } }));

  const kinds = [
    ['channel message', `${channel}/${posted.id}/reactions`, users, 'MessageReaction', `"messageId" = ${q(posted.id)}`],
    ['direct message', `${direct}/${sent.id}/reactions`, [owner, member], 'ChatReaction', `"directMessageId" = ${q(sent.id)}`],
    ['task comment', `${comments}/${comment.id}/reactions`, users, 'TaskCommentReaction', `"commentId" = ${q(comment.id)}`],
  ];
  const toggles = 11;
  for (const [label, path, reactors, table, where] of kinds) {
    const answers = await Promise.all(reactors.flatMap((user) => Array.from({ length: toggles }, () =>
      api(server, 'POST', path, { user, body: { emoji: '👍' } }).then((r) => ({ user, r })))));
    assert.deepEqual(tally(answers.map((a) => a.r)), { 201: answers.length }, label);
    for (const user of reactors) {
      // what each toggle left for its caller, in turn: added 6 times, removed 5 times
      const reacted = answers.filter((a) => a.user === user).map((a) => a.r.json.some((s) => s.emoji === '👍' && s.reacted));
      assert.deepEqual([reacted.filter(Boolean).length, reacted.filter((x) => !x).length], [6, 5], `${label}: ${user.username}`);
    }
    assert.equal(sql(server, `SELECT count(*) || ' ' || count(DISTINCT "userId") FROM "${table}" WHERE ${where}`),
      `${reactors.length} ${reactors.length}`, label);
  }
});

test('posts into a channel while it is deleted: each is stored before the deletion or refused as after it', async () => {
  const team = seedTeam(server);
  const { owner, org, project } = team;
  const channels = `/organizations/${org}/projects/${project.id}/channels`;
  for (let round = 0; round < 12; round += 1) {
    const made = await api(server, 'POST', channels, { user: owner, body: { name: `silinen-${round}`, type: 'TEXT', categoryId: project.category } });
    assert.equal(made.status, 201, made.text);
    const id = made.json.id;
    const post = () => api(server, 'POST', `${channels}/${id}/messages`, { user: owner, body: { content: 'son söz' } });
    const posts = Array.from({ length: 30 }, post);
    const deletion = api(server, 'DELETE', `${channels}/${id}`, { user: owner });
    const answers = await Promise.all([...posts.slice(0, 10), deletion, ...posts.slice(10)]);
    const removed = answers[10];
    assert.equal(removed.status, 200, removed.text);
    // what a post into the deleted channel answers
    const late = await post();
    assert.ok(late.status >= 400 && late.status < 500, late.text);
    const posted = answers.filter((r) => r !== removed);
    const refused = posted.filter((r) => r.status !== 201);
    for (const r of refused) assert.deepEqual([r.status, r.json], [late.status, late.json]);
    // what was answered 201 is what is stored, all of it from before the channel's deletion
    assert.equal(sql(server, `SELECT count(*) || ' ' || count(*) FILTER (WHERE m."createdAt" > ch."deletedAt")
      FROM "ChannelMessage" m JOIN "ProjectChannel" ch ON ch.id = m."channelId" WHERE ch.id = ${q(id)}`),
    `${posted.length - refused.length} 0`);
  }
});

test('a friend request accepted and withdrawn at once: one of them wins, and the rows agree', async () => {
  const pairs = [];
  for (let i = 0; i < 24; i += 1) {
    const requester = seedUser(server);
    const addressee = seedUser(server);
    const sent = await api(server, 'POST', '/friends/requests', { user: requester, body: { userId: addressee.id } });
    assert.equal(sent.status, 201, sent.text);
    pairs.push({ requester, addressee, id: sent.json.requestId });
  }
  const NOT_FOUND = { code: 'FRIEND_REQUEST_NOT_FOUND', message: 'Arkadaşlık isteği bulunamadı.', context: { safe: true } };
  const outcomes = await Promise.all(pairs.map(async ({ requester, addressee, id }) => {
    const [accept, cancel] = await Promise.all([
      api(server, 'POST', `/friends/requests/${id}/accept`, { user: addressee }),
      api(server, 'DELETE', `/friends/requests/${id}`, { user: requester }),
    ]);
    const row = sql(server, `SELECT status FROM "Friendship" WHERE id = ${q(id)}`);
    return { accept, cancel, row };
  }));
  for (const { accept, cancel, row } of outcomes) {
    const seen = [accept.status, cancel.status, row];
    if (accept.status === 201) {
      assert.deepEqual(seen, [201, 404, 'ACCEPTED']);
      assert.equal(accept.json.status, 'ACCEPTED');
      assert.deepEqual(cancel.json, NOT_FOUND);
    } else {
      assert.deepEqual(seen, [404, 200, '']);
      assert.deepEqual(accept.json, NOT_FOUND);
    }
  }
});

// A project's channel message, direct message, board with a sprint, a task and a comment, a
// release draft and an empty category, made through the routes by the team's owner.
async function things(team) {
  const { owner, member, org, project } = team;
  const ok = async (promise, status = 201) => {
    const r = await promise;
    assert.equal(r.status, status, r.text);
    return r.json;
  };
  const base = `/organizations/${org}/projects/${project.id}`;
  const channel = `${base}/channels/${project.channels[0]}/messages`;
  const conversation = await ok(api(server, 'POST', `/organizations/${org}/direct`, { user: owner, body: { userId: member.id } }));
  const direct = `/organizations/${org}/direct/${conversation.id}/messages`;
  const board = await ok(api(server, 'POST', `${base}/boards`, { user: owner, body: { name: 'Pano' } }));
  const boardPath = `${base}/boards/${board.id}`;
  const task = await ok(api(server, 'POST', `${boardPath}/tasks`, { user: owner, body: { title: 'İş' } }));
  const comments = `${boardPath}/tasks/${task.id}/comments`;
  return {
    ok,
    channelMessage: async () => `${channel}/${(await ok(api(server, 'POST', channel, { user: owner, body: { content: 'metin' } }))).id}`,
    directMessage: async () => `${direct}/${(await ok(api(server, 'POST', direct, { user: owner, body: { content: 'metin' } }))).id}`,
    task: async () => `${boardPath}/tasks/${(await ok(api(server, 'POST', `${boardPath}/tasks`, { user: owner, body: { title: 'İş' } }))).id}`,
    comment: async () => `${comments}/${(await ok(api(server, 'POST', comments, { user: owner, body: { content: 'yorum' } }))).id}`,
    sprint: async () => `${boardPath}/sprints/${(await ok(api(server, 'POST', `${boardPath}/sprints`, { user: owner, body: { name: 'Koşu' } }))).id}`,
    board: async () => `${base}/boards/${(await ok(api(server, 'POST', `${base}/boards`, { user: owner, body: { name: 'Pano' } }))).id}`,
    release: async () => `${base}/releases/${(await ok(draft(team, `d${Math.random()}`))).release.id}`,
    category: async () => `${base}/channel-categories/${(await ok(api(server, 'POST', `${base}/channel-categories`, { user: owner, body: { name: `K${Math.random()}`.slice(0, 30) } }))).id}`,
  };
}

test('deleted twice at once: one deletion answers 200, the other what a deletion a moment later answers', async () => {
  const team = seedTeam(server);
  const make = await things(team);
  for (const kind of ['channelMessage', 'directMessage', 'task', 'comment', 'sprint', 'board', 'release', 'category']) {
    for (let round = 0; round < 3; round += 1) {
      const path = await make[kind]();
      const answers = await Promise.all([0, 1].map(() => api(server, 'DELETE', path, { user: team.owner })));
      const later = await api(server, 'DELETE', path, { user: team.owner });
      assert.ok(later.status >= 400 && later.status < 500, `${kind}: ${later.text}`);
      const statuses = answers.map((r) => r.status).sort();
      assert.deepEqual(statuses, [200, later.status].sort(), `${kind}: ${answers.map((r) => r.text)}`);
      assert.deepEqual(answers.find((r) => r.status === later.status).json, later.json, kind);
    }
  }
});

test('an edit and a deletion at once: the edit answers as before or after the deletion, and leaves no row behind', async () => {
  const team = seedTeam(server);
  const make = await things(team);
  const edits = [
    ['channelMessage', { content: 'düzeltildi' }, 'ChannelMessage'],
    ['task', { title: 'Yeni ad' }, 'Task'],
    ['comment', { content: 'düzeltildi' }, 'TaskComment'],
    ['sprint', { name: 'Yeni ad' }, 'Sprint'],
    ['board', { name: 'Yeni ad' }, 'Board'],
  ];
  for (const [kind, body, table] of edits) {
    for (let round = 0; round < 12; round += 1) {
      const path = await make[kind]();
      const [edit, removal] = await Promise.all([
        api(server, 'PATCH', path, { user: team.owner, body }),
        api(server, 'DELETE', path, { user: team.owner }),
      ]);
      assert.equal(removal.status, 200, `${kind}: ${removal.text}`);
      if (edit.status !== 200) {
        const later = await api(server, 'PATCH', path, { user: team.owner, body });
        assert.deepEqual([edit.status, edit.json], [later.status, later.json], kind);
      }
      assert.equal(sql(server, `SELECT count(*) FROM "${table}" WHERE id = ${q(path.split('/').at(-1))}`), '0', kind);
    }
  }
});

test('edits of one channel message at once: the history keeps what each edit replaced', async () => {
  const team = seedTeam(server);
  const make = await things(team);
  const texts = ['bir', 'iki', 'üç', 'dört', 'beş', 'altı'];
  for (let round = 0; round < 4; round += 1) {
    const path = await make.channelMessage();
    const answers = await Promise.all(texts.map((content) => api(server, 'PATCH', path, { user: team.owner, body: { content } })));
    assert.deepEqual(tally(answers), { 200: texts.length });
    // one chain: each text but the last is in the history once, after the original
    const id = path.split('/').at(-1);
    const [last, history] = sql(server, `SELECT content, (SELECT string_agg(h.content, ',' ORDER BY h.content)
        FROM "MessageEditHistory" h WHERE h."messageId" = m.id) FROM "ChannelMessage" m WHERE m.id = ${q(id)}`).split('|');
    assert.equal(history, ['metin', ...texts.filter((t) => t !== last)].sort().join(','));
  }
});

test('a direct conversation opened by both at once: both get the one conversation', async () => {
  for (let round = 0; round < 6; round += 1) {
    const { owner, member, org } = seedTeam(server);
    const answers = await Promise.all([[owner, member], [member, owner]].map(([user, other]) =>
      api(server, 'POST', `/organizations/${org}/direct`, { user, body: { userId: other.id } })));
    assert.deepEqual(answers.map((r) => r.status), [201, 201], answers.map((r) => r.text).join(' '));
    assert.equal(answers[0].json.id, answers[1].json.id);
    assert.equal(sql(server, `SELECT count(*) FROM "DirectConversation" WHERE "organizationId" = ${q(org)}`), '1');
  }
});

test('a category deleted while a channel is made in it: never a live channel in a deleted category', async () => {
  const team = seedTeam(server);
  const make = await things(team);
  const base = `/organizations/${team.org}/projects/${team.project.id}`;
  for (let round = 0; round < 16; round += 1) {
    const path = await make.category();
    const id = path.split('/').at(-1);
    const [made, removal] = await Promise.all([
      api(server, 'POST', `${base}/channels`, { user: team.owner, body: { name: 'yeni', type: 'TEXT', categoryId: id } }),
      api(server, 'DELETE', path, { user: team.owner }),
    ]);
    const seen = `${made.status} ${made.json.code ?? ''} / ${removal.status} ${removal.json.code ?? ''}`;
    assert.ok(['201  / 409 CHANNEL_CATEGORY_NOT_EMPTY', '404 CHANNEL_CATEGORY_NOT_FOUND / 200 '].includes(seen), seen);
    assert.equal(sql(server, `SELECT count(*) FROM "ProjectChannel" ch JOIN "ChannelCategory" c ON c.id = ch."categoryId"
      WHERE c.id = ${q(id)} AND c."deletedAt" IS NOT NULL AND ch."deletedAt" IS NULL`), '0', seen);
  }
});

test('the first administrator set up twice at once: one account, the other answers ALREADY_INSTALLED', async () => {
  const form = (i) => ({ username: `kurucu${i}`, email: `kurucu${i}@example.test`, displayName: 'Kurucu', password: PASSWORD, passwordConfirm: PASSWORD });
  const answers = await Promise.all(Array.from({ length: 6 }, (_, i) => request(server, 'POST', '/setup/admin', { body: form(i) })));
  assert.deepEqual(tally(answers), { 201: 1, '409 ALREADY_INSTALLED': 5 });
  assert.equal(sql(server, `SELECT count(*) FROM "User" WHERE role = 'ADMIN'`), '1');
});

test('friend requests between two at once, and a friendship removed twice at once: one row, and the rest as a moment later', async () => {
  for (let round = 0; round < 12; round += 1) {
    const a = seedUser(server);
    const b = seedUser(server);
    // both ways at once: one request, which the other accepts
    const answers = await Promise.all([[a, b], [b, a]].map(([user, other]) =>
      api(server, 'POST', '/friends/requests', { user, body: { userId: other.id } })));
    assert.deepEqual(answers.map((r) => r.status), [201, 201], answers.map((r) => r.text).join(' '));
    assert.deepEqual(answers.map((r) => r.json.status).sort(), ['ACCEPTED', 'PENDING']);
    assert.equal(sql(server, `SELECT count(*) || ' ' || string_agg(status::text, ',') FROM "Friendship"
      WHERE ${q(a.id)} IN ("requesterId", "addresseeId")`), '1 ACCEPTED');
    const removals = await Promise.all([a, b].map((user) =>
      api(server, 'DELETE', `/friends/${(user === a ? b : a).id}`, { user })));
    assert.deepEqual(tally(removals), { 200: 1, '404 NOT_FRIENDS': 1 });
  }
});

test('a member given a role, or added to a group, while it is deleted: 201 before the deletion or 404 after it', async () => {
  const team = seedTeam(server);
  const prefix = `/projects/${team.project.id}`;
  for (const [path, link, code] of [
    ['roles', (id) => ['POST', `${prefix}/roles/${id}/members/${team.member.id}`, undefined], 'ROLE_NOT_FOUND'],
    ['user-groups', (id) => ['POST', `${prefix}/user-groups/${id}/members`, { userIds: [team.member.id] }], 'USER_GROUP_NOT_FOUND'],
  ]) {
    for (let round = 0; round < 10; round += 1) {
      const made = await api(server, 'POST', `${prefix}/${path}`, { user: team.owner, body: { handle: `bag-${round}`, name: 'Bağ' } });
      assert.equal(made.status, 201, made.text);
      const [method, target, body] = link(made.json.id);
      const [added, removed] = await Promise.all([
        api(server, method, target, { user: team.owner, body }),
        api(server, 'DELETE', `${prefix}/${path}/${made.json.id}`, { user: team.owner }),
      ]);
      assert.equal(removed.status, 200, removed.text);
      assert.ok(added.status === 201 || (added.status === 404 && added.json.code === code), `${path}: ${added.text}`);
    }
  }
});

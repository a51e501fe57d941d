// Group membership and names: adding members (who is eligible, the notice, the events in order,
// the generated name), removing and leaving (the checks in order, the notices, the last leave),
// and renaming.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import {
  groupWorld, groupsApi, listen, closeAll, settle, q, err, invalid, randomUUID, memberIds,
  GROUP_NOT_FOUND, OK,
} from './groups-fixture.mjs';

const server = serverPerFile();

const groupEvents = (client) => client.events.filter(([n]) => n.startsWith('group:')).map(([n]) => n);
const groupName = (id) => server.sql(`SELECT name FROM "ChatGroup" WHERE id = ${q(id)}`).trim();
const notices = (id) => server.sql(`SELECT content FROM "ChatGroupMessage" WHERE "groupId" = ${q(id)} AND kind = 'SYSTEM' ORDER BY "createdAt", id`)
  .trim().split('\n').filter(Boolean);
const nameOf = (users) => users.map((x) => x.displayName).sort().join(', ');

// An organization with a project; `a` is friends with `b`, `c` and `hater` (who blocks `a`);
// `a`, `b`, `c` and `blocker` (who blocks `a`) are in the project; `stranger` is only in the
// organization.
function cast() {
  const w = groupWorld(server);
  const u = w.users(['a', 'b', 'c', 'd', 'hater', 'blocker', 'stranger']);
  const org = w.org([u.a, u.b, u.c, u.d, u.hater, u.blocker, u.stranger]);
  const project = w.project(org, [u.a, u.b, u.c, u.blocker]);
  for (const x of [u.b, u.c, u.d, u.hater]) w.friends(u.a, x);
  w.block(u.hater, u.a);
  w.block(u.blocker, u.a);
  w.commit();
  return { w, u, org, project, g: groupsApi(server, org) };
}

test('adding: the input rules come before the gate and read nothing', async () => {
  const { w, u, org, g } = cast();
  const group = w.group(org, [u.a, u.b]);
  w.commit();
  const cases = [{}, { userIds: 'x' }, { userIds: [] }, { userIds: Array.from({ length: 51 }, () => randomUUID()) }, { userIds: [u.c.id, 7] }];
  for (const body of cases) {
    const r = await g.api(u.stranger, 'POST', `/${group}/members`, body);
    assert.equal(r.status, 400);
    assert.equal(r.text, JSON.stringify(invalid('userIds')));
  }
  const r = await g.api(u.stranger, 'POST', `/${group}/members`, { userIds: [u.c.id] });
  assert.equal(r.text, JSON.stringify(GROUP_NOT_FOUND));
  assert.deepEqual(memberIds(server, group), [u.a.id, u.b.id].sort());
});

test('adding to a home group: eligible people once, the notice, the events in their order', async () => {
  const { w, u, org, g } = cast();
  const group = w.group(org, [u.a, u.b], { name: 'Arkadaşlar' });
  w.commit();
  const clients = await listen(server, u.a, u.b, u.c, u.d, u.hater, u.stranger);
  const [ca, cb, cc, cd, chater, cstranger] = clients;
  try {
    const r = await g.api(u.a, 'POST', `/${group}/members`, {
      userIds: [u.c.id, u.hater.id, u.stranger.id, u.c.id, u.a.id, u.b.id, u.d.id, 'a,b', 'x"}'],
    }, 201);
    const json = r.json;
    assert.deepEqual([json.id, json.name, json.unread, json.lastMessage], [group, 'Arkadaşlar', 0, null]);
    assert.deepEqual(memberIds(server, group), [u.a, u.b, u.c, u.d].map((x) => x.id).sort());
    // One notice naming the two, in whatever order the database gave them.
    const [notice] = notices(group);
    assert.match(notice, / gruba eklendi\.$/);
    assert.deepEqual(notice.replace(' gruba eklendi.', '').split(', ').sort(), [u.c.displayName, u.d.displayName].sort());

    for (const c of [cc, cd]) assert.equal(JSON.stringify((await c.wait('group:created'))[0]), JSON.stringify({ group: json }));
    for (const c of [ca, cb]) assert.equal(JSON.stringify((await c.wait('group:updated'))[0]), JSON.stringify({ group: json }));
    await settle(...clients);
    for (const c of [cc, cd]) assert.deepEqual(groupEvents(c), ['group:message', 'group:created']);
    for (const c of [ca, cb]) assert.deepEqual(groupEvents(c), ['group:message', 'group:updated']);
    for (const c of [chater, cstranger]) assert.deepEqual(groupEvents(c), []);
    assert.equal(ca.of('group:message')[0].message.content, notice);
  } finally {
    closeAll(...clients);
  }
});

test('adding nobody new: the group comes back, members get group:updated, nothing else happens', async () => {
  const { w, u, org, g } = cast();
  const group = w.group(org, [u.a, u.b], { name: 'Sabit' });
  w.commit();
  const clients = await listen(server, u.a, u.b);
  try {
    for (const userIds of [[u.a.id], [u.b.id, u.a.id], [u.stranger.id], ['a,b', 'x"}', `{${u.c.id}}`]]) {
      const r = await g.api(u.a, 'POST', `/${group}/members`, { userIds }, 201);
      assert.equal(r.json.id, group);
    }
    await settle(...clients);
    for (const c of clients) assert.deepEqual(groupEvents(c), Array(4).fill('group:updated'));
  } finally {
    closeAll(...clients);
  }
  assert.deepEqual(notices(group), []);
  assert.deepEqual(memberIds(server, group), [u.a.id, u.b.id].sort());
});

test('adding to a project group: project members whatever the blocks, nobody else', async () => {
  const { w, u, org, project, g } = cast();
  const group = w.group(org, [u.a, u.b], { projectId: project.id, name: 'Proje' });
  w.commit();
  await g.api(u.b, 'POST', `/${group}/members`, { userIds: [u.blocker.id, u.d.id, u.stranger.id] }, 201);
  assert.deepEqual(memberIds(server, group), [u.a, u.b, u.blocker].map((x) => x.id).sort());
  assert.deepEqual(notices(group), [`${u.blocker.displayName} gruba eklendi.`]);
});

test('a generated name follows the members; a typed name stays', async () => {
  const { w, u, org, g } = cast();
  const generated = await g.create(u.a, { userIds: [u.b.id] });
  assert.equal(generated.name, nameOf([u.a, u.b]));
  const typed = w.group(org, [u.a, u.b], { name: 'Bizim ekip' });
  w.commit();
  const clients = await listen(server, u.a, u.c);
  try {
    const r = await g.api(u.a, 'POST', `/${generated.id}/members`, { userIds: [u.c.id] }, 201);
    assert.equal(r.json.name, nameOf([u.a, u.b, u.c]));
    assert.equal((await clients[0].wait('group:updated'))[0].group.name, r.json.name);
    assert.equal((await clients[1].wait('group:created'))[0].group.name, r.json.name);
  } finally {
    closeAll(...clients);
  }
  await g.api(u.a, 'POST', `/${typed}/members`, { userIds: [u.c.id] }, 201);
  assert.equal(groupName(typed), 'Bizim ekip');

  // Removal and leaving regenerate it from those who stay.
  await g.api(u.a, 'DELETE', `/${generated.id}/members/${u.b.id}`, undefined, 200);
  assert.equal(groupName(generated.id), nameOf([u.a, u.c]));
  await g.api(u.c, 'POST', `/${generated.id}/leave`, undefined, 201);
  assert.equal(groupName(generated.id), u.a.displayName);
});

test('removing: NOT_OWNER before NOT_SELF before MEMBER_NOT_FOUND, nothing changed', async () => {
  const { w, u, org, g } = cast();
  const group = w.group(org, [u.a, u.b, u.c]);
  w.commit();
  const cases = [
    [u.b, u.b, 403, err('NOT_OWNER', 'Yalnızca grubu kuran kişi üye çıkarabilir.')],
    [u.b, u.c, 403, err('NOT_OWNER', 'Yalnızca grubu kuran kişi üye çıkarabilir.')],
    [u.a, u.a, 403, err('NOT_SELF', 'Kendini çıkaramazsın; gruptan ayrıl.')],
    [u.a, u.d, 404, err('MEMBER_NOT_FOUND', 'Üye bulunamadı.')],
    [u.d, u.b, 404, GROUP_NOT_FOUND],
  ];
  for (const [caller, target, status, answer] of cases) {
    const r = await g.api(caller, 'DELETE', `/${group}/members/${target.id}`);
    assert.equal(r.status, status);
    assert.equal(r.text, JSON.stringify(answer));
  }
  assert.deepEqual(memberIds(server, group), [u.a, u.b, u.c].map((x) => x.id).sort());
  assert.deepEqual(notices(group), []);
});

test('removing a member: group:left to him, the notice and group:updated to those who stay', async () => {
  const { w, u, org, g } = cast();
  w.sql(`UPDATE "User" SET "displayName" = '' WHERE id = ${q(u.c.id)}`);
  const group = w.group(org, [u.a, u.b, u.c], { name: 'Üçlü' });
  w.commit();
  const clients = await listen(server, u.a, u.b, u.c);
  const [ca, cb, cc] = clients;
  try {
    const r = await g.api(u.a, 'DELETE', `/${group}/members/${u.c.id}`, undefined, 200);
    assert.equal(r.text, JSON.stringify(OK));
    assert.deepEqual(await cc.wait('group:left'), [{ groupId: group }]);
    const updated = (await cb.wait('group:updated'))[0].group;
    assert.deepEqual(updated.members.map((m) => m.id).sort(), [u.a.id, u.b.id].sort());
    await settle(...clients);
    for (const c of [ca, cb]) assert.deepEqual(groupEvents(c), ['group:message', 'group:updated']);
    assert.deepEqual(groupEvents(cc), ['group:left']);
    // Only leaving knows the "Bir üye" fallback.
    assert.equal(ca.of('group:message')[0].message.content, ' gruptan çıkarıldı.');
  } finally {
    closeAll(...clients);
  }
  assert.equal(groupName(group), 'Üçlü');
  // Once removed he reads the group as any stranger.
  assert.equal((await g.api(u.c, 'GET', `/${group}/messages`)).text, JSON.stringify(GROUP_NOT_FOUND));
});

test('leaving: the notice and group:updated to the others, "Bir üye" for an empty name', async () => {
  const { w, u, org, g } = cast();
  w.sql(`UPDATE "User" SET "displayName" = '' WHERE id = ${q(u.b.id)}`);
  const group = w.group(org, [u.a, u.b, u.c], { name: 'Grup' });
  w.commit();
  const clients = await listen(server, u.a, u.b, u.c);
  const [ca, cb, cc] = clients;
  try {
    const r = await g.api(u.b, 'POST', `/${group}/leave`, undefined, 201);
    assert.equal(r.text, JSON.stringify(OK));
    await cc.wait('group:updated');
    await settle(...clients);
    for (const c of [ca, cc]) assert.deepEqual(groupEvents(c), ['group:message', 'group:updated']);
    assert.deepEqual(groupEvents(cb), ['group:left']);
    assert.equal(ca.of('group:message')[0].message.content, 'Bir üye gruptan ayrıldı.');
    assert.deepEqual(ca.of('group:updated')[0].group.members.map((m) => m.id).sort(), [u.a.id, u.c.id].sort());
  } finally {
    closeAll(...clients);
  }
  // The creator may leave too; then nobody can remove anyone.
  await g.api(u.a, 'POST', `/${group}/leave`, undefined, 201);
  assert.deepEqual(memberIds(server, group), [u.c.id]);
  assert.deepEqual(notices(group), ['Bir üye gruptan ayrıldı.', `${u.a.displayName} gruptan ayrıldı.`]);
});

test('the last leave removes the group with its members, messages and reactions', async () => {
  const { w, u, org, g } = cast();
  const group = w.group(org, [u.a]);
  const message = w.message(group, u.a, 'tek');
  w.message(group, u.a, 'yanıt', { parentId: message });
  w.sql(`INSERT INTO "ChatReaction" (id, "groupMessageId", "userId", emoji) VALUES (${q(randomUUID())}, ${q(message)}, ${q(u.a.id)}, '👍')`);
  w.commit();
  const [ca] = await listen(server, u.a);
  try {
    const r = await g.api(u.a, 'POST', `/${group}/leave`, undefined, 201);
    assert.equal(r.text, JSON.stringify(OK));
    await settle(ca);
    assert.deepEqual(groupEvents(ca), ['group:left']);
  } finally {
    ca.close();
  }
  const left = server.sql(`SELECT (SELECT count(*) FROM "ChatGroup" WHERE id = ${q(group)}) || ',' ||
      (SELECT count(*) FROM "ChatGroupMember" WHERE "groupId" = ${q(group)}) || ',' ||
      (SELECT count(*) FROM "ChatGroupMessage" WHERE "groupId" = ${q(group)}) || ',' ||
      (SELECT count(*) FROM "ChatReaction" WHERE "groupMessageId" = ${q(message)})`).trim();
  assert.equal(left, '0,0,0,0');
});

test('a leave that races an add keeps the group for the member who joined meanwhile', async () => {
  const { w, u, org, g } = cast();
  const group = w.group(org, [u.a]);
  w.commit();
  // The add lands between the leaver's load and the deletion: the trigger inserts the newcomer's
  // row right after the leaver's row goes.
  const trigger = `race_${group.replaceAll('-', '')}`;
  server.sql(`CREATE FUNCTION ${trigger}() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN
        INSERT INTO "ChatGroupMember" (id, "groupId", "userId") VALUES (gen_random_uuid()::text, OLD."groupId", ${q(u.b.id)});
        RETURN OLD;
      END $$;
    CREATE TRIGGER ${trigger} AFTER DELETE ON "ChatGroupMember" FOR EACH ROW
      WHEN (OLD."groupId" = ${q(group)} AND OLD."userId" = ${q(u.a.id)}) EXECUTE FUNCTION ${trigger}();`);
  try {
    const r = await g.api(u.a, 'POST', `/${group}/leave`, undefined, 201);
    assert.equal(r.text, JSON.stringify(OK));
  } finally {
    server.sql(`DROP TRIGGER ${trigger} ON "ChatGroupMember"; DROP FUNCTION ${trigger}();`);
  }
  assert.equal(server.sql(`SELECT count(*) FROM "ChatGroup" WHERE id = ${q(group)}`).trim(), '1');
  assert.deepEqual(memberIds(server, group), [u.b.id]);
  assert.equal((await g.api(u.b, 'GET', `/${group}/messages`)).status, 200);
});

test('renaming: the length rule, trimming, the default for blanks, the notice only on a change', async () => {
  const { w, u, org, g } = cast();
  const group = w.group(org, [u.a, u.b, u.c], { name: 'Eski', updatedAt: "'2026-01-01'" });
  w.commit();
  const updatedAt = () => server.sql(`SELECT to_char("updatedAt", 'YYYY-MM-DD HH24:MI:SS.MS') FROM "ChatGroup" WHERE id = ${q(group)}`).trim();
  const refusals = [
    [u.d, { name: 5 }],
    [u.a, {}],
    [u.a, { name: null }],
    [u.a, { name: 'a'.repeat(61) }],
    [u.a, { name: 'a'.repeat(60) + ' ' }],
  ];
  for (const [user, body] of refusals) {
    const r = await g.api(user, 'PATCH', `/${group}`, body);
    assert.equal(r.status, 400, JSON.stringify(body));
    assert.equal(r.text, JSON.stringify(invalid('name')));
  }
  assert.equal((await g.api(u.d, 'PATCH', `/${group}`, { name: 'x' })).text, JSON.stringify(GROUP_NOT_FOUND));

  const clients = await listen(server, u.a, u.b);
  try {
    // Any member renames; the name is stored trimmed and quoted in the notice.
    let r = await g.api(u.b, 'PATCH', `/${group}`, { name: '  Yeni ad \u00a0' }, 200);
    assert.equal(r.json.name, 'Yeni ad');
    assert.equal(groupName(group), 'Yeni ad');
    assert.notEqual(updatedAt(), '2026-01-01 00:00:00.000');
    const [notice] = await clients[0].wait('group:message');
    assert.equal(notice.message.content, `${u.b.displayName} grubun adını «Yeni ad» yaptı.`);
    assert.equal(notice.message.kind, 'SYSTEM');
    assert.equal(JSON.stringify((await clients[0].wait('group:updated'))[0]), JSON.stringify({ group: r.json }));

    // The same name again: no write, no notice, still group:updated.
    const stamp = updatedAt();
    r = await g.api(u.a, 'PATCH', `/${group}`, { name: 'Yeni ad ' }, 200);
    await clients[1].wait('group:updated', 2);
    await settle(...clients);
    assert.deepEqual(groupEvents(clients[1]), ['group:message', 'group:updated', 'group:updated']);
    assert.equal(updatedAt(), stamp);

    // Blanks or nothing give the generated name, once.
    for (const name of ['', ' \t']) await g.api(u.a, 'PATCH', `/${group}`, { name }, 200);
    assert.equal(groupName(group), nameOf([u.a, u.b, u.c]));
  } finally {
    closeAll(...clients);
  }
  assert.deepEqual(notices(group), [
    `${u.b.displayName} grubun adını «Yeni ad» yaptı.`,
    `${u.a.displayName} grubun adını «${nameOf([u.a, u.b, u.c])}» yaptı.`,
  ]);
  // Sixty characters are accepted, counted as characters.
  await g.api(u.a, 'PATCH', `/${group}`, { name: '\ud83d\ude00'.repeat(60) }, 200);
  assert.equal(groupName(group), '\ud83d\ude00'.repeat(60));
});

test('group events carry each member\'s own lastReadAt, whoever made the change', async () => {
  const { w, u, org, g } = cast();
  const group = w.group(org, [u.a, u.b, u.c, u.d], { name: 'Okunan' });
  w.sql(`UPDATE "ChatGroupMember" SET "lastReadAt" = '2026-01-01 10:00:00' WHERE "groupId" = ${q(group)} AND "userId" = ${q(u.a.id)};
         UPDATE "ChatGroupMember" SET "lastReadAt" = '2026-02-02 11:30:00.250' WHERE "groupId" = ${q(group)} AND "userId" = ${q(u.b.id)}`);
  w.commit();
  const own = {};
  for (const x of [u.a, u.b, u.c]) own[x.id] = (await g.list(x, '?home=1')).find((e) => e.id === group).lastReadAt;
  assert.notEqual(own[u.a.id], own[u.b.id]);
  assert.equal(own[u.c.id], null);
  const clients = await listen(server, u.a, u.b, u.c);
  const [ca, cb, cc] = clients;
  try {
    // Each change as its maker, and the members who hear of it.
    const changes = [
      ['rename', () => g.api(u.a, 'PATCH', `/${group}`, { name: 'Yeni' }, 200), [[ca, u.a], [cb, u.b], [cc, u.c]]],
      ['add nobody new', () => g.api(u.a, 'POST', `/${group}/members`, { userIds: [u.b.id] }, 201), [[ca, u.a], [cb, u.b], [cc, u.c]]],
      ['remove', () => g.api(u.a, 'DELETE', `/${group}/members/${u.d.id}`, undefined, 200), [[ca, u.a], [cb, u.b], [cc, u.c]]],
      ['leave', () => g.api(u.b, 'POST', `/${group}/leave`, undefined, 201), [[ca, u.a], [cc, u.c]]],
    ];
    for (const [what, change, told] of changes) {
      for (const c of clients) c.clear();
      await change();
      for (const [c, x] of told) {
        const [event] = await c.wait('group:updated');
        assert.equal(event.group.lastReadAt, own[x.id], `${what}: ${x.username}`);
      }
    }
  } finally {
    closeAll(...clients);
  }
});

test('adding and renaming write their notice in the same transaction: a notice that cannot be written leaves the group as it was', async () => {
  const { w, u, org, g } = cast();
  const group = w.group(org, [u.a, u.b], { name: 'Sabit' });
  w.commit();
  server.sql(`CREATE FUNCTION test_hook() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'injected'; END $$;
              CREATE TRIGGER test_hook BEFORE INSERT ON "ChatGroupMessage" FOR EACH ROW
                WHEN (NEW."groupId" = ${q(group)}) EXECUTE FUNCTION test_hook();`);
  try {
    await g.api(u.a, 'POST', `/${group}/members`, { userIds: [u.c.id] }, 500);
    await g.api(u.a, 'PATCH', `/${group}`, { name: 'Yeni' }, 500);
  } finally {
    server.sql('DROP TRIGGER test_hook ON "ChatGroupMessage"; DROP FUNCTION test_hook();');
  }
  assert.deepEqual(memberIds(server, group), [u.a.id, u.b.id].sort());
  assert.equal(groupName(group), 'Sabit');
});

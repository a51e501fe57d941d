// Change notices of roles, user groups and channel overrides, seen by clients connected to
// "/stream".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverPerFile } from './lib/suite.mjs';
import { connect, settle } from './lib/stream.mjs';
import { api, seedTeam, ALL_PERMISSIONS, DEFAULT_EVERYONE } from './perm-lib.mjs';

const server = serverPerFile();

// A connected client that records every event it receives, from its presence:self on: the server
// counts a socket among the online members only after its connect packet has gone out, so a change
// made before that reaches the socket would not be told to it.
const listen = (user) => connect(server, user);

function world() {
  const team = seedTeam(server);
  return { ...team, p: `/projects/${team.project.id}` };
}

test('roles:changed to the online members and permissions:changed to each holder', async () => {
  const w = world();
  const owner = await listen(w.owner);
  const member = await listen(w.member);
  try {
    const dev = (await api(server, 'POST', `${w.p}/roles`, { user: w.owner, body: { handle: 'dev', name: 'Dev' } })).json;
    for (const client of [owner, member]) {
      assert.deepEqual((await client.wait('roles:changed'))[0], { organizationId: w.org, projectId: w.project.id });
    }
    assert.equal(member.events.some(([n]) => n === 'permissions:changed'), false);

    member.clear();
    await api(server, 'PATCH', `${w.p}/roles/${dev.id}/permissions`, { user: w.owner, body: { permissions: ['board.manage'] } });
    await api(server, 'POST', `${w.p}/roles/${dev.id}/members/${w.member.id}`, { user: w.owner });
    const [changed] = await member.wait('permissions:changed');
    assert.deepEqual(Object.keys(changed), ['organizationId', 'projectId', 'permissions']);
    assert.deepEqual(changed.permissions, [...DEFAULT_EVERYONE, 'board.manage']);

    member.clear();
    await api(server, 'DELETE', `${w.p}/roles/${dev.id}`, { user: w.owner });
    const [after] = await member.wait('permissions:changed');
    assert.deepEqual(after.permissions, DEFAULT_EVERYONE);

    owner.clear();
    member.clear();
    await api(server, 'PATCH', `${w.p}/roles/${w.project.everyone}/permissions`, { user: w.owner, body: { permissions: ['channel.view'] } });
    assert.deepEqual((await member.wait('permissions:changed'))[0].permissions, ['channel.view']);
    assert.deepEqual((await owner.wait('permissions:changed'))[0].permissions, ALL_PERMISSIONS);
  } finally {
    owner.close();
    member.close();
  }
});

test('user groups and channel overrides tell the project', async () => {
  const w = world();
  const member = await listen(w.member);
  try {
    const g = (await api(server, 'POST', `${w.p}/user-groups`, { user: w.owner, body: { handle: 'qa', name: 'QA' } })).json;
    const [changed] = await member.wait('usergroup:changed');
    assert.deepEqual(changed, { projectId: w.project.id, group: g });
    await api(server, 'POST', `${w.p}/user-groups/${g.id}/members`, { user: w.owner, body: { userIds: [w.member.id] } });
    await member.wait('permissions:changed');
    await api(server, 'DELETE', `${w.p}/user-groups/${g.id}`, { user: w.owner });
    assert.deepEqual((await member.wait('usergroup:removed'))[0], { projectId: w.project.id, groupId: g.id });

    const channel = w.project.channels[0];
    const base = `/organizations/${w.org}/projects/${w.project.id}/channels/${channel}/permissions`;
    await api(server, 'PUT', `${base}/USER/${w.member.id}`, { user: w.owner, body: { deny: ['message.send'] } });
    await api(server, 'DELETE', `${base}/TEAM/nothing`, { user: w.owner });
    const notices = await member.wait('channel:permissions', 2);
    assert.deepEqual(notices[0], { projectId: w.project.id, channelId: channel });
    // a refused change tells nobody
    member.clear();
    await api(server, 'PUT', `${base}/TEAM/x`, { user: w.owner, body: {} });
    await settle(member);
    assert.deepEqual(member.events, []);
  } finally {
    member.close();
  }
});

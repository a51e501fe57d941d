// Shared pieces of the call tests: a team of one organization that shares a project whose
// everyone role may call, and readers of the call log.
import { world, connect, connectAll, closeAll, settle, sleep, q } from './realtime-lib.mjs';

export { world, connect, connectAll, closeAll, settle, sleep, q };

export const CALL_KEYS = ['id', 'kind', 'organizationId', 'projectId', 'channelId', 'groupId', 'caller', 'callee', 'participants', 'invited'];
export const PARTICIPANT_KEYS = ['userId', 'displayName', 'avatarUrl', 'muted', 'deafened', 'video', 'screen', 'rewind'];
export const VOICE = ['channel.view', 'message.send', 'call.start', 'voice.connect', 'voice.speak', 'voice.video', 'screen.share'];

// Users of one organization who share one project (everyone role `everyone`); `options` per user
// as world().users takes them. Returns { w, u, org, project } with the rows committed.
export function team(server, names, { everyone = VOICE, options = {}, deny = {} } = {}) {
  const w = world(server);
  const u = w.users(names, options);
  const org = w.org(Object.values(u));
  const project = w.project(org, Object.values(u), { everyone, deny: Object.fromEntries(Object.entries(deny).map(([k, v]) => [u[k].id, v])) });
  w.commit();
  return { w, u, org, project };
}

// The call-log rows of a pair's conversations: [{ kind, content, authorId, conversationId, projectId }].
export function callLog(server, a, b) {
  const [x, y] = [a.id, b.id].sort();
  const out = server.sql(`SELECT m.kind, m.content, m."authorId", c.id, coalesce(c."projectId", '-')
                          FROM "DirectMessage" m JOIN "DirectConversation" c ON c.id = m."conversationId"
                          WHERE c."userAId" = ${q(x)} AND c."userBId" = ${q(y)} AND m.kind LIKE 'CALL_%'
                          ORDER BY m."createdAt"`).trim();
  return out ? out.split('\n').map((l) => {
    const [kind, content, authorId, conversationId, projectId] = l.split('|');
    return { kind, content, authorId, conversationId, projectId: projectId === '-' ? null : projectId };
  }) : [];
}

// Waits until `check()` holds (fails after `ms`).
export async function until(check, ms = 30000, what = 'condition') {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`${what} not reached after ${ms} ms`);
    await sleep(20);
  }
}

// Starts a direct call from `from` to `to`; the acknowledgement.
export const callDirect = (client, org, to, extra = {}) => client.ack('call:start', { organizationId: org, targetUserId: to.id, ...extra });

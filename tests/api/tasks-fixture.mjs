// The cast of the task board tests, written straight into the database: an owner with an
// organization and a project laid out as project creation lays it out, a plain member (the
// everyone role: task.create, no board.manage), a manager (board.manage of the member's own
// list), a member of the organization outside the project and a stranger to the organization.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { addMember, api, joinOrganization, seedOrganization, seedProject, seedUser, sql } from './perm-lib.mjs';
import { q } from './lib/sql.mjs';

export { api, sql };

export function seedBoardTeam(server) {
  const owner = seedUser(server);
  const org = seedOrganization(server, owner);
  const project = seedProject(server, org, owner);
  const member = seedUser(server);
  addMember(server, project, member);
  const manager = seedUser(server);
  addMember(server, project, manager, { allow: ['board.manage'] });
  const outsider = seedUser(server);
  joinOrganization(server, org, outsider);
  const stranger = seedUser(server);
  const team = { server, owner, org, project, member, manager, outsider, stranger };
  team.base = `/organizations/${org}/projects/${project.id}/boards`;
  return team;
}

// A board row written straight into the table (no event), at `position`, created at `createdAt`.
export function seedBoard(team, { name = 'Pano', position = 0, createdAt = null } = {}) {
  const id = randomUUID();
  sql(team.server, `INSERT INTO "Board" (id, "organizationId", "projectId", name, position, "createdById", "createdAt", "updatedAt")
    VALUES (${q(id)}, ${q(team.org)}, ${q(team.project.id)}, ${q(name)}, ${position}, ${q(team.owner.id)},
            COALESCE(${q(createdAt)}::timestamp, now()), now())`);
  return id;
}

// Calls that must succeed: the answer's body.
export async function ok(promise, status = 200) {
  const r = await promise;
  assert.equal(r.status, status, r.text);
  return r.json;
}

export const createTask = (team, board, body, user = team.owner) =>
  ok(api(team.server, 'POST', `${team.base}/${board}/tasks`, { user, body }), 201);

export const createSprint = (team, board, body, user = team.owner) =>
  ok(api(team.server, 'POST', `${team.base}/${board}/sprints`, { user, body }), 201);

export const createComment = (team, board, task, content, user = team.owner) =>
  ok(api(team.server, 'POST', `${team.base}/${board}/tasks/${task}/comments`, { user, body: { content } }), 201);

// The rows of a query as objects (one JSON object per row, built by the query).
export function rows(server, query) {
  const text = sql(server, `SELECT coalesce(json_agg(x), '[]') FROM (${query}) x`);
  return JSON.parse(text);
}

export const NOT_MEMBER = { code: 'NOT_MEMBER', message: 'Bu kuruluşun üyesi değilsin.' };
export const BOARD_NOT_FOUND = { code: 'BOARD_NOT_FOUND', message: 'Pano bulunamadı.' };
export const TASK_NOT_FOUND = { code: 'TASK_NOT_FOUND', message: 'Görev bulunamadı.' };
export const COMMENT_NOT_FOUND = { code: 'COMMENT_NOT_FOUND', message: 'Yorum bulunamadı.' };
export const SPRINT_NOT_FOUND = { code: 'SPRINT_NOT_FOUND', message: 'Sprint bulunamadı.' };

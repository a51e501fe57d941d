// Requests made up from docs/api/openapi.yaml for every operation (lib/schema-cases.mjs): valid
// bodies and parameters, and bodies that break one rule of their schema each, sent by the owner of
// a world with one of each thing (so that the path names real objects) and by nobody, and every
// answer held to the four rules. A stub server on a small document of its own shows each rule
// catching its fault.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { characters, reference, openapiChecker } from './lib/api-docs.mjs';
import { fuzz } from './lib/schema-cases.mjs';
import { serverPerFile } from './lib/suite.mjs';
import { q } from './lib/sql.mjs';
import { PASSWORD } from './lib/users.mjs';
import { sql } from './perm-lib.mjs';
import { pathValues, routesWorld, sha256 } from './routes-world.mjs';

const SEED = 78;

// Routes whose request would end the run: left out. (No route deletes the signed-in account, and a
// backup's restore is a command, not a route; the administrators' project restore only takes a
// project back from the recycle bin.)
const LEFT_OUT = [
  'POST /updates/stop', // stops the server
];

// Faults already known and being mended elsewhere, each with its reason (the operation, the rule,
// the case and the answer it covers); emptied as they land.
const KNOWN = [];

// ---- the rules on a stub --------------------------------------------------------------------------

// A document of six operations that take a name (and a tag counted in characters, as the server
// counts them, and a count) and answer the name back: four with one fault each that only its rule
// catches, one whose 500 names its case, and one that keeps all four rules.
const ROUTES = ['crash', 'excused', 'undocumented', 'lenient', 'strict', 'sound'];
const STUB_DOC = {
  openapi: '3.1.0',
  info: { title: 'stub', version: '1' },
  components: {
    schemas: {
      Name: {
        type: 'object',
        required: ['name'],
        additionalProperties: false,
        properties: {
          name: { type: 'string', minLength: 2, maxLength: 8, pattern: '^[a-z]+$' },
          tag: { type: 'string', minLength: 2, maxLength: 8, 'x-kovra-min-characters': 2, 'x-kovra-max-characters': 4 },
          count: { type: 'integer', minimum: 0, maximum: 9 },
        },
      },
      Error: { type: 'object', required: ['code'], properties: { code: { type: 'string' } } },
    },
    responses: { InternalError: { description: 'An internal failure.', content: { 'application/json': { schema: { type: 'object' } } } } },
  },
  paths: Object.fromEntries(
    ROUTES.map((p) => [
      `/${p}`,
      {
        post: {
          requestBody: { content: { 'application/json': { schema: { $ref: '#/components/schemas/Name' } } } },
          responses: {
            201: { description: 'made', content: { 'application/json': { schema: { $ref: '#/components/schemas/Name' } } } },
            400: { description: 'refused', content: { 'application/json': { schema: { $ref: '#/components/schemas/Error' } } } },
            500: p === 'excused'
              ? { description: 'An internal failure, or any name at all.', content: { 'application/json': { schema: { type: 'object' } } } }
              : { $ref: '#/components/responses/InternalError' },
          },
        },
      },
    ]),
  ),
};

// A stub of that document: every route refuses a body off its schema with 400 VALIDATION_ERROR and
// answers 201 with the name, except /crash and /excused (a 500 for every name), /undocumented (a
// 201 that adds an undeclared key), /lenient (takes anything) and /strict (refuses everything).
function stubServer() {
  const server = createServer((req, res) => {
    let text = '';
    req.on('data', (d) => (text += d));
    req.on('end', () => {
      const answer = (status, body) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(body));
      };
      let body;
      try {
        body = JSON.parse(text);
      } catch {}
      const name = body?.name;
      const tag = body?.tag;
      const count = body?.count;
      const keeps =
        typeof name === 'string' && name.length >= 2 && name.length <= 8 && /^[a-z]+$/.test(name) &&
        (tag === undefined || (typeof tag === 'string' && characters(tag) >= 2 && characters(tag) <= 4)) &&
        (count === undefined || (Number.isInteger(count) && count >= 0 && count <= 9));
      if (req.url === '/lenient') return answer(201, { name: 'kabul' });
      if (!keeps || req.url === '/strict') return answer(400, { code: 'VALIDATION_ERROR' });
      if (req.url === '/crash' || req.url === '/excused') return answer(500, {});
      if (req.url === '/undocumented') return answer(201, { name, extra: true });
      return answer(201, { name });
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

test('each rule catches its fault on a stub of a small document', async () => {
  const stub = await stubServer();
  const base = `http://127.0.0.1:${stub.address().port}`;
  try {
    const checker = openapiChecker(STUB_DOC, { complete: true });
    // Enough broken bodies for every kind of break of the stub's few keys.
    const run = await fuzz({ url: (p) => base + p }, STUB_DOC, checker, { seed: SEED, callers: { owner: undefined }, counts: { valid: 2, broken: 20 } });
    const byRule = (rule) => [...new Set(run.faults.filter((f) => f.rule === rule).map((f) => f.operation))];
    assert.deepEqual(byRule(1), ['POST /crash']);
    assert.deepEqual(byRule(2), ['POST /undocumented']);
    assert.deepEqual(byRule(3), ['POST /lenient']);
    assert.deepEqual(byRule(4), ['POST /strict']);
    // Every kind of break reached the lenient route.
    const lenient = run.faults.filter((f) => f.operation === 'POST /lenient').map((f) => f.case);
    for (const kind of [/left out/, /as integer/, /as null/, /maxLength/, /x-kovra-max-characters/, /minLength/, /x-kovra-min-characters/, /off its pattern/, /maximum/]) {
      assert.ok(lenient.some((c) => kind.test(c)), `${kind} among ${lenient.join(', ')}`);
    }
  } finally {
    stub.close();
  }
});

// ---- the server ---------------------------------------------------------------------------------

const server = serverPerFile();

// The operations in the order they are sent: reads first, then writes, then those that change who
// may do what, then deletions (the deepest paths first, so that a thing goes before what holds
// it), and last those that hand the project over or leave it.
const LATE = ['admin_rotate_invite', 'leave_chat_group', 'admin_ban_member', 'ban_user', 'admin_revoke_member_sessions', 'revoke_user_sessions'];
const LAST = ['admin_transfer_ownership', 'transfer_project_owner', 'leave_project'];
function order(operations) {
  const named = (list, o) => list.some((h) => o.op.operationId?.startsWith(h));
  const rank = (o) => (named(LAST, o) ? 4 : named(LATE, o) ? 2 : o.method === 'GET' ? 0 : o.method === 'DELETE' ? 3 : 1);
  const depth = (o) => o.template.split('/').length;
  return operations.sort((a, b) => rank(a) - rank(b) || (rank(a) === 3 ? depth(b) - depth(a) : 0) || (a.name < b.name ? -1 : 1));
}

test('every operation, with requests made up from its schemas, keeps the four rules', { timeout: 300000 }, async (t) => {
  const w = await routesWorld(server, 0);
  // The owner administers the server too, so that its routes take the bodies.
  sql(server, `UPDATE "User" SET role = 'ADMIN' WHERE id = ${q(w.owner.id)}`);
  const values = pathValues(w);
  const upload = w.upload.url.split('/').pop();
  // The things of the world that a body's keys name (taken where the body stays valid).
  const inBody = {
    categoryId: w.category, channelId: w.channel, targetChannelId: w.other, projectId: w.project.id,
    userId: w.peer.id, userIds: [w.peer.id], releaseId: w.release, uploadPath: w.upload.url, code: w.invite,
    folderId: w.folder, sprintId: w.sprint, taskId: w.task, boardId: w.board, roleId: w.role, groupId: w.userGroup,
    // A note's change without a version takes effect whatever the note's version is.
    version: null,
    // The world's account with a password, and its sessions.
    identifier: w.account.user.username, password: PASSWORD, passwordConfirm: PASSWORD,
  };
  const given = (name, template, where) => {
    if (where === 'query' && name === 'projectId') return w.project.id;
    if (where === 'header' && name === 'x-kovra-project') return w.project.id;
    if (where === 'body' && name === 'refreshToken') return template === '/auth/logout' ? w.session.refreshToken : w.account.refreshToken;
    if (where === 'body') return inBody[name];
    if (where !== 'path') return undefined;
    const before = template.slice(0, template.indexOf(`{${name}}`));
    // The member whose access the panel switches off is one that the other routes do not need.
    if (name === 'userId' && before.includes('/admin/access/')) return w.peer.id;
    if (name === 'groupId') return before === '/organizations/{organizationId}/groups/' ? w.group : w.userGroup;
    if (name === 'messageId') return before.includes('/groups/') ? w.groupMessage : before.includes('/direct/') ? w.directMessage : w.message;
    if (name === 'channelId' && template.includes('/topics/')) return w.forum;
    if (name === 'id') return before.endsWith('/uploads/') ? upload : before.endsWith('/screenshots/') ? w.screenshot : undefined;
    if (name === 'hash') return sha256(template.includes('{releaseId}') ? w.chunk : w.bigChunk);
    if (name === 'memberId') return w.member.id;
    if (name === 'categoryId') return w.category;
    return values[name];
  };
  const { doc, checker } = reference();
  const run = await fuzz(server, doc, checker, {
    seed: SEED,
    skip: LEFT_OUT,
    callers: { owner: w.owner.token, nobody: undefined },
    given,
    // The chunk that a draft lists and has not had yet.
    raw: () => w.chunk,
    order,
    exceptions: KNOWN,
  });
  const show = (f) => `${f.operation} [${f.caller}, ${f.case}] rule ${f.rule}: ${f.text} (${f.status} ${f.body})`;
  t.diagnostic(`${run.operations} operations (${run.accepted.size} answered 2xx), ${run.sent} requests, ${run.excused.length} known faults`);
  assert.deepEqual(run.faults.map(show), []);
});

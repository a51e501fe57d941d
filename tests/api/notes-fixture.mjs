// The cast of the notes and documents tests, seeded straight into the database: an organization
// with two projects laid out as creation lays them out (p and other), their owner, and the users
// named in `cast`, members of p unless they say otherwise.
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { before, after } from 'node:test';
import { startServer } from './lib/harness.mjs';
import { closeAll, connectAll, settle } from './lib/stream.mjs';
import { addMember, api, joinOrganization, seedOrganization, seedProject, seedUser, sql } from './perm-lib.mjs';
import { q } from './lib/sql.mjs';

export { addMember };

// cast: { key: { username, allow: [...], deny: [...], org: false (in no organization), project: false
// (in the organization only), other: true (also a member of other), joinedAt } }.
export function seedCast(server, cast = {}) {
  const tag = randomUUID().slice(0, 6);
  const owner = seedUser(server, `owner_${tag}`);
  const org = seedOrganization(server, owner);
  const p = seedProject(server, org, owner);
  const other = seedProject(server, org, owner);
  const users = { owner };
  for (const [key, opts] of Object.entries(cast)) {
    const user = seedUser(server, opts.username ?? `${key}_${tag}`);
    users[key] = user;
    if (opts.org === false) continue;
    if (opts.project === false) joinOrganization(server, org, user);
    else addMember(server, p, user, { allow: opts.allow ?? [], deny: opts.deny ?? [], joinedAt: opts.joinedAt ?? null });
    if (opts.other) addMember(server, other, user);
  }
  return {
    users,
    org,
    p,
    other,
    // The path of a project, under its organization.
    base: (project = p, organization = org) => `/organizations/${organization}/projects/${project.id}`,
    call: (key, method, path, body, extra = {}) => api(server, method, path, { user: users[key], body, ...extra }),
    sql: (text) => sql(server, text),
  };
}

// One server for the tests of a file, with the cast seeded, then `seed(world)` run when given, and
// the clients of `listeners` (keys of the cast) connected to "/stream", all in one hook; the other
// `options` go to startServer. The returned object takes the cast's fields, `server` and `clients`
// once they are ready. Long seeding belongs into `seed`: the psql calls block the process, and
// clients connected meanwhile would miss their pings. The test runner does not wait for one
// top-level `before` hook to finish before it starts the next, so a hook of the test file that
// needs the cast awaits `ready` first.
export function castPerFile(cast, listeners = [], { seed, ...options } = {}) {
  const world = {};
  before(async () => {
    world.ready = (async () => {
      const server = await startServer(options);
      Object.assign(world, seedCast(server, cast), { server });
      seed?.(world);
      world.clients = await connectAll(server, world.users, listeners);
    })();
    await world.ready;
  });
  after(async () => {
    try {
      closeAll(...Object.values(world.clients ?? {}));
    } finally {
      await world.server?.stop();
    }
  });
  return world;
}

// Runs `change` once what earlier requests sent has arrived, and returns its answer and, for each
// client of `keys`, what `pick(client)` makes of the events that came meanwhile.
export async function heard(world, keys, pick, change) {
  const clients = keys.map((k) => world.clients[k]);
  await settle(...clients);
  for (const client of clients) client.clear();
  const answer = await change();
  await settle(...clients);
  return { answer, out: Object.fromEntries(keys.map((k) => [k, pick(world.clients[k])])) };
}

// The payloads of one event as JSON texts.
export const texts = (event) => (client) => client.of(event).map((p) => JSON.stringify(p));

// Takes a user's member row of a project away.
export const leaveProject = (server, project, user) =>
  sql(server, `DELETE FROM "ProjectMember" WHERE "projectId" = ${q(project.id)} AND "userId" = ${q(user.id)}`);

// The UTF-16 length of a text as Python counts it, an oracle beside JavaScript's own.
export const pythonUtf16Length = (text) =>
  Number(execFileSync('python3', ['-c', 'import sys; print(len(sys.stdin.buffer.read().decode("utf-8").encode("utf-16-le")) // 2)'],
    { input: text, encoding: 'utf8' }));

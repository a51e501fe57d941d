// Latency of the channel tree and of the per-project unread totals on one project with many
// channels and messages, side by side with a trivial signed-in route (GET /organizations) in the
// same run. The unread totals are measured twice: with every read mark after the channel's newest
// message (no count statement per channel) and with every mark before it (one per channel).
// Bounded: CHANNELS channels, MESSAGES messages per channel, ROUNDS requests per measurement.
import { startProjectsWorld } from '../../tests/api/projects-fixture.mjs';

const CHANNELS = Number(process.env.BENCH_CHANNELS || 40);
const MESSAGES = Number(process.env.BENCH_MESSAGES || 100);
const ROUNDS = Number(process.env.BENCH_ROUNDS || 60);

const w = await startProjectsWorld();
try {
  w.addUser('owner');
  w.addUser('reader');
  const org = w.addOrg('owner');
  w.joinOrg(org, 'reader');
  const p = await w.createProject('owner', org);
  w.addMember(p.id, 'reader');
  const category = (await w.categories('owner', org, p.id)).GENEL.id;
  w.sql(`INSERT INTO "ProjectChannel" (id, name, type, position, "categoryId")
    SELECT gen_random_uuid()::text, 'kanal-' || i, 'TEXT', 10 + i, '${category}' FROM generate_series(1, ${CHANNELS}) i`);
  w.sql(`INSERT INTO "ChannelMessage" (id, content, "channelId", "authorId", "createdAt")
    SELECT gen_random_uuid()::text, 'ileti', c.id, '${w.users.owner.id}',
           timestamp '2026-01-01' + (m * interval '1 second')
    FROM "ProjectChannel" c CROSS JOIN generate_series(1, ${MESSAGES}) m WHERE c."categoryId" = '${category}'`);
  w.sql('ANALYZE');

  const measure = async (path) => {
    for (let i = 0; i < 5; i++) await w.call('reader', 'GET', path);
    const times = [];
    for (let i = 0; i < ROUNDS; i++) {
      const t0 = performance.now();
      const r = await w.call('reader', 'GET', path);
      times.push(performance.now() - t0);
      if (r.status !== 200) throw new Error(`${path}: ${r.status} ${r.text}`);
    }
    times.sort((a, b) => a - b);
    return times[Math.floor(times.length / 2)];
  };
  const mark = (at) => w.sql(`INSERT INTO "ChannelRead" ("channelId", "userId", "lastReadAt")
    SELECT id, '${w.users.reader.id}', timestamp '${at}' FROM "ProjectChannel" WHERE "categoryId" = '${category}'
    ON CONFLICT ("channelId", "userId") DO UPDATE SET "lastReadAt" = EXCLUDED."lastReadAt"`);

  const base = await measure('/organizations');
  const tree = await measure(`/organizations/${org}/projects/${p.id}/channels`);
  mark('2027-01-01');
  const unreadRead = await measure(`/organizations/${org}/projects/unread`);
  mark('2026-01-01 00:00:30');
  const unreadBehind = await measure(`/organizations/${org}/projects/unread`);
  console.log(JSON.stringify({
    channels: CHANNELS, messages_per_channel: MESSAGES, rounds: ROUNDS,
    median_ms: { organizations: base, tree, unread_all_read: unreadRead, unread_all_behind: unreadBehind },
    ratio_tree_to_baseline: tree / base,
    ratio_unread_read_to_baseline: unreadRead / base,
    ratio_unread_behind_to_read: unreadBehind / unreadRead,
  }, null, 2));
} finally {
  await w.stop();
}

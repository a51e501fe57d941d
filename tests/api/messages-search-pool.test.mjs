// What one member's searches may hold of the database pool: while the table they read is locked,
// two of that member's 24 searches wait in the database and the rest behind them, another
// member's search still gets in, other requests are answered as quickly as a moment before, and
// a search that waits past its time limit is answered with its own error. Once the lock goes,
// every search answers what it would alone. And a short phrase whose characters are in most
// messages of a channel costs about what a walk of the channel does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWorld } from './messages-fixture.mjs';
import { holdRows } from './lib/locks.mjs';
import { until } from './lib/stream.mjs';
import { q } from './lib/sql.mjs';
import { alongside } from './lib/measure.mjs';

const TIMEOUT = { code: 'SEARCH_TIMEOUT', message: 'Arama zaman aşımına uğradı; aramayı daraltıp yeniden dene.' };
let w;
before(async () => {
  w = await startWorld({ owner: { role: 'OWNER' }, ali: {}, veli: {} });
});
after(async () => {
  await w?.stop();
});

test('one member\'s 24 searches hold two connections; others are answered meanwhile', async () => {
  const texts = ['bir e nokta', 'iki e n', 'başka bir şey', 'e ne dersin'];
  w.seed('text', texts.map((content, i) => ({ content, author: 'ali', at: new Date(Date.UTC(2025, 0, 1, 0, 0, i)).toISOString() })));
  const search = (user, phrase) => w.call(user, 'GET', w.path('text', `/search?q=${encodeURIComponent(phrase)}`));
  const alone = await search('ali', 'e n');
  assert.equal(alone.status, 200, alone.text);
  assert.equal(alone.json.length, 3);

  const probe = async () => {
    const t0 = performance.now();
    const me = await w.call('veli', 'GET', '/auth/me');
    assert.equal(me.status, 200, me.text);
    return performance.now() - t0;
  };
  await probe();
  const idle = [await probe(), await probe(), await probe(), await probe(), await probe()];

  const waiting = () => Number(w.sql(`SELECT count(*) FROM pg_stat_activity
    WHERE datname = current_database() AND wait_event_type = 'Lock'`).trim());
  const holder = await holdRows(w.server, 'LOCK TABLE "ChannelMessage" IN ACCESS EXCLUSIVE MODE');
  const searches = Array.from({ length: 24 }, () => search('ali', 'e n'));
  let other;
  try {
    await until('two searches in the database', () => waiting() >= 2);
    const during = [];
    for (let i = 0; i < 5; i++) during.push(await probe());
    // Another member's search is not queued behind ali's.
    other = search('veli', 'e n');
    await until('the other member\'s search in the database', () => waiting() >= 3);
    assert.equal(waiting(), 3);
    const detail = JSON.stringify({ idle, during });
    assert.ok(alongside(during, idle), detail);

    // The searches in the database give up at their time limit; the lock then goes.
    const first = await Promise.race(searches);
    assert.equal(first.status, 503, first.text);
    assert.deepEqual(first.json, TIMEOUT);
  } finally {
    await holder.release().catch(() => {});
  }
  const answers = [...(await Promise.all(searches)), await other];
  // Only the three that were in the database may have run out of time.
  const statuses = answers.map((r) => r.status);
  assert.ok(statuses.filter((s) => s === 503).length <= 3, JSON.stringify(statuses));
  for (const r of answers) {
    if (r.status === 503) {
      assert.deepEqual(r.json, TIMEOUT);
    } else {
      assert.equal(r.status, 200, r.text);
      assert.equal(r.text, alone.text);
    }
  }
});

test('a phrase whose characters are in most messages costs no more than a walk of the channel', async () => {
  await w.addChannel('uzun');
  // Without the search indexes every plan tests the characters and pairs of "e n" on each row,
  // as the planner's own choice does where it expects them in most of the channel's messages;
  // the indexes go so that long texts are quick to write.
  w.sql(['ChannelMessage_channelId_content_trgm_idx', 'ChannelMessage_content_keys_idx',
    'ChannelMessage_content_trgm_idx'].map((name) => `DROP INDEX "${name}";`).join('\n'));
  // 300 long older texts with the phrase, under 2,000 newer ones without it.
  w.sql(`INSERT INTO "ChannelMessage" (id, content, "channelId", "authorId", "createdAt")
    SELECT 'uzun-' || i, CASE WHEN i <= 300 THEN 'eski ' || i || ' ' || repeat('kelime e n ', 360) ELSE 'yeni ' || i || ' kelime' END,
      ${q(w.channels.uzun)}, ${q(w.users.ali.id)}, timestamp '2025-01-01' + i * interval '1 second'
    FROM generate_series(1, 2300) i;
    ANALYZE "ChannelMessage"`);
  const timed = async (phrase) => {
    const t0 = performance.now();
    const r = await w.call('ali', 'GET', w.path('uzun', `/search?q=${encodeURIComponent(phrase)}`));
    assert.equal(r.status, 200, r.text);
    return { ms: performance.now() - t0, ids: r.json.map((m) => m.id) };
  };
  // A phrase found nowhere reads every message of the channel.
  const scan = [];
  for (let i = 0; i < 3; i++) scan.push((await timed('bulunmayan')).ms);
  const short = [];
  for (let i = 0; i < 3; i++) {
    const { ms, ids } = await timed('e n');
    assert.deepEqual(ids, Array.from({ length: 50 }, (_, k) => `uzun-${300 - k}`));
    short.push(ms);
  }
  assert.ok(alongside(short, scan), JSON.stringify({ scan, short }));
});

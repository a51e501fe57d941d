// What one member's searches may hold of the database pool: while the table they read is locked,
// two of that member's 24 searches wait in the database and the rest behind them, another
// member's search still gets in, other requests are answered as quickly as a moment before, and
// a search that waits past its time limit is answered with its own error. Once the lock goes,
// every search answers what it would alone.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWorld } from './messages-fixture.mjs';
import { holdRows } from './lib/locks.mjs';
import { until } from './lib/stream.mjs';

const TIMEOUT = { code: 'SEARCH_TIMEOUT', message: 'Arama zaman aşımına uğradı; aramayı daraltıp yeniden dene.' };
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

let w;
after(async () => {
  await w?.stop();
});

test('one member\'s 24 searches hold two connections; others are answered meanwhile', async () => {
  w = await startWorld({ owner: { role: 'OWNER' }, ali: {}, veli: {} });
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
    assert.ok(median(during) <= 5 * Math.max(...idle), detail);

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

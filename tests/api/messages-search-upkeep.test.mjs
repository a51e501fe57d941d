// The search indexes' upkeep: the server merges their pending lists in the background, and the
// searches answer the same before and after; the pieces of a text are those of the definition
// that the indexes of existing databases were built with.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWorld } from './messages-fixture.mjs';
import { q } from './lib/sql.mjs';

const INDEXES = ['ChannelMessage_channelId_content_trgm_idx', 'ChannelMessage_channelId_content_grams_idx',
  'ChannelMessage_content_trgm_idx', 'ChannelMessage_content_grams_idx'];

let w;
before(async () => {
  w = await startWorld({ owner: { role: 'OWNER' }, ali: {} });
});
after(async () => {
  await w?.stop();
});

test('the pending lists of the search indexes are merged by the server, and every search answers the same', async () => {
  await w.addChannel('upkeep');
  // Only the server merges: autovacuum, which merges too, leaves the table alone.
  w.sql(`CREATE EXTENSION IF NOT EXISTS pgstattuple; ALTER TABLE "ChannelMessage" SET (autovacuum_enabled = false)`);
  const pending = () => INDEXES.map((name) => w.sql(`SELECT pending_tuples FROM pgstatginindex(${q(`"${name}"`)}::regclass)`).trim());
  const phrases = ['zeytinyağı', 'yağ', 'ış', 'qx', 'a', 'mesaj 7', '🚀', 'xyz yok'];
  const search = async () => {
    const out = [];
    for (const phrase of phrases) {
      const r = await w.call('ali', 'GET', w.path('upkeep', `/search?q=${encodeURIComponent(phrase)}`));
      assert.equal(r.status, 200, phrase);
      out.push(JSON.parse(r.text).map((m) => m.id));
    }
    return out;
  };

  w.sql(`INSERT INTO "ChannelMessage" (id, content, "channelId", "authorId", "createdAt")
    SELECT 'up-' || i, CASE i % 5 WHEN 0 THEN 'zeytinyağı qx ' WHEN 1 THEN 'ışık 🚀 ' ELSE 'mesaj ' END || i,
      ${q(w.channels.upkeep)}, ${q(w.users.ali.id)}, timestamp '2025-01-01' + i * interval '1 second'
    FROM generate_series(1, 3000) i`);
  for (let i = 0; i < 20; i++) await w.post('ali', `zeytinyağı ışık qx ${i}`, 'upkeep');
  const early = await search();

  let left = pending();
  for (let i = 0; i < 300 && left.some((n) => n !== '0'); i++) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    left = pending();
  }
  assert.deepEqual(left, INDEXES.map(() => '0'), 'pending entries of each index');

  const merged = await search();
  assert.deepEqual(merged, early);
  phrases.forEach((phrase, k) => {
    const ids = w.sql(`SELECT id FROM "ChannelMessage" WHERE "channelId" = ${q(w.channels.upkeep)}
      AND content ILIKE ${q(`%${phrase}%`)} ORDER BY "createdAt" DESC LIMIT 50`).trim();
    assert.deepEqual(merged[k], phrase.length < 2 ? [] : ids ? ids.split('\n') : [], phrase);
  });
});

test('a text has the characters and pairs of characters that the indexes of existing databases hold', () => {
  // The definition the indexes were first built with, against the one in use, on texts of every
  // kind: empty, one character, line breaks, Turkish İ and ı, combining marks, variation
  // selectors, characters outside the basic plane and long texts.
  const texts = ['', 'a', 'Ab', 'ab\ncd\r\n', 'İıIi̇', 'ğü şç ÖĞ', 'a\uFE0Fb\uFE0F', '🚀x🚀', 'ß ẞ Σς', '%_\\',
    'merhaba dünya '.repeat(300), 'a\uFE0F'.repeat(3000), 'q'];
  const rows = w.sql(`SELECT (SELECT array_agg(DISTINCT e ORDER BY e) FROM unnest(kovra_search_grams(t)) e)
      IS NOT DISTINCT FROM (SELECT array_agg(DISTINCT e ORDER BY e) FROM unnest(
        regexp_split_to_array(lower(t), '') || ARRAY(SELECT substr(l, i, 2) FROM (SELECT lower(t) AS l) s,
          generate_series(1, length(l) - 1) i)) e)
    FROM unnest(ARRAY[${texts.map(q).join(', ')}]) WITH ORDINALITY u(t, k) ORDER BY k`).trim().split('\n');
  assert.deepEqual(rows, texts.map(() => 't'));
});

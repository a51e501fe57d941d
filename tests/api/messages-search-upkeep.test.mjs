// The search indexes' upkeep: the server merges their pending lists in the background, and the
// searches answer the same before and after; the keys of a text hold every character and pair of
// it, and a phrase finds through them what a plain scan finds.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWorld } from './messages-fixture.mjs';
import { q } from './lib/sql.mjs';

const INDEXES = ['ChannelMessage_channelId_content_trgm_idx', 'ChannelMessage_content_keys_idx',
  'ChannelMessage_content_trgm_idx'];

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

// Texts of every kind: empty, one character, line breaks, runs of spaces at either end and
// between, U+0001 (the split mark of the keys) and U+0002, Turkish İ and ı, combining marks,
// variation selectors (after each letter, at the start, twice), characters outside the basic
// plane, words written many times and long texts.
const TEXTS = ['', 'a', 'Ab', 'ab\ncd\r\n', ' a', 'a ', '  a  b   c ', 'İıIi̇', 'ğü şç ÖĞ', 'Şeker ŞEKER şeker',
  'a\uFE0Fb\uFE0F', '\uFE0Fa', 'a\uFE0F\uFE0F b', '\uFE0F', '🚀x🚀', 'ß ẞ Σς', '%_\\', 'x\u0001y \u0002z', '\u0001',
  'merhaba dünya '.repeat(300), 'a\uFE0F'.repeat(3000), 'bir iki bir iki üç', 'q', 'İSTANBUL istanbul'];

test('a text\'s keys hold each of its characters and pairs once, in byte order', () => {
  // Against the characters and pairs of the lower-cased text, U+0001 read as U+0002 as the keys
  // read it (the empty text has none).
  const rows = w.sql(`SELECT (SELECT bool_and(e = ANY(k)) FROM unnest(regexp_split_to_array(l, '') ||
        ARRAY(SELECT substr(l, i, 2) FROM generate_series(1, length(l) - 1) i)) e WHERE e <> '') IS NOT FALSE
      AND k = ARRAY(SELECT DISTINCT e COLLATE "C" FROM unnest(k) e ORDER BY 1)
    FROM unnest(ARRAY[${TEXTS.map(q).join(', ')}]) WITH ORDINALITY u(t, n),
      LATERAL (SELECT replace(lower(t), chr(1), chr(2)) AS l, kovra_search_keys(t) AS k) s ORDER BY n`).trim().split('\n');
  assert.deepEqual(rows, TEXTS.map(() => 't'));
});

test('every phrase finds through the index of keys the messages that a plain scan finds', async () => {
  await w.addChannel('keys');
  w.seed('keys', TEXTS.map((content, i) => ({ content, author: 'ali', at: new Date(Date.UTC(2025, 0, 3) + i * 1000).toISOString() })));
  // One letter, two letters, upper-case and Turkish case forms, U+FE0F alone and beside a letter,
  // spaces, a line break, U+0001 and U+0002, an emoji, words and texts of one word written twice.
  const phrases = ['a', 'A', 'ı', 'I', 'İ', 'i', 'i̇', 'ş', 'Ş', 'ğü', 'ĞÜ', 'ab', 'AB', 'ba', 'Ab', 'a\uFE0F', '\uFE0Fb',
    '\uFE0F', '\uFE0F\uFE0F', '\uFE0Fa\uFE0F', ' a', 'a ', '  ', ' b ', 'b\n', 'd\r', '\u0001', 'x\u0001y', '\u0002',
    '🚀', '🚀x', 'ß', 'ẞ', 'Σ', 'ς', 'σ', 'ya dü', 'a m', 'dünya merhaba dünya', 'iki bir', 'iki üç', 'İSTANBUL', 'qx'];
  const channel = q(w.channels.keys);
  const ids = (where, settings = '') => phrases.map((p) => w.sql(`${settings} SELECT coalesce(string_agg(id, ',' ORDER BY id), '-')
    FROM "ChannelMessage" m WHERE m."channelId" = ${channel} AND ${where(p)}`).trim().split('\n').pop());
  // Through the index alone, as the search asks it, and the plain scan with ILIKE on each row.
  const keys = (p) => `kovra_search_keys(m.content) COLLATE "C" @> kovra_search_phrase_keys(${q(p)})`;
  const plan = w.sql(`SET enable_seqscan = off; EXPLAIN SELECT id FROM "ChannelMessage" m
    WHERE m."channelId" = ${channel} AND ${keys('ab')}`);
  assert.match(plan, /ChannelMessage_content_keys_idx/);
  const indexed = ids((p) => `${keys(p)} AND (m.content || '') ILIKE ${q(`%${p}%`)}`, 'SET enable_seqscan = off;');
  const plain = ids((p) => `m.content ILIKE ${q(`%${p}%`)}`, 'SET enable_indexscan = off; SET enable_bitmapscan = off;');
  phrases.forEach((p, k) => assert.equal(indexed[k], plain[k], JSON.stringify(p)));
  // The table finds something for most phrases, so that the comparison is not of empty answers.
  assert.ok(plain.filter((x) => x !== '-').length >= phrases.length - 3, plain.join(' '));
});

// Channel search answers the same with the search indexes as without them: every phrase of the
// table is asked with the planner kept to the indexes wherever they serve, then again once they
// are dropped, and both answers equal the newest 50 that ILIKE alone finds.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWorld } from './messages-fixture.mjs';
import { q } from './lib/sql.mjs';

// The search indexes of each kind: by channel and of the text alone.
const KINDS = {
  trigrams: ['ChannelMessage_channelId_content_trgm_idx', 'ChannelMessage_content_trgm_idx'],
  keys: ['ChannelMessage_content_keys_idx'],
};
const INDEXES = Object.values(KINDS).flat();

let w;
before(async () => {
  w = await startWorld({ owner: { role: 'OWNER' }, ali: {} });
});
after(async () => {
  await w?.stop();
});

const at = (i) => new Date(Date.UTC(2025, 0, 2, 3, 0, 0) + i * 1000).toISOString();

// Texts with upper and lower case, Turkish letters, the LIKE wildcards and the escape character.
const TEXTS = [
  'Zeytinyağı ve peynir', 'ZEYTİNYAĞI kampanyası', 'zeytinyagi yazımı', 'İstanbul toplantısı', 'istanbul notları',
  'ISTANBUL büyük harf', 'ıspanak ve ılık su', 'IŞIK yandı', 'ışık söndü', 'şeker ŞEKER Şeker', 'ağaç dağ çığ',
  'AĞAÇ DAĞ', 'Ğ tek başına', 'ğ', '%100 indirim', 'yüzde 100% dolu', '50_50 şans', '5050 sayı', 'a\\b yolu',
  'a\\\\b çift', 'ab yolu', 'sonu ters eğik\\', 'qx kısa', 'QX büyük', 'xq ters', 'q x ayrı', 'an', 'AN', 'an yarım',
  'Ankara ve Antalya', 'emoji 🚀 burada', '🚀🚀', 'çiçek ÇİÇEK', 'i̇ noktalı', 'mor', 'zürafa',
];

// Phrases as typed: cases, Turkish İ ı ş ğ, two characters (no trigram), "%", "_", escapes,
// wildcards between short pieces, a phrase found nowhere and words of many messages.
const PHRASES = [
  'zeytinyağı', 'ZEYTİNYAĞI', 'zeytinyağ', 'yağı', 'İstanbul', 'istanbul', 'ISTANBUL', 'ıspanak', 'IŞIK', 'ışık', 'ış',
  'şe', 'ŞE', 'ğa', 'AĞ', 'ğ ', 'ı', 'İs', 'çi', 'Çİ', 'qx', 'QX', 'xq', 'q x', 'an', 'AN', 'An', 'mor zürafa',
  '%', '%%', '_', '__', '_x', 'q_', '%1', '100%', '\\%100', '50\\_50', '50_50', 'a\\\\b', 'a\\b', 'ters eğik\\',
  'a%b', 'z%a', 'ğ%ç', 'i%ı', '🚀', '🚀🚀', ' 🚀', 'dolgu', 'DOLGU 7', 'olg', 'lg', 'lgu 12 mesaj', 'n\\',
];

const search = (channel, phrase) =>
  w.call('ali', 'GET', w.path(channel, `/search?q=${encodeURIComponent(phrase)}`));

// The ids the route's own rule gives: ILIKE '%<phrase>%' in the channel, newest first, 50.
function expectedIds(channel, phrase) {
  const out = w.sql(`SELECT id FROM "ChannelMessage" WHERE "channelId" = ${q(w.channels[channel])}
    AND content ILIKE ${q(`%${phrase}%`)} ORDER BY "createdAt" DESC LIMIT 50`).trim();
  return out ? out.split('\n') : [];
}

async function answers(channel) {
  const out = [];
  for (const phrase of PHRASES) {
    const r = await search(channel, phrase);
    assert.equal(r.status, 200, phrase);
    out.push(r.text);
  }
  return out;
}

test('every phrase finds the same messages with the search indexes as without them', async () => {
  await w.addChannel('large');
  await w.addChannel('small');
  // The table's texts come in the large channel among fillers (more than 50 matches of a word), in
  // the small one on their own, and in a third channel that neither may show.
  w.sql(`INSERT INTO "ChannelMessage" (id, content, "channelId", "authorId", "createdAt")
    SELECT 'fill-' || i, 'dolgu ' || i || CASE WHEN i % 7 = 0 THEN ' Antalya' ELSE ' mesaj' END,
      ${q(w.channels.large)}, ${q(w.users.ali.id)}, timestamp '2025-01-01' + i * interval '1 second'
    FROM generate_series(1, 3000) i`);
  w.seed('large', TEXTS.map((content, i) => ({ content, author: 'ali', at: at(i) })));
  w.seed('small', TEXTS.map((content, i) => ({ content, author: 'ali', at: at(i) })));
  w.seed('other', TEXTS.map((content, i) => ({ content, author: 'ali', at: at(100 + i) })));
  w.sql('ANALYZE "ChannelMessage"');
  // The first pass reads through the search indexes wherever they serve the statement: the
  // channel's other index is gone meanwhile, and the server's connections, opened afresh, do not
  // scan the table.
  const database = w.sql('SELECT current_database()').trim();
  const channelIndex = w.sql(`SELECT indexdef FROM pg_indexes WHERE indexname = 'ChannelMessage_channelId_createdAt_idx'`).trim();
  w.sql(`DROP INDEX "ChannelMessage_channelId_createdAt_idx"; ALTER DATABASE "${database}" SET enable_seqscan = off`);
  await w.server.restart();
  const scans = () => w.sql(`SELECT coalesce(sum(idx_scan), 0) FROM pg_stat_user_indexes
    WHERE indexrelname IN (${INDEXES.map(q).join(', ')})`).trim();
  const scansBefore = scans();

  const indexed = { large: await answers('large'), small: await answers('small') };

  // Both kinds of index answered some of the phrases. A server connection reports its counts to
  // the statistics view once it has been idle for a while (ten seconds at most).
  const usedKinds = () => {
    const used = w.sql(`SELECT indexrelname FROM pg_stat_user_indexes
      WHERE indexrelname IN (${INDEXES.map(q).join(', ')}) AND idx_scan > 0`).trim().split('\n');
    return Object.keys(KINDS).filter((kind) => KINDS[kind].some((name) => used.includes(name)));
  };
  let seen = usedKinds();
  for (let i = 0; i < 600 && seen.length < Object.keys(KINDS).length; i++) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    seen = usedKinds();
  }
  assert.deepEqual(seen, Object.keys(KINDS), `index scans before: ${scansBefore}, after: ${scans()}`);

  w.sql(`${INDEXES.map((name) => `DROP INDEX "${name}";`).join('\n')}
    ${channelIndex}; ALTER DATABASE "${database}" RESET enable_seqscan`);
  await w.server.restart();
  const plain = { large: await answers('large'), small: await answers('small') };

  // The small channel lacks the fillers; a phrase ending in "\\" escapes the closing "%".
  const none = ['ı', 'ğ ', '%', '_', 'mor zürafa', 'ters eğik\\', 'n\\'];
  const fillers = ['dolgu', 'DOLGU 7', 'olg', 'lg', 'lgu 12 mesaj'];
  for (const channel of ['large', 'small']) {
    PHRASES.forEach((phrase, k) => {
      assert.equal(indexed[channel][k], plain[channel][k], `${channel}: ${phrase}`);
      const ids = JSON.parse(indexed[channel][k]).map((m) => m.id);
      // Phrases under two UTF-16 units ask nothing.
      const typed = phrase.trim();
      assert.deepEqual(ids, typed.length < 2 ? [] : expectedIds(channel, typed), `${channel}: ${phrase}`);
      const empty = none.includes(phrase) || (channel === 'small' && fillers.includes(phrase));
      assert.equal(ids.length === 0, empty, `${channel}: ${phrase}`);
    });
  }
  assert.equal(JSON.parse(indexed.large[PHRASES.indexOf('dolgu')]).length, 50);
});

// The search indexes' pieces of a text are those of the definition that the indexes of existing
// databases were built with.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWorld } from './messages-fixture.mjs';
import { q } from './lib/sql.mjs';

let w;
before(async () => {
  w = await startWorld({ owner: { role: 'OWNER' }, ali: {} });
});
after(async () => {
  await w?.stop();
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

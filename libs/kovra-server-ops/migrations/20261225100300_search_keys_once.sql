-- The index of characters and pairs, once per message and each key once. Before, two indexes
-- held the pieces of kovra_search_grams (one led by "channelId", one of the text alone), so every
-- INSERT and UPDATE of a message computed them twice; and the function returned every character
-- and every pair of the text, 8,000 pieces for 4,000 characters (16,000 with U+FE0F after each
-- letter), which the index sorted and deduplicated, comparing them in the database's collation:
-- a 4,000-character post cost six times a short one.
--
-- kovra_search_keys returns each key once, in byte order, the order of the index's "C"
-- collation, in which the index finds them sorted already. It need not hold the text's pieces
-- only, but it must hold all of them: ILIKE is tested on every row that the index hands over, so
-- an extra key costs at most a row read in vain, a missing one a match lost. So, before the pieces
-- are taken, a text's words (its runs between spaces) are kept once each, a space on either side:
-- each pair that spans a space is still beside it, and a word written a hundred times is taken
-- once. Then the same with U+FE0F (the selector that asks for an emoji's picture), often after
-- each character of a decorated text. The pieces are found by regular expressions, every second
-- pair from the first character and from the second, split on U+0001 (which the text, lower-cased,
-- has as U+0002 instead; a phrase's keys are mapped alike), and sorted and deduplicated as the
-- lexemes of a tsvector, all in C.
--
-- One index, of the keys alone, serves both kinds of channel, asked for the pairs of a phrase
-- alone (kovra_search_phrase_keys: the characters of a phrase are all inside its pairs, and a
-- single character is in every message of a large channel, whose list the index would walk). In
-- a channel that holds most messages it reads the matches as the index of the text alone did
-- (led by "channelId", the index walks the channel's long list of rows to each match too, a
-- quarter more); in a small one the planner joins it with the channel's rows of another index.
CREATE OR REPLACE FUNCTION kovra_search_keys(text) RETURNS text[]
  LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE
  AS $$
DECLARE
  l text := ' ' || array_to_string(ARRAY(SELECT DISTINCT w COLLATE "C"
                                           FROM unnest(string_to_array(replace(lower($1), chr(1), chr(2)), ' ')) w), ' ') || ' ';
BEGIN
  IF strpos(l, U&'\FE0F') > 0 THEN
    l := U&'\FE0F' || array_to_string(ARRAY(SELECT DISTINCT w COLLATE "C" FROM unnest(string_to_array(l, U&'\FE0F')) w),
                                     U&'\FE0F') || U&'\FE0F';
  END IF;
  RETURN tsvector_to_array(array_to_tsvector(array_remove(
    string_to_array(l, NULL) || string_to_array(regexp_replace(l, '(..)', '\1' || chr(1), 'g') || chr(1) ||
                                                regexp_replace(substr(l, 2), '(..)', '\1' || chr(1), 'g'), chr(1)),
    '')));
END $$;

-- The keys a message must hold to contain a literal text of a phrase: its pairs, or the text
-- itself when it is one character.
CREATE OR REPLACE FUNCTION kovra_search_phrase_keys(text) RETURNS text[]
  LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE
  AS $$
DECLARE
  c text[] := string_to_array(replace(lower($1), chr(1), chr(2)), NULL);
BEGIN
  IF cardinality(c) < 2 THEN
    RETURN c;
  END IF;
  RETURN ARRAY(SELECT DISTINCT a || b FROM unnest(c, c[2:]) u(a, b) WHERE b IS NOT NULL);
END $$;

DROP INDEX IF EXISTS "ChannelMessage_channelId_content_grams_idx";
DROP INDEX IF EXISTS "ChannelMessage_content_grams_idx";
DROP FUNCTION IF EXISTS kovra_search_grams(text);
CREATE INDEX IF NOT EXISTS "ChannelMessage_content_keys_idx" ON "ChannelMessage"
  USING gin (kovra_search_keys("content") COLLATE "C") WITH (gin_pending_list_limit = 32768);

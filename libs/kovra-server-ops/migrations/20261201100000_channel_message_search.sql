-- Message search in a channel tests "content" ILIKE '%<phrase>%'. Without an index every message
-- of the channel is read and tested row by row: a phrase found nowhere in a channel of a million
-- messages reads all of them. The two indexes below narrow the rows to those that can match, and
-- ILIKE is still tested on each of them, so the matches stay exactly what they were.
--   - Trigrams of the text (pg_trgm), for phrases with three letters or digits in a row.
--   - Every character and every pair of characters of the lower-cased text
--     (kovra_search_grams), for shorter phrases, which have no trigram.
-- Each comes twice. Led by "channelId" (btree_gin), a search reads the matches of its own channel
-- only, not those of every other channel; but there every match is also looked up in the list of
-- the channel's rows, which is long in a channel that holds most of the messages. For such a
-- channel the index of the text alone is the faster, as the other channels' matches are few; the
-- planner tells the two cases apart by the share of the messages that the channel holds. pg_trgm and btree_gin come with PostgreSQL (on Debian
-- with the server package, elsewhere often as "postgresql-contrib"); both are trusted
-- extensions, which the database's owner may create.
DO $$
DECLARE
  missing text;
BEGIN
  SELECT string_agg(e, ', ') INTO missing FROM unnest(ARRAY['pg_trgm', 'btree_gin']) e
    WHERE NOT EXISTS (SELECT 1 FROM pg_available_extensions a WHERE a.name = e);
  IF missing IS NOT NULL THEN
    RAISE EXCEPTION 'PostgreSQL sunucusunda şu eklentiler yok: % (mesaj araması için gerekli; PostgreSQL sunucusunun ek modüllerini, örneğin postgresql-contrib paketini kurun)', missing;
  END IF;
END $$;

CREATE EXTENSION IF NOT EXISTS pg_trgm;
CREATE EXTENSION IF NOT EXISTS btree_gin;

-- The distinct pieces are not needed: the index keeps each key of a row once.
CREATE OR REPLACE FUNCTION kovra_search_grams(text) RETURNS text[]
  LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
  AS $$ SELECT regexp_split_to_array(lower($1), '') || ARRAY(SELECT substr(l, i, 2) FROM (SELECT lower($1) AS l) s, generate_series(1, length(l) - 1) i) $$;

CREATE INDEX IF NOT EXISTS "ChannelMessage_channelId_content_trgm_idx" ON "ChannelMessage" USING gin ("channelId", "content" gin_trgm_ops);
CREATE INDEX IF NOT EXISTS "ChannelMessage_channelId_content_grams_idx" ON "ChannelMessage" USING gin ("channelId", kovra_search_grams("content"));
CREATE INDEX IF NOT EXISTS "ChannelMessage_content_trgm_idx" ON "ChannelMessage" USING gin ("content" gin_trgm_ops);
CREATE INDEX IF NOT EXISTS "ChannelMessage_content_grams_idx" ON "ChannelMessage" USING gin (kovra_search_grams("content"));

-- The characters and pairs of a text in one pass. The definition before took each pair by its
-- position (substr(l, i, 2) for every i), and substr walks the text from its start to find a
-- character: n characters cost n²/2 steps, twice in every INSERT and UPDATE of a message (once
-- for each index on the pieces), a tenth of a second at 4,000 characters and a second at 8,000.
-- Now the text is split into its characters once and each pair is a character beside the next.
-- The pieces are the same, only their order differs (and an index keeps each key of a row once),
-- so the indexes built on the definition before stay valid as they are. (OFFSET 0 keeps the split
-- from being made again for each use of c.)
CREATE OR REPLACE FUNCTION kovra_search_grams(text) RETURNS text[]
  LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
  AS $$ SELECT CASE WHEN c = '{}' THEN ARRAY[''] ELSE c || ARRAY(SELECT a || b FROM unnest(c, c[2:]) u(a, b) WHERE b IS NOT NULL) END
        FROM (SELECT string_to_array(lower($1), NULL) AS c OFFSET 0) s $$;

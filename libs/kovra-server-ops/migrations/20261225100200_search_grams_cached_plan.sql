-- The same characters and pairs, computed by a PL/pgSQL function. A function in SQL is planned
-- again at the start of every statement that calls it: every INSERT of a message planned the
-- body twice (once for each index on the pieces), a tenth of a millisecond each, as much as the
-- rest of a short message's INSERT. PL/pgSQL keeps the plan of its query for the session. The
-- pieces are exactly those of the definition before, so the indexes built on it stay valid.
CREATE OR REPLACE FUNCTION kovra_search_grams(text) RETURNS text[]
  LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE
  AS $$
DECLARE
  c text[] := string_to_array(lower($1), NULL);
BEGIN
  IF c = '{}' THEN
    RETURN ARRAY[''];
  END IF;
  RETURN c || ARRAY(SELECT a || b FROM unnest(c, c[2:]) u(a, b) WHERE b IS NOT NULL);
END $$;

// SQL literals for rows the tests write straight into the server's database.

// A quoted text literal, or NULL for null and undefined.
export const q = (v) => (v === null || v === undefined ? 'NULL' : `'${String(v).replaceAll("'", "''")}'`);

// A text[] literal.
export const arr = (list) => `ARRAY[${list.map(q).join(',')}]::text[]`;

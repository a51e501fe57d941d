/*
 * Helpers for tests that run migrations against a real PostgreSQL database: they select part of
 * the migration list and turn query results into comparable text. The rows function is the common
 * base, since both snapshots run their queries through it and join the lines it returns. Every
 * snapshot query has an explicit order, so snapshots can be compared as plain strings. Failed
 * lookups throw, which ends the calling test.
 */
#include "test_db.h"

#include <stdexcept>

namespace kovra::test {

// Because `to` is inclusive, the end iterator is one past it: from 0 to 0 gives one migration. The
// `to >= all.size()` check also refuses every range when the list is empty.
std::vector<ops::Migration> migration_range(std::size_t from, std::size_t to) {
  const auto& all = ops::migrations();
  if (from > to || to >= all.size()) throw std::out_of_range("migration range");
  return std::vector<ops::Migration>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                     all.begin() + static_cast<std::ptrdiff_t>(to) + 1);
}

std::size_t migration_index(std::string_view name) {
  const auto& all = ops::migrations();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].name == name) return i;
  }
  throw std::invalid_argument("no migration named " + std::string(name));
}

std::vector<std::string> rows(platform::pg::Session& db, std::string_view sql, const platform::pg::Params& params) {
  std::vector<std::string> out;
  for (const auto& row : db.fetch_all(sql, params)) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) line += '|';
      // A NULL gets its own mark so that it differs from an empty string.
      line += row.is_null(i) ? std::string("∅") : row.str(i);
    }
    out.push_back(line);
  }
  return out;
}

namespace {

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace

std::string schema_snapshot(platform::pg::Session& db) {
  std::string out;
  // Indexes are left out here because pg_indexes lists them below. The column number is part of
  // the text, so a gap left by a dropped column shows up as a difference.
  out += join_lines(rows(db, R"(
      SELECT c.relname, c.relkind, a.attnum, a.attname, format_type(a.atttypid, a.atttypmod),
             a.attnotnull, pg_get_expr(d.adbin, d.adrelid)
      FROM pg_class c
      JOIN pg_namespace n ON n.oid = c.relnamespace AND n.nspname = 'public'
      LEFT JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
      LEFT JOIN pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum
      WHERE c.relkind NOT IN ('i', 'I')
      ORDER BY c.relname, a.attnum)"));
  out += join_lines(rows(db, R"(
      SELECT c.relname, k.conname, k.contype, pg_get_constraintdef(k.oid)
      FROM pg_constraint k
      JOIN pg_class c ON c.oid = k.conrelid
      JOIN pg_namespace n ON n.oid = c.relnamespace AND n.nspname = 'public'
      ORDER BY c.relname, k.conname)"));
  out += join_lines(rows(db, R"(
      SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY indexname)"));
  out += join_lines(rows(db, R"(
      SELECT t.typname, string_agg(e.enumlabel, ',' ORDER BY e.enumsortorder)
      FROM pg_type t
      JOIN pg_namespace n ON n.oid = t.typnamespace AND n.nspname = 'public'
      JOIN pg_enum e ON e.enumtypid = t.oid
      GROUP BY t.typname ORDER BY t.typname)"));
  return out;
}

std::string data_snapshot(platform::pg::Session& db) {
  std::string out;
  for (const auto& table : rows(db, R"(
           SELECT tablename FROM pg_tables
           WHERE schemaname = 'public' AND tablename <> '_kovra_migrations'
           ORDER BY tablename)")) {
    std::string quoted = platform::pg::quote_ident(table);
    out += table + "\n";
    // Sorting by the whole row as text needs no knowledge of keys and hides the physical row
    // order.
    out += join_lines(rows(db, "SELECT t::text FROM " + quoted + " t ORDER BY t::text"));
  }
  return out;
}

}  // namespace kovra::test

/*
 * Creates a scratch database, migrated on request, and renders its rows or its extensions and
 * indexes as text in a fixed order, so that two states can be compared as plain strings.
 */
#include "pg_fixture.h"

#include "ops/migrate.h"

namespace backup_test {

namespace pg = platform::pg;

TestDb::TestDb(bool migrated) : ScratchDatabase("kovra_bak") {
  if (migrated) kovra::ops::run_migrations_blocking(url());
}

std::string TestDb::snapshot() {
  std::string out;
  for (const auto& table :
       db().fetch_all("SELECT tablename::text FROM pg_tables WHERE schemaname = 'public' ORDER BY 1")) {
    const std::string name = table.str(0);
    out += "== " + name + "\n";
    // Casting the whole row to text needs no column list and gives a sort key even without a
    // primary key.
    for (const auto& row : db().fetch_all("SELECT t::text FROM public." + pg::quote_ident(name) + " t ORDER BY 1")) {
      out += row.str(0) + "\n";
    }
  }
  return out;
}

std::string TestDb::extensions_and_indexes() {
  std::string out;
  for (const auto& row : db().fetch_all("SELECT extname::text FROM pg_extension ORDER BY 1")) out += row.str(0) + "\n";
  for (const auto& row :
       db().fetch_all("SELECT indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY indexname")) {
    out += row.str(0) + "\n";
  }
  return out;
}

}  // namespace backup_test

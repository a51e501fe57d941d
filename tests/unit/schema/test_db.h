// Throw-away databases on the test cluster named by KOVRA_TEST_PG_URL.
#pragma once

#include "ops/migrate.h"
#include "pg/pg.h"
#include "support/scratch_db.h"

#include <string>
#include <string_view>
#include <vector>

namespace kovra::test {

using test_support::admin_url;
using test_support::unique_name;
using test_support::url_for_database;

// A new, empty database with a unique name ("kovra_mig_..."), dropped again at the end of the scope.
class TestDatabase : public test_support::ScratchDatabase {
 public:
  TestDatabase() : ScratchDatabase("kovra_mig") {}
};

// The migrations from index `from` to index `to`, both inclusive (0 = init).
std::vector<ops::Migration> migration_range(std::size_t from, std::size_t to);
// Index of a migration in the list, by name; fails the test when unknown.
std::size_t migration_index(std::string_view name);

// Every row of a query as "a|b|c" (NULL written as "∅").
std::vector<std::string> rows(platform::pg::Session& db, std::string_view sql, const platform::pg::Params& params = {});

// Tables, columns, constraints and indexes of schema public, and enum types, as text.
std::string schema_snapshot(platform::pg::Session& db);
// Every row of every table of schema public but "_kovra_migrations", as text.
std::string data_snapshot(platform::pg::Session& db);

}  // namespace kovra::test

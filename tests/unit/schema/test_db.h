// Throw-away databases on the test cluster named by KOVRA_TEST_PG_URL.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "migrate.h"
#include "pg/pg.h"

namespace kovra::test {

// The superuser URL of the test cluster; throws when KOVRA_TEST_PG_URL is unset, so every test
// that needs the cluster fails instead of silently passing.
const std::string& admin_url();

// `url` with its database replaced by `database` (query parameters kept).
std::string url_for_database(const std::string& url, std::string_view database);

// A new, empty database with a unique name, dropped again at the end of the scope.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& url() const { return url_; }
  // A connection of its own (opened on first use).
  platform::pg::Session& db();
  platform::pg::Lease& lease();

 private:
  std::string name_;
  std::string url_;
  std::unique_ptr<platform::pg::Lease> connection_;
};

// A unique name for a test object ("kovra_mig_<pid>_<n>_<random>").
std::string unique_name(std::string_view prefix);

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

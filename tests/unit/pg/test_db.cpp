/*
 * Creates the test database on first use and hands out its name and URL from one shared holder,
 * which a global test environment empties when the tests end.
 */
#include "test_db.h"

#include "pg/pg.h"

#include <memory>

namespace pgtest {

namespace {

std::unique_ptr<test_support::ScratchDatabase>& database() {
  static std::unique_ptr<test_support::ScratchDatabase> db;
  return db;
}

class DropDatabase : public ::testing::Environment {
 public:
  void TearDown() override { database().reset(); }
};

[[maybe_unused]] auto* const drop_at_end = ::testing::AddGlobalTestEnvironment(new DropDatabase);

}  // namespace

const std::string& db_name() {
  auto& db = database();
  if (!db) {
    auto created = std::make_unique<test_support::ScratchDatabase>("kovra_pg_test");
    platform::pg::connect(admin_url())
        ->exec_script("ALTER DATABASE " + platform::pg::quote_ident(created->name()) +
                      " SET TimeZone = 'America/New_York'");
    // Stored once the time zone is set, so a failure above leaves the holder empty and the next
    // call starts afresh.
    db = std::move(created);
  }
  return db->name();
}

std::string db_url() {
  db_name();
  return database()->url();
}

}  // namespace pgtest

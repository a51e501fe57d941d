// Throw-away databases on the cluster named by KOVRA_TEST_PG_URL.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pg/pg.h"

namespace backup_test {

// The superuser URL of the test cluster; throws when KOVRA_TEST_PG_URL is unset, so that these
// tests fail instead of passing without a database.
const std::string& admin_url();

// A new database with a unique name (migrated when asked), dropped at the end of the scope.
class TestDb {
 public:
  explicit TestDb(bool migrated);
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  const std::string& name() const { return name_; }
  const std::string& url() const { return url_; }
  platform::pg::Lease& db();
  void exec(std::string_view sql) { db().exec_script(sql); }

  // Every row of every table of schema public as text, tables by name, rows sorted.
  std::string snapshot();

 private:
  std::string name_;
  std::string url_;
  std::unique_ptr<platform::pg::Lease> connection_;
};

}  // namespace backup_test

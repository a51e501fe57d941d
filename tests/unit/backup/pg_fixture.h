// Throw-away databases on the cluster named by KOVRA_TEST_PG_URL.
#pragma once

#include "support/scratch_db.h"

#include <string>
#include <string_view>

namespace backup_test {

// A new database with a unique name (migrated when asked), dropped at the end of the scope.
class TestDb : public test_support::ScratchDatabase {
 public:
  explicit TestDb(bool migrated);

  platform::pg::Lease& db() { return lease(); }
  void exec(std::string_view sql) { db().exec_script(sql); }

  // Every row of every table of schema public as text, tables by name, rows sorted.
  std::string snapshot();
  // The extensions, then the definition of every index of schema public, one a line.
  std::string extensions_and_indexes();
};

}  // namespace backup_test

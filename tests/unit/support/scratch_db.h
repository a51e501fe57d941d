// Throw-away databases on the test cluster named by KOVRA_TEST_PG_URL.
#pragma once

#include "pg/pg.h"
#include "support/db_url.h"

#include <memory>
#include <string>
#include <string_view>

namespace test_support {

// The superuser URL of the test cluster; throws when KOVRA_TEST_PG_URL is unset, so every test
// that needs the cluster fails instead of silently passing.
const std::string& admin_url();

// A unique name for a test object: "<prefix>_<pid>_<n>_<random>".
std::string unique_name(std::string_view prefix);

// A new, empty UTF-8 database named unique_name(prefix), dropped with its connections at the end
// of the scope (a failed drop fails the test).
class ScratchDatabase {
 public:
  explicit ScratchDatabase(std::string_view prefix);
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& url() const { return url_; }
  // A connection of its own, opened on first use, in UTC and with warnings only.
  platform::pg::Lease& lease();
  platform::pg::Session& db() { return lease(); }

 private:
  std::string name_;
  std::string url_;
  std::unique_ptr<platform::pg::Lease> connection_;
};

}  // namespace test_support

/*
 * Creates a uniquely named PostgreSQL database for a test and drops it when its owner is
 * destroyed. Creating and dropping go through short-lived connections to the admin URL, while the
 * test's own work uses a separate connection opened on first use.
 */
#include "support/scratch_db.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

namespace test_support {

namespace pg = platform::pg;

const std::string& admin_url() {
  // Read once per process. An unset variable and an empty one both end as an empty string, so each
  // call throws until the process is restarted with a URL.
  static const std::string url = [] {
    const char* value = std::getenv("KOVRA_TEST_PG_URL");
    return std::string(value ? value : "");
  }();
  if (url.empty()) {
    throw std::runtime_error("KOVRA_TEST_PG_URL is not set: these tests need a PostgreSQL superuser URL, "
                             "e.g. postgresql://postgres@127.0.0.1:5432/postgres");
  }
  return url;
}

// The process id separates test processes running at once, the counter separates calls within one
// process, and the random salt makes a clash with a leftover database of a reused process id
// unlikely.
std::string unique_name(std::string_view prefix) {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}() % 100000;
  return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(salt);
}

ScratchDatabase::ScratchDatabase(std::string_view prefix) : name_(unique_name(prefix)) {
  auto admin = pg::connect(admin_url());
  admin->exec_script("CREATE DATABASE " + pg::quote_ident(name_) + " ENCODING 'UTF8'");
  url_ = url_for_database(admin_url(), name_);
}

ScratchDatabase::~ScratchDatabase() {
  // The object's own connection is given up before its database is dropped.
  connection_.reset();
  // An exception leaving a destructor would end the process, so a failed drop is recorded as a
  // test failure instead.
  try {
    auto admin = pg::connect(admin_url());
    admin->exec_script("DROP DATABASE IF EXISTS " + pg::quote_ident(name_) + " WITH (FORCE)");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "could not drop test database " << name_ << ": " << e.what();
  }
}

pg::Lease& ScratchDatabase::lease() {
  // Later calls return this same connection, so session settings made by a test persist between
  // them.
  if (!connection_) connection_ = pg::connect(url_, {"SET TimeZone = 'UTC'", "SET client_min_messages = warning"});
  return *connection_;
}

}  // namespace test_support

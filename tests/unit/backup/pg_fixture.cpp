#include "pg_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "migrate.h"

namespace backup_test {

namespace pg = platform::pg;

const std::string& admin_url() {
  static const std::string url = [] {
    const char* value = std::getenv("KOVRA_TEST_PG_URL");
    return std::string(value ? value : "");
  }();
  if (url.empty()) {
    throw std::runtime_error("KOVRA_TEST_PG_URL is not set: these tests need a PostgreSQL superuser URL");
  }
  return url;
}

namespace {

std::string url_for_database(const std::string& url, const std::string& database) {
  const std::size_t scheme = url.find("://");
  const std::size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  const std::size_t query = url.find('?');
  const std::string head = url.substr(0, path != std::string::npos ? path : query != std::string::npos ? query : url.size());
  const std::string tail = query == std::string::npos ? "" : url.substr(query);
  return head + "/" + database + tail;
}

std::string unique_name() {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}() % 100000;
  return "kovra_bak_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(salt);
}

}  // namespace

TestDb::TestDb(bool migrated) : name_(unique_name()) {
  auto admin = pg::connect(admin_url());
  admin->exec_script("CREATE DATABASE " + pg::quote_ident(name_) + " ENCODING 'UTF8'");
  url_ = url_for_database(admin_url(), name_);
  if (migrated) kovra::ops::run_migrations_blocking(url_);
}

TestDb::~TestDb() {
  connection_.reset();
  try {
    auto admin = pg::connect(admin_url());
    admin->exec_script("DROP DATABASE IF EXISTS " + pg::quote_ident(name_) + " WITH (FORCE)");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "could not drop test database " << name_ << ": " << e.what();
  }
}

pg::Lease& TestDb::db() {
  if (!connection_) connection_ = pg::connect(url_, {"SET TimeZone = 'UTC'", "SET client_min_messages = warning"});
  return *connection_;
}

std::string TestDb::snapshot() {
  std::string out;
  for (const auto& table : db().fetch_all("SELECT tablename::text FROM pg_tables WHERE schemaname = 'public' ORDER BY 1")) {
    const std::string name = table.str(0);
    out += "== " + name + "\n";
    for (const auto& row : db().fetch_all("SELECT t::text FROM public." + pg::quote_ident(name) + " t ORDER BY 1")) {
      out += row.str(0) + "\n";
    }
  }
  return out;
}

}  // namespace backup_test

#include "test_db.h"

#include <unistd.h>

#include <cstdlib>
#include <random>

#include <libpq-fe.h>

#include "pg/pg.h"

namespace pgtest {

namespace {

std::string& created_name() {
  static std::string name;
  return name;
}

std::string conninfo_value(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

class DropDatabase : public ::testing::Environment {
 public:
  void TearDown() override {
    if (created_name().empty()) return;
    try {
      platform::pg::connect(admin_url())
          ->exec_script("DROP DATABASE IF EXISTS " + platform::pg::quote_ident(created_name()) + " WITH (FORCE)");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "dropping the scratch database: " << e.what();
    }
  }
};

[[maybe_unused]] auto* const drop_at_end = ::testing::AddGlobalTestEnvironment(new DropDatabase);

}  // namespace

std::string admin_url() {
  const char* v = std::getenv("KOVRA_TEST_PG_URL");
  return v ? v : "";
}

std::string url_for(const std::string& url, const std::string& database) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
  if (!options) {
    std::string message = error ? error : "unparsable URL";
    PQfreemem(error);
    throw std::runtime_error(message);
  }
  std::string out;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (std::string(o->keyword) == "dbname" || !o->val) continue;
    out += std::string(o->keyword) + "=" + conninfo_value(o->val) + " ";
  }
  PQconninfoFree(options);
  return out + "dbname=" + conninfo_value(database);
}

const std::string& db_name() {
  std::string& name = created_name();
  if (name.empty()) {
    std::random_device rd;
    std::string candidate = "kovra_pg_test_" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 1000000);
    auto admin = platform::pg::connect(admin_url());
    admin->exec_script("CREATE DATABASE " + platform::pg::quote_ident(candidate));
    name = candidate;
    admin->exec_script("ALTER DATABASE " + platform::pg::quote_ident(name) + " SET TimeZone = 'America/New_York'");
  }
  return name;
}

std::string db_url() { return url_for(admin_url(), db_name()); }

}  // namespace pgtest

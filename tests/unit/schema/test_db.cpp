#include "test_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace kovra::test {

const std::string& admin_url() {
  static const std::string url = [] {
    const char* value = std::getenv("KOVRA_TEST_PG_URL");
    return std::string(value ? value : "");
  }();
  if (url.empty()) {
    throw std::runtime_error(
        "KOVRA_TEST_PG_URL is not set: these tests need a PostgreSQL superuser URL, "
        "e.g. postgresql://postgres@127.0.0.1:5432/postgres");
  }
  return url;
}

std::string url_for_database(const std::string& url, std::string_view database) {
  std::size_t scheme = url.find("://");
  std::size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::size_t query = url.find('?');
  std::string head = url.substr(0, path == std::string::npos ? (query == std::string::npos ? url.size() : query) : path);
  std::string tail = query == std::string::npos ? "" : url.substr(query);
  return head + "/" + std::string(database) + tail;
}

std::string unique_name(std::string_view prefix) {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}() % 100000;
  return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(salt);
}

TestDatabase::TestDatabase() : name_(unique_name("kovra_mig")) {
  auto admin = platform::pg::connect(admin_url());
  admin->exec_script("CREATE DATABASE " + platform::pg::quote_ident(name_) + " ENCODING 'UTF8'");
  url_ = url_for_database(admin_url(), name_);
}

TestDatabase::~TestDatabase() {
  connection_.reset();
  try {
    auto admin = platform::pg::connect(admin_url());
    admin->exec_script("DROP DATABASE IF EXISTS " + platform::pg::quote_ident(name_) + " WITH (FORCE)");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "could not drop test database " << name_ << ": " << e.what();
  }
}

platform::pg::Lease& TestDatabase::lease() {
  if (!connection_) connection_ = platform::pg::connect(url_, {"SET TimeZone = 'UTC'", "SET client_min_messages = warning"});
  return *connection_;
}

platform::pg::Session& TestDatabase::db() { return lease(); }

std::vector<ops::Migration> migration_range(std::size_t from, std::size_t to) {
  const auto& all = ops::migrations();
  if (from > to || to >= all.size()) throw std::out_of_range("migration range");
  return std::vector<ops::Migration>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                     all.begin() + static_cast<std::ptrdiff_t>(to) + 1);
}

std::size_t migration_index(std::string_view name) {
  const auto& all = ops::migrations();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].name == name) return i;
  }
  throw std::invalid_argument("no migration named " + std::string(name));
}

std::vector<std::string> rows(platform::pg::Session& db, std::string_view sql, const platform::pg::Params& params) {
  std::vector<std::string> out;
  for (const auto& row : db.fetch_all(sql, params)) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) line += '|';
      line += row.is_null(i) ? std::string("∅") : row.str(i);
    }
    out.push_back(line);
  }
  return out;
}

namespace {

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace

std::string schema_snapshot(platform::pg::Session& db) {
  std::string out;
  out += join_lines(rows(db, R"(
      SELECT c.relname, c.relkind, a.attnum, a.attname, format_type(a.atttypid, a.atttypmod),
             a.attnotnull, pg_get_expr(d.adbin, d.adrelid)
      FROM pg_class c
      JOIN pg_namespace n ON n.oid = c.relnamespace AND n.nspname = 'public'
      LEFT JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
      LEFT JOIN pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum
      WHERE c.relkind NOT IN ('i', 'I')
      ORDER BY c.relname, a.attnum)"));
  out += join_lines(rows(db, R"(
      SELECT c.relname, k.conname, k.contype, pg_get_constraintdef(k.oid)
      FROM pg_constraint k
      JOIN pg_class c ON c.oid = k.conrelid
      JOIN pg_namespace n ON n.oid = c.relnamespace AND n.nspname = 'public'
      ORDER BY c.relname, k.conname)"));
  out += join_lines(rows(db, R"(
      SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY indexname)"));
  out += join_lines(rows(db, R"(
      SELECT t.typname, string_agg(e.enumlabel, ',' ORDER BY e.enumsortorder)
      FROM pg_type t
      JOIN pg_namespace n ON n.oid = t.typnamespace AND n.nspname = 'public'
      JOIN pg_enum e ON e.enumtypid = t.oid
      GROUP BY t.typname ORDER BY t.typname)"));
  return out;
}

std::string data_snapshot(platform::pg::Session& db) {
  std::string out;
  for (const auto& table : rows(db, R"(
           SELECT tablename FROM pg_tables
           WHERE schemaname = 'public' AND tablename <> '_kovra_migrations'
           ORDER BY tablename)")) {
    std::string quoted = platform::pg::quote_ident(table);
    out += table + "\n";
    out += join_lines(rows(db, "SELECT t::text FROM " + quoted + " t ORDER BY t::text"));
  }
  return out;
}

}  // namespace kovra::test

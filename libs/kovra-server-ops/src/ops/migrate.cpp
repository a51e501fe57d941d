// The migration runner: the embedded migrations applied in order and recorded in
// "_kovra_migrations", and the creation of the database named by the connection form.
#include "ops/migrate.h"

#include "ops/dburl.h"
#include "ops/runtime.h"
#include "pg/pg.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

namespace kovra::ops {

// Generated at build time from migrations/migrations.cmake: {file name, file text} in list order.
namespace migration_files {
const std::vector<std::pair<std::string_view, std::string_view>>& embedded_files();
}

namespace {

constexpr std::string_view BOOKKEEPING_TABLE_SQL =
    R"(CREATE TABLE IF NOT EXISTS "_kovra_migrations" ("name" TEXT PRIMARY KEY, "appliedAt" TIMESTAMPTZ NOT NULL DEFAULT NOW()))";
constexpr std::string_view IS_RECORDED_SQL = R"(SELECT 1 FROM "_kovra_migrations" WHERE "name" = $1)";
constexpr std::string_view RECORD_SQL = R"(INSERT INTO "_kovra_migrations" ("name") VALUES ($1))";
constexpr std::string_view OLD_TOOL_TABLE_SQL =
    R"(SELECT to_regclass('public."_prisma_migrations"')::text AS table_name)";
constexpr std::string_view OLD_TOOL_FINISHED_SQL =
    R"(SELECT 1 FROM "_prisma_migrations" WHERE "migration_name" = $1 AND "finished_at" IS NOT NULL AND "rolled_back_at" IS NULL)";
constexpr std::string_view USER_TABLE_SQL = R"(SELECT to_regclass('public."User"')::text AS table_name)";
// Enum types left behind by an earlier, failed attempt at the base schema would make its
// CREATE TYPE fail.
constexpr std::string_view DROP_BASE_TYPES_SQL =
    R"(DROP TYPE IF EXISTS "UserRole" CASCADE; DROP TYPE IF EXISTS "ProjectRole" CASCADE; DROP TYPE IF EXISTS "FriendshipStatus" CASCADE; DROP TYPE IF EXISTS "UserStatus" CASCADE;)";

// Every migration session works in UTC, like the server's pooled sessions, so that the times
// the data steps write (NOW(), CURRENT_TIMESTAMP into TIMESTAMP(3)) are UTC. The guarded
// statements ("IF NOT EXISTS", "IF EXISTS") would each send a notice; only warnings and errors
// are wanted.
const std::vector<std::string>& session_setup() {
  static const std::vector<std::string> setup = {"SET TimeZone = 'UTC'", "SET client_min_messages = warning"};
  return setup;
}

bool table_exists(platform::pg::Session& connection, std::string_view lookup_sql) {
  auto row = connection.fetch_optional(lookup_sql);
  return row && !row->is_null(0);
}

void apply_in_transaction(platform::pg::Session& connection, const Migration& migration) {
  connection.exec_script("BEGIN");
  try {
    connection.exec_script(migration.sql);
    record_migration(connection, migration.name);
    connection.exec_script("COMMIT");
  } catch (...) {
    try {
      connection.exec_script("ROLLBACK");
    } catch (...) {
      // The migration's own error is the one worth reporting.
    }
    std::throw_with_nested(std::runtime_error("göç uygulanamadı: " + std::string(migration.name)));
  }
}

// One value of a libpq key/value connection string: always quoted, with \ and ' escaped, so
// that no value can add options of its own.
std::string conninfo_value(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

struct ServerTarget {
  const std::string& host;
  std::uint16_t port;
  const std::string& user;
  const std::string& password;
  bool ssl;
};

std::string conninfo(const ServerTarget& target, std::string_view database) {
  std::string info;
  info += "host=" + conninfo_value(target.host);
  info += " port=" + conninfo_value(std::to_string(target.port));
  info += " user=" + conninfo_value(target.user);
  info += " password=" + conninfo_value(target.password);
  info += " dbname=" + conninfo_value(database);
  info += " sslmode=" + conninfo_value(target.ssl ? "require" : "disable");
  return info;
}

// libpq reports each address it tried as "... failed: <reason>"; the connection counts as
// refused when every attempt was refused (nothing listens there).
bool connection_refused(std::string_view message) {
  constexpr std::string_view marker = "failed: ";
  constexpr std::string_view refused = "Connection refused";
  bool any = false;
  for (std::size_t at = message.find(marker); at != std::string_view::npos; at = message.find(marker, at + 1)) {
    std::string_view reason = message.substr(at + marker.size());
    if (!reason.starts_with(refused)) return false;
    any = true;
  }
  return any;
}

std::unique_ptr<platform::pg::Lease> connect_to(const ServerTarget& target, std::string_view database) {
  try {
    return platform::pg::connect(conninfo(target, database), session_setup());
  } catch (const platform::pg::Error& e) {
    if (connection_refused(e.what())) {
      throw std::runtime_error("connect ECONNREFUSED " + target.host + ":" + std::to_string(target.port));
    }
    throw;
  }
}

}  // namespace

const std::vector<Migration>& migrations() {
  static const std::vector<Migration> list = [] {
    std::vector<Migration> out;
    for (const auto& [file, text] : migration_files::embedded_files()) {
      std::string_view name = file;
      if (name.ends_with(".sql")) name.remove_suffix(4);
      out.push_back(Migration{name, text});
    }
    return out;
  }();
  return list;
}

void record_migration(platform::pg::Session& connection, std::string_view name) {
  connection.exec(RECORD_SQL, {std::string(name)});
}

MigrationReport run_migrations(platform::pg::Session& connection) { return run_migrations(connection, migrations()); }

MigrationReport run_migrations(platform::pg::Session& connection, const std::vector<Migration>& list) {
  connection.exec_script(BOOKKEEPING_TABLE_SQL);

  MigrationReport report;
  for (const Migration& migration : list) {
    const std::string name(migration.name);
    if (connection.fetch_optional(IS_RECORDED_SQL, {name})) continue;

    // Finished (and not rolled back) by the schema tool that managed the database before.
    if (table_exists(connection, OLD_TOOL_TABLE_SQL) && connection.fetch_optional(OLD_TOOL_FINISHED_SQL, {name})) {
      record_migration(connection, name);
      report.adopted.push_back(name);
      continue;
    }

    if (migration.name.ends_with("_init")) {
      if (table_exists(connection, USER_TABLE_SQL)) {
        // The base schema is already there.
        record_migration(connection, name);
        report.adopted.push_back(name);
        continue;
      }
      connection.exec_script(DROP_BASE_TYPES_SQL);
    }

    apply_in_transaction(connection, migration);
    report.applied.push_back(name);
  }
  return report;
}

std::unique_ptr<platform::pg::Lease> connect_database(const std::string& url) {
  return platform::pg::connect(strip_schema_param(url), session_setup());
}

MigrationReport migrate_database(const std::string& url) {
  // The connection closes when it goes out of scope, after a failure as well.
  std::unique_ptr<platform::pg::Lease> connection = connect_database(url);
  return run_migrations(*connection);
}

MigrationReport run_migrations_blocking(const std::string& url) {
  return ops_runtime().run_blocking([&url] { return migrate_database(url); });
}

void ensure_database(const std::string& host, std::uint16_t port, const std::string& user, const std::string& password,
                     bool ssl, const std::string& database) {
  // The caller has checked the name already; it is checked again here because it is spliced
  // into CREATE DATABASE (as a quoted identifier).
  if (!valid_database_name(database)) throw std::runtime_error(std::string(INVALID_CONFIGURE_REQUEST));
  const ServerTarget target{host, port, user, password, ssl};

  {
    auto maintenance = connect_to(target, "postgres");
    bool exists = maintenance->fetch_optional("SELECT 1 FROM pg_database WHERE datname = $1", {database}).has_value();
    if (!exists) {
      maintenance->exec_script("CREATE DATABASE " + platform::pg::quote_ident(database) + " ENCODING 'UTF8'");
    }
  }

  auto connection = connect_to(target, database);
  run_migrations(*connection);
}

}  // namespace kovra::ops

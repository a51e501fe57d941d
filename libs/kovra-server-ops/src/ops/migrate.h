// The server schema: the embedded migrations, the runner that applies them and records them in
// "_kovra_migrations", and the creation of the database for the console's connection form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::pg {
class Session;
class Lease;
}  // namespace platform::pg

namespace kovra::ops {

// One embedded migration. The name ("20260831004247_init") is its identity in every database
// that was ever migrated; the text is sent to the server unchanged.
struct Migration {
  std::string_view name;
  std::string_view sql;
};

// The migrations in apply order (ascending by name), compiled into the program.
const std::vector<Migration>& migrations();

// What a successful run did, each list in apply order: migrations whose SQL ran and was committed,
// and migrations recorded as applied without running (older bookkeeping, existing base schema).
struct MigrationReport {
  std::vector<std::string> applied;
  std::vector<std::string> adopted;
};

// Brings the database of `connection` up to date with migrations(). The connection must have no
// transaction open; it stays open. A failed migration is rolled back and thrown as
// std::runtime_error("göç uygulanamadı: <name>") with the database error nested as its cause;
// every other failure is the database client's error (platform::pg::Error) unchanged.
MigrationReport run_migrations(platform::pg::Session& connection);
// The same with another list (tests, tools).
MigrationReport run_migrations(platform::pg::Session& connection, const std::vector<Migration>& list);

// Executes INSERT INTO "_kovra_migrations" ("name") VALUES ($1) on the connection.
void record_migration(platform::pg::Session& connection, std::string_view name);

// One connection to the database of a stored URL ("schema" query parameter dropped), in UTC and
// with notices below warnings left out. It closes when dropped.
std::unique_ptr<platform::pg::Lease> connect_database(const std::string& url);

// Opens a connect_database connection, runs the migrations and closes the connection again.
MigrationReport migrate_database(const std::string& url);

// migrate_database run to completion; blocks the calling thread until it is done.
MigrationReport run_migrations_blocking(const std::string& url);

// Connects to the maintenance database "postgres" of the server in the console's form, creates
// `database` (encoding UTF8) when it does not exist, then migrates it. `database` must match
// ^[a-z][a-z0-9_]{0,62}$. A refused connection is reported as
// "connect ECONNREFUSED <host>:<port>"; other failures as the database client's error.
void ensure_database(const std::string& host, std::uint16_t port, const std::string& user, const std::string& password,
                     bool ssl, const std::string& database);

}  // namespace kovra::ops

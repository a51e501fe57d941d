// The "kovra_cluster" schema with its heartbeat rows, and the checks that refuse a migration or a
// restore while other servers of the installation are alive.
#include "ops/cluster_mode.h"

#include "ops/config.h"
#include "ops/migrate.h"
#include "os/system.h"
#include "pg/pg.h"

#include <unistd.h>

#include <climits>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

namespace kovra::ops {

namespace {

// Unlogged: the rows describe running processes and are rebuilt by them; a database crash that
// empties the tables makes every server write its rows again.
constexpr std::string_view CLUSTER_SCHEMA_SQL = R"(
SET LOCAL client_min_messages = warning;
CREATE SCHEMA IF NOT EXISTS kovra_cluster;
CREATE UNLOGGED TABLE IF NOT EXISTS kovra_cluster.server (
  id text PRIMARY KEY,
  host text NOT NULL,
  port integer NOT NULL,
  pid integer NOT NULL,
  schema text NOT NULL,
  started_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  heartbeat_at timestamptz NOT NULL DEFAULT clock_timestamp());
CREATE UNLOGGED TABLE IF NOT EXISTS kovra_cluster.presence (
  server_id text NOT NULL,
  user_id text NOT NULL,
  sockets integer NOT NULL,
  PRIMARY KEY (server_id, user_id));
CREATE INDEX IF NOT EXISTS presence_user ON kovra_cluster.presence (user_id);
CREATE UNLOGGED TABLE IF NOT EXISTS kovra_cluster.user_state (
  user_id text PRIMARY KEY,
  idle boolean NOT NULL DEFAULT false,
  activity text,
  changed_at timestamptz NOT NULL DEFAULT clock_timestamp());
CREATE UNLOGGED TABLE IF NOT EXISTS kovra_cluster.call (
  id text PRIMARY KEY,
  live_key text UNIQUE,
  owner text NOT NULL,
  version bigint NOT NULL,
  state text NOT NULL,
  updated_at timestamptz NOT NULL DEFAULT clock_timestamp());
CREATE UNLOGGED TABLE IF NOT EXISTS kovra_cluster.payload (
  id bigserial PRIMARY KEY,
  body text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT clock_timestamp());
)";

// The last table the schema creates: when it exists, so does the rest.
constexpr std::string_view SCHEMA_PRESENT_SQL = "SELECT to_regclass('kovra_cluster.payload') IS NOT NULL";
// Probes just the one table live_cluster_servers reads. to_regclass yields NULL for a missing
// relation instead of raising an error, so the check also works on a database without the schema.
constexpr std::string_view SERVER_TABLE_PRESENT_SQL = "SELECT to_regclass('kovra_cluster.server') IS NOT NULL";

// Expects a query with a boolean in its first column; no row counts as false.
bool present(platform::pg::Session& session, std::string_view sql) {
  auto row = session.fetch_optional(sql);
  return row && row->boolean(0);
}

std::string server_list(const std::vector<ClusterServer>& servers) {
  std::string out;
  for (const auto& s : servers) {
    if (!out.empty()) out += ", ";
    out += describe_cluster_server(s);
  }
  return out;
}

}  // namespace

// Opens and ends its own transaction, so `session` must have none open. The common case, a schema
// already there, costs one query and takes no lock.
void ensure_cluster_schema(platform::pg::Session& session) {
  if (present(session, SCHEMA_PRESENT_SQL)) return;
  session.exec_script("BEGIN");
  try {
    // Servers starting together would otherwise race, as CREATE ... IF NOT EXISTS can still
    // collide between sessions. The lock lasts until the transaction ends; whoever waited then
    // finds everything created and the script changes nothing.
    session.exec_script("SELECT pg_advisory_xact_lock(7304110058)");
    session.exec_script(CLUSTER_SCHEMA_SQL);
    session.exec_script("COMMIT");
  } catch (...) {
    // A ROLLBACK that fails too, for example on a lost connection, is swallowed so that the caller
    // sees the original error.
    try {
      session.exec_script("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

std::string describe_cluster_server(const ClusterServer& server) {
  return server.id + " (" + server.host + ":" + std::to_string(server.port) + ", pid " + std::to_string(server.pid) +
         ")";
}

// A server counts as alive while its last heartbeat is younger than CLUSTER_SILENCE_SECONDS. The
// age is judged by the database's clock, so clock differences between hosts do not matter. A
// missing table means no servers, and nothing is created here.
std::vector<ClusterServer> live_cluster_servers(platform::pg::Session& session) {
  std::vector<ClusterServer> out;
  if (!present(session, SERVER_TABLE_PRESENT_SQL)) return out;
  for (const auto& row : session.fetch_all(
           R"(SELECT id, host, port, pid, schema FROM kovra_cluster.server
              WHERE heartbeat_at > clock_timestamp() - make_interval(secs => $1) ORDER BY started_at, id)",
           {CLUSTER_SILENCE_SECONDS}))
    out.push_back(ClusterServer{row.str(0), row.str(1), row.i64(2), row.i64(3), row.str(4)});
  return out;
}

// Compares by name only and keeps the order of migrations(), so the first element is the next one
// to apply. Without the record table, as in a fresh database, every migration is pending.
std::vector<std::string> pending_migrations(platform::pg::Session& session) {
  std::unordered_set<std::string> recorded;
  if (present(session, R"(SELECT to_regclass('public."_kovra_migrations"') IS NOT NULL)"))
    for (const auto& row : session.fetch_all(R"(SELECT "name" FROM "_kovra_migrations")")) recorded.insert(row.str(0));
  std::vector<std::string> out;
  for (const auto& m : migrations())
    if (!recorded.contains(std::string(m.name))) out.emplace_back(m.name);
  return out;
}

bool cluster_mode(const std::filesystem::path& data_dir) {
  try {
    const ServerConfig config = read_server_config(data_dir / SERVER_CONFIG_FILE);
    // A config file that names a database decides alone: if it leaves `cluster` out, the answer is
    // false and KOVRA_CLUSTER is not consulted. The variable counts only when the file cannot be
    // read or has no database URL, and then only the exact text "1" turns the mode on.
    if (config.databaseUrl && !config.databaseUrl->empty()) return config.cluster.value_or(false);
  } catch (const std::exception&) {
  }
  return platform::os::env_text("KOVRA_CLUSTER").value_or("") == "1";
}

// Returns the message to show, or nullopt when starting may go on. With nothing pending, live
// servers are no obstacle and are not even looked up; this is the ordinary start of a further
// server.
std::optional<std::string> cluster_migration_refusal(platform::pg::Session& session) {
  const std::vector<std::string> pending = pending_migrations(session);
  if (pending.empty()) return std::nullopt;
  const std::vector<ClusterServer> alive = live_cluster_servers(session);
  if (alive.empty()) return std::nullopt;
  return "Uygulanacak " + std::to_string(pending.size()) + " göç var (ilki " + pending.front() +
         ") ama eski şemayla çalışan sunucular açık: " + server_list(alive) +
         ". Sunucu başlatılmadı: önce onları durdurun, bir sunucuyu başlatın, sonra diğerlerini.";
}

// Leaves out the server at this host and `local_port`, whose row may still look alive shortly
// after it stopped. Both must match: with local port 3000, a server on the same host at 3001 still
// blocks the restore.
std::optional<std::string> cluster_restore_refusal(platform::pg::Session& session, std::uint16_t local_port) {
  const std::string host = cluster_host_name();
  std::vector<ClusterServer> others;
  for (auto& s : live_cluster_servers(session))
    if (!(s.host == host && s.port == local_port)) others.push_back(std::move(s));
  if (others.empty()) return std::nullopt;
  return "Kurulumun başka sunucuları çalışıyor: " + server_list(others) +
         ". Geri yükleme yapılmadı: önce onları durdurun.";
}

void refuse_restore_in_cluster(const std::filesystem::path& data_dir, const std::string& database_url) {
  if (!cluster_mode(data_dir)) return;
  // Empty means the config file did not settle the port; holding a JSON null means it did but
  // names none. Only the empty case falls back to PORT, the same precedence of file over
  // environment that cluster_mode uses.
  std::optional<platform::json::Value> port;
  try {
    const ServerConfig config = read_server_config(data_dir / SERVER_CONFIG_FILE);
    if (config.databaseUrl && !config.databaseUrl->empty()) port = config.port.value_or(platform::json::Value(nullptr));
  } catch (const std::exception&) {
  }
  if (!port) {
    // The variable is passed on as text; port_from_value turns either form, or none at all, into
    // the number to compare.
    if (auto text = platform::os::env_nonempty_text("PORT")) port = platform::json::Value(*text);
  }
  auto connection = connect_database(database_url);
  // The port only serves to recognise this installation's own server in the list; a wrong one
  // would make that server look like a stranger and refuse the restore.
  if (auto refusal = cluster_restore_refusal(*connection, port_from_value(port))) throw std::runtime_error(*refusal);
}

// In cluster mode the refusal is checked before any migration runs, and throwing it leaves the
// schema as it was. The block ends the checking connection's scope before run_migrations_blocking
// is given the URL.
MigrationReport migrate_for_start(const std::string& database_url, bool cluster) {
  if (cluster) {
    auto connection = connect_database(database_url);
    if (auto refusal = cluster_migration_refusal(*connection)) throw std::runtime_error(*refusal);
  }
  return run_migrations_blocking(database_url);
}

std::string cluster_host_name() {
  // One byte more than gethostname may fill, and zeroed, so the name ends in a NUL even if it was
  // cut. The result is compared with the `host` column, so it has to be the same text the server's
  // row holds.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

std::string start_version_line(std::string_view version, const MigrationReport& report) {
  return "Sürüm: " + std::string(version) + "; uygulanan göç: " + std::to_string(report.applied.size());
}

}  // namespace kovra::ops

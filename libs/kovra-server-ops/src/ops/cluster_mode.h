// Cluster mode as the operations see it: several servers on one database, each with a heartbeat
// row in the schema "kovra_cluster". Starting a server that would migrate the schema and
// restoring a backup both refuse while other servers of the installation are alive.
#pragma once

#include "ops/migrate.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::pg {
class Session;
}

namespace kovra::ops {

// A server that has written no heartbeat for this long is gone.
inline constexpr int CLUSTER_SILENCE_SECONDS = 15;

// Creates the schema "kovra_cluster" and its unlogged tables when missing (under an advisory
// lock, so that servers starting together do not collide). Runs its own transaction.
void ensure_cluster_schema(platform::pg::Session& session);

// One server of the installation as its heartbeat row describes it.
struct ClusterServer {
  std::string id;
  std::string host;
  std::int64_t port = 0;
  std::int64_t pid = 0;
  std::string schema;  // the latest migration the server knows
};

// "<id> (<host>:<port>, pid <pid>)".
std::string describe_cluster_server(const ClusterServer& server);

// The servers whose heartbeat is younger than CLUSTER_SILENCE_SECONDS, oldest start first; none
// when the database has no cluster schema.
std::vector<ClusterServer> live_cluster_servers(platform::pg::Session& session);

// The embedded migrations the database has not recorded, in apply order (all of them when it has
// no bookkeeping table).
std::vector<std::string> pending_migrations(platform::pg::Session& session);

// Cluster mode for the data folder: server.json with a database URL decides by its "cluster";
// without one, KOVRA_CLUSTER=1 in the environment.
bool cluster_mode(const std::filesystem::path& data_dir);

// Why migrations must not be applied now: some are pending while servers (of the older schema)
// are alive. None when nothing is pending or no server is alive.
std::optional<std::string> cluster_migration_refusal(platform::pg::Session& session);

// Why a restore must not run now: a server of the installation other than the local one (this
// host, `local_port`) is alive. None otherwise.
std::optional<std::string> cluster_restore_refusal(platform::pg::Session& session, std::uint16_t local_port);

// In cluster mode (cluster_mode of the data folder), throws std::runtime_error with
// cluster_restore_refusal for the local port (server.json's port, else PORT, else 4000).
void refuse_restore_in_cluster(const std::filesystem::path& data_dir, const std::string& database_url);

// The migrations of a server's start: in cluster mode, first cluster_migration_refusal (thrown as
// std::runtime_error), then run_migrations_blocking.
MigrationReport migrate_for_start(const std::string& database_url, bool cluster);

// The line a start logs after its start line: the version it serves and how many migrations it
// applied ("Sürüm: 1.0.9; uygulanan göç: 3").
std::string start_version_line(std::string_view version, const MigrationReport& report);

// This machine's host name as the heartbeat rows give it.
std::string cluster_host_name();

}  // namespace kovra::ops

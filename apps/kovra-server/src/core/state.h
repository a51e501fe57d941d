// Process-wide configuration and the shared state handed to every handler, socket event and task.
#pragma once

#include <memory>
#include <string>

#include "pg/pg.h"

namespace platform::http {
class Runtime;
}

namespace kovra {

namespace pg = platform::pg;

struct AppConfig {
  std::string jwt_access_secret;
  std::string jwt_refresh_secret;
  std::string version;
};

struct PresenceRegistry;  // realtime.h
struct CallRegistry;      // calls.h
struct IoCell;            // realtime.h
struct LiveSettings;      // instance.h
struct DirectoryStore;    // directory.h
class ClusterBus;         // cluster.h

// Eight shared handles; copying the state takes one reference on each and copies nothing else.
struct AppState {
  std::shared_ptr<pg::Pool> db;
  std::shared_ptr<const AppConfig> config;
  std::shared_ptr<PresenceRegistry> presence;
  std::shared_ptr<CallRegistry> calls;
  std::shared_ptr<IoCell> io;
  std::shared_ptr<LiveSettings> settings;
  std::shared_ptr<DirectoryStore> directory;
  // Cluster mode (one of several servers of one installation); null otherwise.
  std::shared_ptr<ClusterBus> cluster;
};

// Reads JWT_ACCESS_SECRET, JWT_REFRESH_SECRET and KOVRA_SERVER_VERSION; throws
// std::runtime_error("<NAME> ortam değişkeni gerekli") for a missing or empty secret.
std::shared_ptr<const AppConfig> load_app_config();

// Opens the pool from DATABASE_URL; throws std::runtime_error("DATABASE_URL ortam değişkeni
// gerekli") when it is absent, or the database client's error.
std::shared_ptr<pg::Pool> open_database_pool();

// The runtime that serves the process (set once by server_main): timers and spawned work.
platform::http::Runtime& runtime();
void set_runtime(platform::http::Runtime* runtime);

}  // namespace kovra

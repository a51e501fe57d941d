// Process-wide configuration and the shared state handed to every handler, socket event and task.
#pragma once

#include "core/slot.h"
#include "pg/pg.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::http {
class Runtime;
}

namespace kovra {

namespace pg = platform::pg;

// The server's settings: built once by the process entry (main.cpp) from server.json or the
// environment, handed to server_main and kept in the state. Nothing in the server reads them from
// the environment.
struct AppConfig {
  std::string jwt_access_secret;
  std::string jwt_refresh_secret;
  std::string version = "dev";
  std::optional<std::string> database_url{};  // none: not configured
  std::string host = "0.0.0.0";
  std::string port = "4000";
  std::string upload_dir{};                // the stored uploads
  std::string release_dir{};               // the release store (chunks, tmp)
  std::vector<std::string> update_dirs{};  // the update feed's folders, searched in order
  bool cluster = false;                    // one of several servers of one installation
};

// The keys of the state's slots for the services of higher layers. Each layer that defines one
// of the services names it as the slot's content (see core/slot.h), and the start-up fills the
// slots; core itself names none of those types.
struct PresenceSlot;   // the presence registry
struct CallsSlot;      // the call registry
struct IoSlot;         // the cell of the "/stream" namespace
struct SettingsSlot;   // the live instance settings
struct DirectorySlot;  // the directory store
struct ClusterSlot;    // the cluster bus

// Eight shared handles; copying the state takes one reference on each and copies nothing else.
struct AppState {
  std::shared_ptr<pg::Pool> db;
  std::shared_ptr<const AppConfig> config;
  Slot<PresenceSlot> presence;
  Slot<CallsSlot> calls;
  Slot<IoSlot> io;
  Slot<SettingsSlot> settings;
  Slot<DirectorySlot> directory;
  // Cluster mode (one of several servers of one installation); null otherwise.
  Slot<ClusterSlot> cluster;
};

// Throws std::runtime_error("<NAME> ortam değişkeni gerekli") for an empty secret
// (JWT_ACCESS_SECRET, then JWT_REFRESH_SECRET).
void check_secrets(const AppConfig& config);

// Opens the pool at the settings' database address; throws std::runtime_error("DATABASE_URL
// ortam değişkeni gerekli") when there is none, or the database client's error.
std::shared_ptr<pg::Pool> open_database_pool(const AppConfig& config);

// The runtime that serves the process (set once by server_main): timers and spawned work.
platform::http::Runtime& runtime();
void set_runtime(platform::http::Runtime* runtime);

}  // namespace kovra

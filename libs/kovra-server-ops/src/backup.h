// Backup archives: writing one (database dump, manifest, uploads and optionally releases) and
// restoring one over the configured database and the data directory's folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "json/json.h"
#include "ops.h"

namespace kovra::ops {

struct BackupRequest {
  std::string database_url;  // as kept in server.json (may carry "schema"); must not be empty
  std::filesystem::path data_dir;
  std::filesystem::path target;  // may be relative
  std::string version;
  bool include_releases = false;
};

// The member "manifest.json": an object with "format" (1), "product" ("Kovra Server"),
// "version", "createdAt", "databaseFormat" ("postgres-custom" or "kovra-postgres-json-v1") and
// "includes" {"uploads", "releases"}, in that order.
using BackupManifest = platform::json::Value;

struct BackupResult {
  std::filesystem::path path;  // absolute path of the written archive
  BackupManifest manifest;
  std::uint64_t size = 0;
};

// Stops or starts the server around a restore; an empty hook is not called.
using RestoreHook = std::function<ActionResult()>;

struct RestoreRequest {
  std::string database_url;
  std::filesystem::path data_dir;
  std::filesystem::path archive;
  RestoreHook stop_server;   // optional
  RestoreHook start_server;  // optional
};

// Writes the archive; throws (causes nested) on failure. "PostgreSQL yapılandırması
// bulunamadı." for an empty URL.
BackupResult create_backup(const BackupRequest& request);

// Restores the archive; returns its manifest, throws (causes nested) on failure.
BackupManifest restore_backup(const RestoreRequest& request);

// The same two operations with their inputs as arguments; create_backup returns the archive's
// absolute path.
inline std::filesystem::path create_backup(const std::string& database_url, const std::filesystem::path& data_dir,
                                           const std::filesystem::path& target, const std::string& version,
                                           bool include_releases) {
  return create_backup(BackupRequest{database_url, data_dir, target, version, include_releases}).path;
}

inline BackupManifest restore_backup(const std::string& database_url, const std::filesystem::path& data_dir,
                                     const std::filesystem::path& archive, RestoreHook stop_server = {},
                                     RestoreHook start_server = {}) {
  return restore_backup(RestoreRequest{database_url, data_dir, archive, std::move(stop_server), std::move(start_server)});
}

}  // namespace kovra::ops

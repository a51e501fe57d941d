// Backup archives: writing one (database dump, manifest, uploads and optionally releases), and the
// manifest a restore reads back (ops/restore.h).
#pragma once

#include "json/json.h"
#include "ops/ops.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

inline constexpr std::string_view MSG_BACKUP_NO_DATABASE = "PostgreSQL yapılandırması bulunamadı.";
inline constexpr std::string_view DATABASE_FORMAT_CUSTOM = "postgres-custom";
inline constexpr std::string_view DATABASE_FORMAT_JSON = "kovra-postgres-json-v1";

// The path made absolute; unchanged when it is empty or that fails.
std::filesystem::path absolute_or_given(const std::filesystem::path& path);

// The manifest object, keys in their fixed order.
BackupManifest build_manifest(const std::string& version, const std::string& created_at,
                              std::string_view database_format, bool uploads, bool releases);
// Pretty-printed JSON: two blanks per level, one member per line, no line break at the end.
std::string render_manifest(const BackupManifest& manifest);

// The working step of create_backup: dumps the database into `temp_dir` (pg_dump when one is
// found, else the portable JSON dump), writes the manifest there, then the archive at `target`
// (absolute). Leaves `temp_dir` in place.
BackupResult write_backup_archive(const std::filesystem::path& temp_dir, const std::string& database_url,
                                  const std::filesystem::path& data_dir, const std::string& version,
                                  bool include_releases, const std::filesystem::path& target);

// Writes the archive; throws (causes nested) on failure. "PostgreSQL yapılandırması
// bulunamadı." for an empty URL; the text of unfinished_restore while the data directory holds a
// restore's record. The target keeps what it held unless the whole archive was written.
BackupResult create_backup(const BackupRequest& request);

// The same with its inputs as arguments; returns the archive's absolute path.
inline std::filesystem::path create_backup(const std::string& database_url, const std::filesystem::path& data_dir,
                                           const std::filesystem::path& target, const std::string& version,
                                           bool include_releases) {
  return create_backup(BackupRequest{database_url, data_dir, target, version, include_releases}).path;
}

}  // namespace kovra::ops

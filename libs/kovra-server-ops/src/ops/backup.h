// Backup archives: writing one (database dump, manifest, uploads and optionally releases) and
// restoring one over the configured database and the data directory's folders.
#pragma once

#include "json/json.h"
#include "ops/ops.h"

#include <cstdint>
#include <filesystem>
#include <functional>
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

// Stops or starts the server around a restore; an empty hook is not called.
using RestoreHook = std::function<ActionResult()>;

struct RestoreRequest {
  std::string database_url;
  std::filesystem::path data_dir;
  std::filesystem::path archive;
  RestoreHook stop_server;   // optional
  RestoreHook start_server;  // optional
};

inline constexpr std::string_view MSG_BACKUP_NO_DATABASE = "PostgreSQL yapılandırması bulunamadı.";
inline constexpr std::string_view MSG_NOT_A_BACKUP = "Bu dosya desteklenen bir Kovra Server yedeği değil.";
inline constexpr std::string_view MSG_SERVER_NOT_STOPPED = "Sunucu durdurulamadı.";
inline constexpr std::string_view DATABASE_FORMAT_CUSTOM = "postgres-custom";
inline constexpr std::string_view DATABASE_FORMAT_JSON = "kovra-postgres-json-v1";

// A restore records in the data directory that it runs, written before the server is stopped
// and removed once the database and the folders are both in place: a record left behind says
// that a restore was killed half-way and that the database and the folders may not belong
// together. A later restore of any archive replaces and then removes it.
inline constexpr const char* RESTORE_MARKER_FILE = "restore-in-progress.json";

// The operator's text while `data_dir` holds a restore's record: a restore runs there still, or
// one did not finish (the text names its archive and how to load it again); none otherwise.
// Everything that would use the data in such a state (serving, starting, migrating, a backup)
// refuses with it.
std::optional<std::string> unfinished_restore(const std::filesystem::path& data_dir);

// The text in single quotes, as a shell takes it whatever it holds.
std::string shell_quoted(const std::string& text);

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

// Copies a folder tree; folders are recreated, everything else is copied as a file (links
// followed). The first error is thrown; what was copied stays.
void copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes the archive; throws (causes nested) on failure. "PostgreSQL yapılandırması
// bulunamadı." for an empty URL; the text of unfinished_restore while the data directory holds a
// restore's record. The target keeps what it held unless the whole archive was written.
BackupResult create_backup(const BackupRequest& request);

// Restores the archive; returns its manifest, throws (causes nested) on failure. The database is
// loaded in one transaction; the restore's record stands in the data directory from before the
// stop until the folders are in place, and is put back as it was when a failure changed nothing.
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
  return restore_backup(
      RestoreRequest{database_url, data_dir, archive, std::move(stop_server), std::move(start_server)});
}

}  // namespace kovra::ops

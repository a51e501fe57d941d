// Restoring a backup archive over the configured database and the data directory's folders:
// the archive checked and unpacked, the server stopped, the database reloaded, the folders swapped
// in and the server started again, with the restore's record in the data directory meanwhile.
#pragma once

#include "ops/backup.h"
#include "ops/ops.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::ops {

// Stops or starts the server around a restore; an empty hook is not called.
using RestoreHook = std::function<ActionResult()>;

struct RestoreRequest {
  std::string database_url;
  std::filesystem::path data_dir;
  std::filesystem::path archive;
  RestoreHook stop_server;   // optional
  RestoreHook start_server;  // optional
};

inline constexpr std::string_view MSG_NOT_A_BACKUP = "Bu dosya desteklenen bir Kovra Server yedeği değil.";
inline constexpr std::string_view MSG_SERVER_NOT_STOPPED = "Sunucu durdurulamadı.";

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

// Copies a folder tree; folders are recreated, everything else is copied as a file (links
// followed). The first error is thrown; what was copied stays.
void copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

// Restores the archive; returns its manifest, throws (causes nested) on failure. The database is
// loaded in one transaction; the restore's record stands in the data directory from before the
// stop until the folders are in place, and is put back as it was when a failure changed nothing.
BackupManifest restore_backup(const RestoreRequest& request);

// The same with its inputs as arguments.
inline BackupManifest restore_backup(const std::string& database_url, const std::filesystem::path& data_dir,
                                     const std::filesystem::path& archive, RestoreHook stop_server = {},
                                     RestoreHook start_server = {}) {
  return restore_backup(
      RestoreRequest{database_url, data_dir, archive, std::move(stop_server), std::move(start_server)});
}

}  // namespace kovra::ops

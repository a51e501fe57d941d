// Backup: dump, manifest and folders into one archive.
#include "ops/backup.h"

#include "ops/backup_json_dump.h"
#include "ops/backup_tar.h"
#include "ops/dburl.h"
#include "ops/log.h"
#include "ops/pgtools.h"
#include "ops/restore.h"
#include "ops/runtime.h"
#include "ops/server_account.h"
#include "os/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;
namespace json = platform::json;

namespace kovra::ops {

// =============================================================================================
// Manifest

BackupManifest build_manifest(const std::string& version, const std::string& created_at,
                              std::string_view database_format, bool uploads, bool releases) {
  BackupManifest manifest = BackupManifest::object();
  json::append_member(manifest, "format", json::Value(1));
  json::append_member(manifest, "product", json::Value("Kovra Server"));
  json::append_member(manifest, "version", json::Value(version));
  json::append_member(manifest, "createdAt", json::Value(created_at));
  json::append_member(manifest, "databaseFormat", json::Value(std::string(database_format)));
  json::Value includes = json::Value::object();
  json::append_member(includes, "uploads", json::Value(uploads));
  json::append_member(includes, "releases", json::Value(releases));
  json::append_member(manifest, "includes", std::move(includes));
  return manifest;
}

std::string render_manifest(const BackupManifest& manifest) {
  std::string out;
  append_pretty_json(out, manifest, 0);
  return out;
}

// =============================================================================================
// Backup

fs::path absolute_or_given(const fs::path& path) {
  if (path.empty()) return path;
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute;
}

BackupResult write_backup_archive(const fs::path& temp_dir, const std::string& database_url, const fs::path& data_dir,
                                  const std::string& version, bool include_releases, const fs::path& target) {
  const fs::path dump = temp_dir / "database.dump";

  std::string_view database_format;
  std::optional<fs::path> pg_dump;
  try {
    pg_dump = find_pg_tool("pg_dump");
  } catch (const std::exception&) {
    // No client tools here: the portable dump takes their place, without a message.
  }
  if (pg_dump) {
    const ToolConnection connection = split_connection_password(strip_schema_param(database_url));
    // pg_dump empties the file it is given and keeps its mode: made here, it is the owner's alone.
    platform::os::write_private_file(dump, "");
    // The password travels in PGPASSWORD: a command line is visible to every user of the machine.
    run_external_command(*pg_dump,
                         {"--dbname", connection.url, "--format=custom", "--no-owner", "--no-acl", "--file",
                          dump.string()},
                         tool_environment(connection));
    database_format = DATABASE_FORMAT_CUSTOM;
  } else {
    ops_runtime().run_blocking([&] { write_json_dump(database_url, dump); });
    database_format = DATABASE_FORMAT_JSON;
  }

  const fs::path uploads = data_dir / "uploads";
  const fs::path releases = data_dir / "releases";
  struct stat info {};
  const bool has_uploads = ::stat(uploads.c_str(), &info) == 0;
  const bool has_releases = include_releases && ::stat(releases.c_str(), &info) == 0;
  BackupResult result;
  result.manifest = build_manifest(version, utc_timestamp_now(), database_format, has_uploads, has_releases);
  platform::os::write_private_file(temp_dir / "manifest.json", render_manifest(result.manifest));

  {
    GzipFileWriter file(target);
    TarWriter tar(file);
    tar.append_file("manifest.json", temp_dir / "manifest.json");
    tar.append_file("database.dump", dump);
    if (has_uploads) append_dir_tree(tar, "uploads", uploads);
    if (has_releases) append_dir_tree(tar, "releases", releases);
    tar.finish();
    file.finish();
  }

  result.size = fs::file_size(target);
  result.path = target;
  return result;
}

namespace {

// An archive that root writes into a data folder of another user (a backup run as root by
// mistake) takes that folder's owner and group, as do the folders on its way that root made: the
// service's user can read, copy and remove it, as it can everything else there. Elsewhere an
// archive stays its writer's.
void give_to_data_dir_owner(const fs::path& archive, const fs::path& data_dir) {
  const std::optional<DataDirOwner> owner = foreign_data_dir_owner(data_dir);
  if (!owner) return;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(fs::absolute(data_dir), ec);
  if (ec) return;
  const fs::path file = fs::weakly_canonical(archive, ec);
  if (ec) return;
  const fs::path inside = file.lexically_relative(folder);
  if (inside.empty() || *inside.begin() == ".." || inside == ".") return;
  fs::path path = folder;
  for (const auto& part : inside) {
    path /= part;
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) return;
    // The archive itself always; a folder on its way only when root owns it (this backup made it).
    if (path != file && (entry.st_uid != 0 || !S_ISDIR(entry.st_mode))) continue;
    if (::lchown(path.c_str(), owner->uid, owner->gid) != 0) {
      throw fs::filesystem_error("chown", path, std::error_code(errno, std::generic_category()));
    }
  }
}

}  // namespace

BackupResult create_backup(const BackupRequest& request) {
  if (request.database_url.empty()) throw std::runtime_error(std::string(MSG_BACKUP_NO_DATABASE));
  // A half-restored installation would give an archive that looks whole.
  if (auto unfinished = unfinished_restore(request.data_dir)) throw std::runtime_error(*unfinished);
  const fs::path target = absolute_or_given(request.target);
  if (target.has_parent_path()) platform::os::create_private_directories(target.parent_path());
  TempDirGuard temp(create_temp_dir("kovra-backup-"));
  BackupResult result = write_backup_archive(temp.path(), request.database_url, request.data_dir, request.version,
                                             request.include_releases, target);
  give_to_data_dir_owner(result.path, request.data_dir);
  return result;
}

}  // namespace kovra::ops

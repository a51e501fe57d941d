// Restore: check and unpack an archive, stop the server, reload the database, swap the folders
// in, start the server again; the restore's record in the data directory.
#include "ops/restore.h"

#include "ops/backup_archive.h"
#include "ops/backup_json_dump.h"
#include "ops/cluster_mode.h"
#include "ops/dburl.h"
#include "ops/log.h"
#include "ops/pgtools.h"
#include "ops/read_file.h"
#include "ops/text.h"
#include "os/files.h"
#include "os/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;
namespace json = platform::json;

namespace kovra::ops {

void copy_dir_recursive(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path destination = to / entry.path().filename();
    if (entry.is_directory() && !entry.is_symlink()) {
      copy_dir_recursive(entry.path(), destination);
    } else {
      fs::copy_file(entry.path(), destination, fs::copy_options::overwrite_existing);
    }
  }
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

namespace {

BackupManifest read_checked_manifest(const fs::path& file) {
  const std::string text = read_whole_file(file);
  json::ParseError error;
  auto manifest = json::parse(text, &error);
  if (!manifest) throw std::runtime_error(error.message());
  const auto not_supported = [] { return std::runtime_error(std::string(MSG_NOT_A_BACKUP)); };
  if (!manifest->is_object()) throw not_supported();
  const auto format = manifest->find("format");
  const auto product = manifest->find("product");
  if (format == manifest->end() || !format->is_number() || format->get<double>() != 1.0) throw not_supported();
  if (product == manifest->end() || !product->is_string() || *product != "Kovra Server") throw not_supported();
  return std::move(*manifest);
}

void restore_database(const BackupManifest& manifest, const std::string& database_url, const fs::path& dump) {
  const auto format = manifest.find("databaseFormat");
  if (format != manifest.end() && format->is_string() && *format == DATABASE_FORMAT_JSON) {
    restore_json_dump_blocking(database_url, dump);
    return;
  }
  const fs::path pg_restore = find_pg_tool("pg_restore");
  const ToolConnection connection = split_connection_password(strip_schema_param(database_url));
  // One transaction: a failed or killed load leaves the database as it was.
  run_external_command(pg_restore,
                       {"--dbname", connection.url, "--clean", "--if-exists", "--no-owner", "--no-acl",
                        "--exit-on-error", "--single-transaction", dump.string()},
                       tool_environment(connection));
}

// What the restore writes into the data folder takes the folder's owner and group: a restore run
// as root into the service's folder leaves files its user can still write (uploads, releases).
// Nothing to do for a process that owns the folder itself.
void take_data_dir_owner(const fs::path& path, const fs::path& data_dir) {
  struct stat folder {};
  if (::stat(data_dir.c_str(), &folder) != 0) {
    throw fs::filesystem_error("stat", data_dir, std::error_code(errno, std::generic_category()));
  }
  if (folder.st_uid == ::geteuid() && folder.st_gid == ::getegid()) return;
  const auto take = [&](const fs::path& entry) {
    if (::lchown(entry.c_str(), folder.st_uid, folder.st_gid) != 0) {
      throw fs::filesystem_error("chown", entry, std::error_code(errno, std::generic_category()));
    }
  };
  take(path);
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& entry : fs::recursive_directory_iterator(path)) take(entry.path());
}

// A restored folder takes the modes the server gives its own: folders 0700, files 0600.
void make_tree_private(const fs::path& path) {
  const auto make_private = [](const fs::path& entry) {
    const auto status = fs::symlink_status(entry);
    if (fs::is_symlink(status)) return;
    fs::permissions(entry,
                    fs::is_directory(status) ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  };
  make_private(path);
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& entry : fs::recursive_directory_iterator(path)) make_private(entry.path());
}

// The restore's record in the data folder, owned as the folder is.
void write_record(const fs::path& marker, const std::string& text) {
  platform::os::replace_private_file(marker, text);
  take_data_dir_owner(marker, marker.parent_path());
}

void put_folder_in_place(const fs::path& unpacked, const fs::path& data_dir, const std::string& name) {
  platform::os::create_private_directories(data_dir);
  const fs::path staging = data_dir / ("." + name + "-restored-" + file_stamp_now());
  std::error_code ec;
  fs::rename(unpacked, staging, ec);
  if (ec) copy_dir_recursive(unpacked, staging);
  make_tree_private(staging);
  take_data_dir_owner(staging, data_dir);
  const fs::path live = data_dir / name;
  if (fs::exists(fs::symlink_status(live))) fs::rename(live, data_dir / (name + "-before-restore-" + file_stamp_now()));
  fs::rename(staging, live);
}

// ---------------------------------------------------------------------------------------------
// The restore's record in the data directory

struct RestoreRecord {
  std::string archive;   // empty when the record cannot be read
  bool running = false;  // the restoring process still runs
};

std::optional<std::string> read_record_text(const fs::path& marker) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(marker, ec))) return std::nullopt;
  try {
    return read_whole_file(marker);
  } catch (const std::exception&) {
    return std::string();  // present but unreadable: still a restore that did not finish
  }
}

RestoreRecord parse_record(const std::string& text) {
  RestoreRecord record;
  const auto value = json::parse(text);
  if (!value || !value->is_object()) return record;
  const auto archive = value->find("archive");
  if (archive != value->end() && archive->is_string()) record.archive = archive->get<std::string>();
  const auto pid = value->find("pid");
  const auto start = value->find("processStart");
  if (pid != value->end() && pid->is_number_unsigned() && start != value->end() && start->is_number_unsigned()) {
    const auto running_start = platform::os::process_start_time(static_cast<int>(pid->get<std::uint64_t>()));
    record.running = running_start && *running_start == start->get<std::uint64_t>();
  }
  return record;
}

std::string record_message(const RestoreRecord& record) {
  const std::string archive = record.archive.empty() ? "(yedek dosyası bilinmiyor)" : utf8_lossy(record.archive);
  if (record.running) return "Bir yedek yükleme sürüyor: " + archive + ". Bitmesini bekle.";
  return "Yarım kalmış bir yedek yükleme var: " + archive +
         ". Veritabanı ile uploads ve releases klasörleri birbirini tutmayabilir; bu durumda sunucu "
         "çalıştırılmaz. Aynı yedeği yeniden yükle (konsolda \"Yedek yükle\" ya da kovra-server restore " +
         (record.archive.empty() ? std::string("DOSYA") : shell_quoted(utf8_lossy(record.archive))) + ").";
}

// The record of a restore of `archive`: while it runs it names this process; once it has failed
// half-way (this process may live on, a console say) it names none.
std::string record_text(const fs::path& archive, bool running) {
  json::Value record = json::Value::object();
  json::append_member(record, "archive", json::Value(utf8_lossy(archive.string())));
  if (running) {
    const int pid = static_cast<int>(::getpid());
    json::append_member(record, "pid", json::Value(static_cast<std::uint64_t>(pid)));
    json::append_member(record, "processStart",
                        json::Value(static_cast<std::uint64_t>(platform::os::process_start_time(pid).value_or(0))));
  }
  json::append_member(record, "startedAt", json::Value(utc_timestamp_now()));
  return render_manifest(record) + "\n";
}

// Removes the record for good (flushed, so that it does not come back after a crash).
void remove_record(const fs::path& marker) {
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    throw fs::filesystem_error("remove", marker, std::error_code(errno, std::generic_category()));
  }
  const fs::path folder = marker.parent_path();
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// Puts the record back as it was before this restore: the earlier text, or none.
void put_record_back(const fs::path& marker, const std::optional<std::string>& earlier) {
  try {
    if (earlier) {
      write_record(marker, *earlier);
    } else {
      remove_record(marker);
    }
  } catch (const std::exception&) {
    // the record of this restore stays, which errs on the safe side
  }
}

struct FreeSpace {
  std::uint64_t bytes = UINT64_MAX;  // unknown: no bound
  dev_t device = 0;
  bool known = false;
};

// The space an unprivileged writer may still fill on the file system of `path` or, when it does
// not exist yet, of its nearest existing parent.
FreeSpace free_space_at(fs::path path) {
  std::error_code ec;
  while (!path.empty() && !fs::exists(path, ec) && path.has_parent_path() && path.parent_path() != path) {
    path = path.parent_path();
  }
  struct statvfs vfs {};
  struct stat info {};
  if (path.empty() || ::statvfs(path.c_str(), &vfs) != 0 || ::stat(path.c_str(), &info) != 0) return {};
  return FreeSpace{static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize, info.st_dev, true};
}

// Where the restore writes: everything into the temporary folder, and the two folders once more
// into the data directory when it lies on another file system (they are copied there).
UnpackSpace restore_space(const fs::path& data_dir) {
  std::error_code ec;
  const FreeSpace temp = free_space_at(fs::temp_directory_path(ec));
  const FreeSpace data = free_space_at(data_dir);
  UnpackSpace space;
  space.total = temp.bytes;
  if (data.known && (!temp.known || data.device != temp.device)) space.folders = data.bytes;
  return space;
}

}  // namespace

std::optional<std::string> unfinished_restore(const fs::path& data_dir) {
  const auto text = read_record_text(data_dir / RESTORE_MARKER_FILE);
  if (!text) return std::nullopt;
  return record_message(parse_record(*text));
}

BackupManifest restore_backup(const RestoreRequest& request) {
  if (request.database_url.empty()) throw std::runtime_error(std::string(MSG_RESTORE_CONFIGURE_FIRST));
  const fs::path archive = absolute_or_given(request.archive);

  // A record of an earlier restore that did not finish is replaced (loading any archive whole
  // mends what it left); one of a restore that runs still refuses this one.
  const fs::path marker = request.data_dir / RESTORE_MARKER_FILE;
  const std::optional<std::string> earlier = read_record_text(marker);
  if (earlier) {
    const RestoreRecord record = parse_record(*earlier);
    if (record.running) throw std::runtime_error(record_message(record));
  }

  // Everything that can refuse the archive runs before the server is touched.
  validate_backup_archive(archive, restore_space(request.data_dir));
  refuse_restore_in_cluster(request.data_dir, request.database_url);
  const fs::path temp = create_temp_dir("kovra-restore-");
  bool stopped = false;
  const auto finish = [&] {
    std::error_code ec;
    fs::remove_all(temp, ec);
    if (stopped && request.start_server) {
      try {
        (void)request.start_server();
      } catch (const std::exception&) {
        // its result is not read either
      }
    }
  };

  try {
    unpack_backup_archive(archive, temp);
    BackupManifest manifest = read_checked_manifest(temp / "manifest.json");

    // From here until both the database and the folders are in place the data directory says
    // that a restore runs, also to a server started meanwhile, and after a kill.
    platform::os::create_private_directories(request.data_dir);
    write_record(marker, record_text(archive, true));
    try {
      if (request.stop_server) {
        const ActionResult result = request.stop_server();
        if (!result.ok) {
          throw std::runtime_error(result.message && !result.message->empty() ? *result.message
                                                                              : std::string(MSG_SERVER_NOT_STOPPED));
        }
        stopped = true;
      }
      restore_database(manifest, request.database_url, temp / "database.dump");
    } catch (...) {
      // Nothing was changed: the stop failed, or the load's one transaction was rolled back.
      put_record_back(marker, earlier);
      throw;
    }

    // A failure here leaves the restored database beside folders of before: the record stays,
    // as that of a restore that did not finish.
    try {
      for (const std::string name : {"uploads", "releases"}) {
        const fs::path unpacked = temp / name;
        if (!fs::exists(fs::symlink_status(unpacked))) continue;
        put_folder_in_place(unpacked, request.data_dir, name);
      }
    } catch (...) {
      try {
        write_record(marker, record_text(archive, false));
      } catch (const std::exception&) {
        // the running form stays; it reads as unfinished once this process has ended
      }
      throw;
    }
    remove_record(marker);

    finish();
    return manifest;
  } catch (...) {
    finish();
    throw;
  }
}

}  // namespace kovra::ops

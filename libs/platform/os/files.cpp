// Private folders and files: created 0700 and 0600, handed to the folder's owner when written by
// root, and replaced whole through a hidden file beside them.
#include "os/files.h"

#include "os/system.h"
#include "text/strings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace platform::os {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// 0 once all of `data` is written, else the error.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Writes and closes; the first error throws.
void write_all_and_close(int fd, std::string_view data, const fs::path& p) {
  if (const int err = write_all(fd, data)) {
    ::close(fd);
    fail("write", p, err);
  }
  if (::close(fd) != 0) fail("close", p, errno);
}

// Run as root in a folder that belongs to another user (a service's data folder, say), a file or
// folder made here takes that folder's owner, so that the service can still read and replace it.
// Best effort: a failure leaves root as the owner.
void give_to_folder_owner(int fd, const fs::path& p) {
  if (::geteuid() != 0) return;
  fs::path parent = p.parent_path();
  if (parent.empty()) parent = ".";
  struct stat folder {};
  struct stat self {};
  if (::stat(parent.c_str(), &folder) != 0 || folder.st_uid == 0) return;
  if (fd >= 0) {
    if (::fstat(fd, &self) == 0 && (self.st_uid != folder.st_uid || self.st_gid != folder.st_gid)) {
      (void)::fchown(fd, folder.st_uid, folder.st_gid);
    }
  } else if (::lstat(p.c_str(), &self) == 0 && (self.st_uid != folder.st_uid || self.st_gid != folder.st_gid)) {
    (void)::lchown(p.c_str(), folder.st_uid, folder.st_gid);
  }
}

}  // namespace

void create_private_directories(const fs::path& dir) {
  if (dir.empty()) return;
  // Collect the missing folders from the top down, then make each one private.
  std::vector<fs::path> missing;
  fs::path p = dir;
  for (;;) {
    std::error_code ec;
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) break;
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno != EEXIST) fail("create_directories", *it, errno);
      continue;
    }
    give_to_folder_owner(-1, *it);
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) fail("create_directories", dir, ENOTDIR);
}

void write_private_file(const fs::path& file, std::string_view data) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("open", file, errno);
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    fail("chmod", file, err);
  }
  give_to_folder_owner(fd, file);
  write_all_and_close(fd, data, file);
}

void append_private_file(const fs::path& file, std::string_view data) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) fail("open", file, errno);
  give_to_folder_owner(fd, file);
  write_all_and_close(fd, data, file);
}

namespace {

// ".<name>.<8 hex digits>.partial" beside the target.
fs::path hidden_name_beside(const fs::path& target) {
  unsigned char bytes[4];
  random_bytes(bytes, sizeof bytes);
  return target.parent_path() /
         ("." + target.filename().string() + "." + text::hex_lower(bytes, sizeof bytes) + ".partial");
}

}  // namespace

PendingFile::PendingFile(fs::path target) : target_(std::move(target)) {
  if (target_.empty() || !target_.has_filename()) fail("open", target_, ENOENT);
  const fs::path folder = target_.parent_path();
  fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd_ >= 0) return;
  // Not every file system has unnamed files; any other refusal is the folder's own.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail("open", target_, errno);
  for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    named_ = hidden_name_beside(target_);
    fd_ = ::open(named_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0 && errno != EEXIST) fail("open", target_, errno);
  }
  if (fd_ < 0) fail("open", target_, EEXIST);
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!named_.empty()) ::unlink(named_.c_str());
}

void PendingFile::commit() {
  if (fd_ < 0) fail("commit", target_, EBADF);
  if (::fsync(fd_) != 0) fail("fsync", target_, errno);
  if (named_.empty()) {
    // An unnamed file gets its hidden name only now, through its descriptor, and is renamed into
    // place at once.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 16; ++attempt) {
      const fs::path name = hidden_name_beside(target_);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
          ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) {
        named_ = name;
        break;
      }
      if (errno != EEXIST) fail("link", target_, errno);
    }
    if (named_.empty()) fail("link", target_, EEXIST);
  }
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) fail("close", target_, errno);
  if (::rename(named_.c_str(), target_.c_str()) != 0) fail("rename", target_, errno);
  named_.clear();
  flush_to_disk(target_.parent_path());
}

void flush_to_disk(const fs::path& path) {
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

void replace_private_file(const fs::path& file, std::string_view data) {
  PendingFile pending(file);
  if (const int err = write_all(pending.fd(), data)) fail("write", file, err);
  pending.commit();
}

}  // namespace platform::os

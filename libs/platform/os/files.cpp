#include "os/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace platform::os {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

void write_all(int fd, std::string_view data, const fs::path& p) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      fail("write", p, err);
    }
    if (n == 0) {
      ::close(fd);
      fail("write", p, EIO);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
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
  write_all(fd, data, file);
  if (::close(fd) != 0) fail("close", file, errno);
}

void append_private_file(const fs::path& file, std::string_view data) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) fail("open", file, errno);
  give_to_folder_owner(fd, file);
  write_all(fd, data, file);
  if (::close(fd) != 0) fail("close", file, errno);
}

}  // namespace platform::os

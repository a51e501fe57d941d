// Files that hold secrets: folders made for them are private to the user (0700) and the files
// themselves are readable and writable by the owner only (0600). Written by root in a folder that
// belongs to another user, they take that folder's owner (the user a service runs as).
#pragma once

#include <filesystem>
#include <string_view>

namespace platform::os {

// Creates `dir` and its missing parents. Folders made by this call get mode 0700; folders that
// already exist are left as they are. Throws std::filesystem::filesystem_error.
void create_private_directories(const std::filesystem::path& dir);

// Creates or truncates `file` and writes `data` in place, with mode 0600 (also when the file
// existed with a wider mode). Throws std::filesystem::filesystem_error.
void write_private_file(const std::filesystem::path& file, std::string_view data);

// Appends `data` to `file` with one write, creating it with mode 0600 when missing.
// Throws std::filesystem::filesystem_error.
void append_private_file(const std::filesystem::path& file, std::string_view data);

// Flushes what was written to a file, or to a folder's entries (a rename into it, say), to the
// disk. Best effort: a path that cannot be opened or flushed is left as it is.
void flush_to_disk(const std::filesystem::path& path);

// Writes `data` to a new file (mode 0600), flushes it to the disk and renames it over `file`, so
// that `file` holds either what it held or all of `data`, also after a crash. Throws
// std::filesystem::filesystem_error.
void replace_private_file(const std::filesystem::path& file, std::string_view data);

// A file that appears at its target path only once it is whole. It is written as an unnamed file
// in the target's folder (where the file system has none, under a hidden temporary name beside
// the target), mode 0600; commit() flushes it to the disk and puts it in place of whatever the
// target held, in one rename. Dropped without commit(), or when the process ends, it leaves
// nothing behind (bar the hidden name after a kill, on such file systems) and the target as it
// was. Errors throw std::filesystem::filesystem_error.
class PendingFile {
 public:
  explicit PendingFile(std::filesystem::path target);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& target() const { return target_; }
  void commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path named_;  // the hidden name, when the file has one
  int fd_ = -1;
};

}  // namespace platform::os

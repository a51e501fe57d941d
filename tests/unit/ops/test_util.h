// Helpers shared by the operations tests: temporary folders, environment overrides, files.
#pragma once

#include "support/files.h"

#include <sys/stat.h>

#include <filesystem>

namespace ops_test {

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace ops_test

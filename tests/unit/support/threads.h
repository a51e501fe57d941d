// The threads of the test process, by the names the system keeps for them (at most 15 bytes).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace test_support {

// Whether a thread of this process has the name `name`; a thread that ends takes its name along,
// so a test can wait for the end of a detached thread by its name.
inline bool thread_named(std::string_view name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

}  // namespace test_support

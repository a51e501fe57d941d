// Reading a file whole.
#pragma once

#include <filesystem>
#include <string>

namespace kovra::ops {

// The whole content of a file. Throws std::system_error with the system's error.
std::string read_whole_file(const std::filesystem::path& file);

}  // namespace kovra::ops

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

}  // namespace platform::os

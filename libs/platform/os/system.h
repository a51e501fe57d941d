// The machine the program runs on: environment variables, the known folders, the program's own
// file and the operating system's random source.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::os {

// The raw value of an environment variable; none when it is not set (an empty value is set).
std::optional<std::string> env(const char* name);

// The value when the variable is set and well-formed UTF-8 (empty included).
std::optional<std::string> env_text(const char* name);

// The value when the variable is set, not empty and well-formed UTF-8.
std::optional<std::string> env_nonempty_text(const char* name);

// Known folders. Each is taken from its variable when that is set, not empty and well-formed
// UTF-8; otherwise:
//   program_data  ("ProgramData")   /var/lib
//   local_data    ("LOCALAPPDATA")  $XDG_DATA_HOME, else $HOME/.local/share
//   user_profile  ("USERPROFILE")   $HOME, else the home folder of the user's account
enum class KnownFolder { program_data, local_data, user_profile };
std::filesystem::path known_folder(KnownFolder folder);

// The absolute path of the running program's file; none when the system does not tell.
std::optional<std::filesystem::path> current_executable();

// `size` bytes from the kernel's random source; throws std::system_error when it fails.
void random_bytes(void* out, std::size_t size);

// True when the effective user is the superuser.
bool is_superuser();

// Has the memory allocator keep freed large blocks for reuse: blocks up to 32 MiB come from the
// heap, and a heap gives memory back to the system only once 64 MiB lie free at its top. Without
// it, a server that builds and receives responses of a megabyte on many threads takes fresh
// pages, and their page faults, for nearly every such response. Call it once at start.
void keep_freed_memory_for_reuse();

}  // namespace platform::os

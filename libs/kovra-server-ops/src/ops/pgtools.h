// The PostgreSQL client tools (pg_dump, pg_restore): finding a working program, running outside
// commands with their output captured, handing the database password over through the
// environment, and the private temporary folders of backup and restore.
#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::ops {

// What a successful run wrote, each stream decoded as UTF-8 with ill-formed bytes replaced.
struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
};

// Variables set or replaced in the inherited environment of a started program.
using CommandEnv = std::vector<std::pair<std::string, std::string>>;

// Runs `program` (a bare name is looked up on PATH) with `args`, the environment of this process
// plus `env`, no standard input, and both output streams captured; waits without a time limit.
// Throws std::runtime_error("<program> çalıştırılamadı") with the system error nested when it
// cannot be started, and std::runtime_error("Command failed: <program> <args...>[\n<stderr>]")
// when it exits with another code than 0. Passwords inside arguments are masked in that text.
CommandOutput run_external_command(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const CommandEnv& env = {});

// One maximal run of ASCII digits or of other characters.
struct VersionPart {
  std::string text;
  bool digits = false;
  bool operator==(const VersionPart&) const = default;
};
std::vector<VersionPart> parse_pg_version(std::string_view text);

// Orders version-bearing names: "16" > "9.6" > "9.5", "015" == "15" as a part, letters compared
// lower-cased.
std::strong_ordering compare_pg_installs(std::string_view a, std::string_view b);

// The folder whose version sub-folders hold installed PostgreSQL versions, each with a "bin"
// folder: KOVRA_PG_INSTALLS when set (empty: none), else /usr/lib/postgresql.
std::optional<std::filesystem::path> pg_installations_root();

// The candidates in the order they are tried: KOVRA_PG_BIN/<tool>, then <root>/<version>/bin/<tool>
// newest version first, then the bare name (found on PATH when started).
std::vector<std::filesystem::path> pg_tool_candidates(const std::string& tool);

// The first candidate that runs "--version" successfully. Throws std::runtime_error
// "<tool> bulunamadı. PostgreSQL istemci araçlarını kur veya KOVRA_PG_BIN ile bin klasörünü belirt."
std::filesystem::path find_pg_tool(const std::string& tool);

// A connection URL split for a client tool: the URL without any password (userinfo or
// "password" query parameter) and the password itself, which goes to PGPASSWORD.
struct ToolConnection {
  std::string url;
  std::optional<std::string> password;
};
ToolConnection split_connection_password(std::string_view url);

// The environment that hands `connection`'s password to a client tool (empty without one).
CommandEnv tool_environment(const ToolConnection& connection);

// A new empty folder (mode 0700) in the system's temporary folder, named `prefix` and 8 random
// lower-case hex digits; 16 attempts, then std::runtime_error("geçici klasör oluşturulamadı").
// The folder holds TEMP_DIR_OWNER_FILE, which names the process that made it.
std::filesystem::path create_temp_dir(std::string_view prefix);

// "<pid> <start time>" of the making process (platform::os::process_start_time).
inline constexpr const char* TEMP_DIR_OWNER_FILE = ".owner";

// Removes what killed backups and restores left in the system's temporary folder: this user's
// "kovra-backup-" and "kovra-restore-" folders whose making process no longer runs, the database
// dumps inside them included. A folder without a readable owner record is left alone (its maker
// may not have written it yet). Errors are ignored.
void remove_stale_temp_dirs();

// Removes a folder made by create_temp_dir with everything in it when it goes out of scope;
// errors are ignored.
class TempDirGuard {
 public:
  explicit TempDirGuard(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~TempDirGuard();
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace kovra::ops

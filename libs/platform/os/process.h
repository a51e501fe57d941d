// Child processes: detached servers with their output appended to a log file, outside commands
// whose output is captured, elevated runs, and handing a path to the desktop's opener.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::os {

using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// A user of the system's account database, as a child process is started under it.
struct UserAccount {
  unsigned uid = 0;
  unsigned gid = 0;              // the account's own group
  std::vector<unsigned> groups;  // every group it belongs to, its own included
  std::string name;
  std::string home;
  std::string shell;
};

// The account of `uid`; none when the account database has no such user.
std::optional<UserAccount> user_account(unsigned uid);

struct SpawnOptions {
  std::filesystem::path program;  // a bare name is looked up on PATH
  std::vector<std::string> args;  // without the program itself
  EnvOverrides env;               // set or replaced in the inherited environment
  // Standard output and standard error are appended to this file (created 0600 when missing);
  // without one they go to the null device. Standard input is always the null device.
  std::optional<std::filesystem::path> output_file;
  bool new_session = true;  // own session and process group, no controlling terminal
  // The child shares this process's standard input, output and error (output_file is then
  // ignored).
  bool inherit_stdio = false;
  // The child runs as this account (its user, group and groups) instead of this process's: a
  // process run as root starts a server as the owner of its data folder. Needs the superuser.
  std::optional<UserAccount> account;
  std::optional<std::filesystem::path> working_directory;  // else this process's
  std::optional<unsigned> umask;                           // else this process's
  // The child's environment is `env` alone, nothing of this process's.
  bool clear_env = false;
};

// A started child process. Dropping the handle leaves the process running.
class Process {
 public:
  explicit Process(int pid) : pid_(pid) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }

  // Checks without waiting whether the process has ended: none while it runs, else its exit
  // code (a process ended by a signal gives 128 + the signal number). The code is kept, so later
  // checks give it again. Throws std::system_error when the check itself fails.
  std::optional<int> try_wait();

  // Waits for the end and returns the exit code as try_wait does.
  int wait();

  // Ends the process (SIGKILL; to its whole process group when it leads one). Throws
  // std::system_error when that fails, e.g. because it has already been reaped.
  void kill();

 private:
  int pid_;
  std::optional<int> exit_code_;
};

// Starts a child without waiting for it. Throws std::system_error whose what() is the system's
// error text (e.g. "No such file or directory").
std::unique_ptr<Process> spawn(const SpawnOptions& options);

struct CommandResult {
  int exit_code = 0;
  std::string output;  // standard output and standard error, interleaved as written
};

// Runs an outside program with the null device as input, captures its output and waits for it
// without a time limit. Throws std::system_error when it cannot be started.
CommandResult run_command(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const EnvOverrides& env = {});

// What a captured run wrote, the two streams kept apart.
struct CapturedRun {
  int exit_code = 0;  // as Process::try_wait gives it
  std::string out;
  std::string err;
};

// Runs an outside program and waits for it without a time limit: the null device as input,
// standard output and standard error captured apart, this process's environment with `env` set
// or replaced, default signal handling. The program leads a process group of its own and ends
// with its caller: the kernel kills it when the calling thread (and so the whole process) ends
// first, and a failure while it runs kills its group before the error is thrown, so that no tool
// goes on alone. Throws std::system_error when it cannot be started.
CapturedRun run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const EnvOverrides& env = {});

// The start time of a running process (clock ticks after boot), which tells it apart from a later
// process given the same number; none when no such process runs (one that has ended but is not
// yet reaped counts as ended).
std::optional<unsigned long long> process_start_time(int pid);

// Elevated runs: directly when the program already runs as the superuser, else through pkexec.
enum class ElevatedOutcome {
  completed,    // the program ran; exit_code is its own
  declined,     // the authorisation prompt was dismissed or refused
  not_started,  // the program or pkexec could not be started
};
struct ElevatedResult {
  ElevatedOutcome outcome = ElevatedOutcome::not_started;
  int exit_code = -1;
};
ElevatedResult run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args);

// The command line of an elevated run: the program itself for the superuser, else pkexec with
// the program before its arguments.
struct ElevatedCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};
ElevatedCommand elevated_command(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 bool superuser);

// The detached form of an elevated run: spawn with the program and arguments of
// elevated_command for the current user. Throws as spawn does.
std::unique_ptr<Process> spawn_elevated(SpawnOptions options);

// Opens a folder or file with the desktop's default application (xdg-open) without waiting.
// Returns false when the opener cannot be started.
bool open_with_desktop(const std::filesystem::path& target);

}  // namespace platform::os

#include "os/process.h"

#include "os/system.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform::os {

namespace {

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// argv and envp built from owned strings; the pointers stay valid as long as the object lives.
struct Argv {
  std::vector<std::string> items;
  std::vector<char*> ptrs;
  char** get() {
    ptrs.clear();
    for (auto& s : items) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    return ptrs.data();
  }
};

Argv make_env(const EnvOverrides& overrides) {
  Argv out;
  std::map<std::string, std::size_t> index;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    std::string key = eq == std::string::npos ? entry : entry.substr(0, eq);
    if (index.count(key)) continue;
    index[key] = out.items.size();
    out.items.push_back(std::move(entry));
  }
  for (const auto& [k, v] : overrides) {
    std::string entry = k + "=" + v;
    if (auto it = index.find(k); it != index.end()) {
      out.items[it->second] = std::move(entry);
    } else {
      index[k] = out.items.size();
      out.items.push_back(std::move(entry));
    }
  }
  return out;
}

Argv make_args(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Argv out;
  out.items.push_back(program.string());
  for (const auto& a : args) out.items.push_back(a);
  return out;
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class Attributes {
 public:
  Attributes() { posix_spawnattr_init(&attr_); }
  ~Attributes() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

void check(int rc) {
  if (rc != 0) throw std::system_error(rc, std::generic_category());
}

// Starts the program; the caller has prepared the file actions for descriptors 0 to 2.
pid_t start(const std::filesystem::path& program, const std::vector<std::string>& args,
            const EnvOverrides& env, FileActions& fa, bool new_session) {
  Attributes attr;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  check(posix_spawnattr_setflags(attr.get(), flags));
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  check(posix_spawnattr_setsigmask(attr.get(), &none));
  check(posix_spawnattr_setsigdefault(attr.get(), &all));
  // Nothing of ours beyond the standard descriptors reaches the child.
  check(posix_spawn_file_actions_addclosefrom_np(fa.get(), 3));

  Argv argv = make_args(program, args);
  Argv envp = make_env(env);
  pid_t pid = 0;
  const bool search = program.string().find('/') == std::string::npos;
  const int rc = search ? posix_spawnp(&pid, program.c_str(), fa.get(), attr.get(), argv.get(), envp.get())
                        : posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.get(), envp.get());
  check(rc);
  return pid;
}

}  // namespace

std::optional<int> Process::try_wait() {
  if (exit_code_) return exit_code_;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::nullopt;
    if (r == pid_) {
      exit_code_ = decode_status(status);
      return exit_code_;
    }
    if (errno == EINTR) continue;
    throw std::system_error(errno, std::generic_category());
  }
}

int Process::wait() {
  if (exit_code_) return *exit_code_;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      exit_code_ = decode_status(status);
      return *exit_code_;
    }
    if (r < 0 && errno == EINTR) continue;
    throw std::system_error(errno, std::generic_category());
  }
}

void Process::kill() {
  // Once reaped the number may belong to another process: never signal it again.
  if (exit_code_) throw std::system_error(ESRCH, std::generic_category());
  const pid_t group = ::getpgid(pid_);
  if (group == pid_) {
    if (::kill(-pid_, SIGKILL) == 0) return;
  }
  if (::kill(pid_, SIGKILL) != 0) throw std::system_error(errno, std::generic_category());
}

std::unique_ptr<Process> spawn(const SpawnOptions& options) {
  FileActions fa;
  if (options.inherit_stdio) {
    return std::make_unique<Process>(start(options.program, options.args, options.env, fa, options.new_session));
  }
  check(posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0));
  int out_fd = -1;
  if (options.output_file) {
    out_fd = ::open(options.output_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out_fd < 0) throw std::system_error(errno, std::generic_category());
    check(posix_spawn_file_actions_adddup2(fa.get(), out_fd, 1));
    check(posix_spawn_file_actions_adddup2(fa.get(), out_fd, 2));
  } else {
    check(posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0));
    check(posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0));
  }
  pid_t pid = 0;
  try {
    pid = start(options.program, options.args, options.env, fa, options.new_session);
  } catch (...) {
    if (out_fd >= 0) ::close(out_fd);
    throw;
  }
  if (out_fd >= 0) ::close(out_fd);
  return std::make_unique<Process>(pid);
}

CommandResult run_command(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const EnvOverrides& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  FileActions fa;
  pid_t pid = 0;
  try {
    check(posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0));
    check(posix_spawn_file_actions_adddup2(fa.get(), fds[1], 1));
    check(posix_spawn_file_actions_adddup2(fa.get(), fds[1], 2));
    pid = start(program, args, env, fa, false);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  CommandResult result;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  Process child(pid);
  result.exit_code = child.wait();
  return result;
}

ElevatedCommand elevated_command(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 bool superuser) {
  if (superuser) return {program, args};
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  return {"pkexec", std::move(all)};
}

std::unique_ptr<Process> spawn_elevated(SpawnOptions options) {
  ElevatedCommand command = elevated_command(options.program, options.args, is_superuser());
  options.program = std::move(command.program);
  options.args = std::move(command.args);
  return spawn(options);
}

ElevatedResult run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args) {
  ElevatedResult result;
  try {
    if (is_superuser()) {
      result.exit_code = run_command(program, args).exit_code;
      result.outcome = ElevatedOutcome::completed;
      return result;
    }
    const ElevatedCommand command = elevated_command(program, args, false);
    result.exit_code = run_command(command.program, command.args).exit_code;
    // pkexec answers 126 when the prompt was dismissed and 127 when authorisation failed.
    result.outcome = (result.exit_code == 126 || result.exit_code == 127) ? ElevatedOutcome::declined
                                                                           : ElevatedOutcome::completed;
  } catch (const std::system_error&) {
    result.outcome = ElevatedOutcome::not_started;
    result.exit_code = -1;
  }
  return result;
}

bool open_with_desktop(const std::filesystem::path& target) {
  SpawnOptions options;
  options.program = "xdg-open";
  options.args = {target.string()};
  std::shared_ptr<Process> child;
  try {
    child = spawn(options);
  } catch (const std::system_error&) {
    return false;
  }
  // Reap the opener when it ends, without holding up the caller.
  std::thread([child] {
    try {
      child->wait();
    } catch (const std::system_error&) {
    }
  }).detach();
  return true;
}

}  // namespace platform::os

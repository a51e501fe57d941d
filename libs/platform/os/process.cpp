// Child processes through posix_spawn: detached servers with their log, outside commands with their
// output captured, elevated runs through pkexec, and the desktop's opener.
#include "os/process.h"

#include "os/system.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <system_error>
#include <thread>

// Starts programs and collects their exit codes and output. spawn uses posix_spawn through start
// for the plain case and start_forked when the account, folder, umask or a cleared environment is
// asked for, and hands back a Process that reaps the child. run_command merges both output streams
// into one pipe; run_captured keeps them apart and ties the child's life to the calling thread.
// Both fork paths build their strings and arrays before the fork and learn of a failed exec
// through a close-on-exec pipe. The elevated functions put pkexec in front unless the caller is
// already the superuser, then go through the same paths.
extern char** environ;

namespace platform::os {

namespace {

// Folds a wait status into one number as shells do: an exit with 3 gives 3, a death by SIGKILL (9)
// gives 128 + 9 = 137. A program that itself exits with 137 looks the same.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// argv and envp built from owned strings; the pointers stay valid as long as the object lives.
struct Argv {
  std::vector<std::string> items;
  std::vector<char*> ptrs;
  // Rebuilds the null-terminated pointer array on each call. Call it after the last change to
  // items: a short string keeps its text inside the string object, so growing the vector can move
  // the text and leave old pointers dangling.
  char** get() {
    ptrs.clear();
    for (auto& s : items) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    return ptrs.data();
  }
};

// Copies this process's environment and lays the overrides over it. The index maps each name to
// its position, so an override replaces its entry in place: HOME=/a, PATH=/b with PATH=/c gives
// HOME=/a, PATH=/c.
Argv make_env(const EnvOverrides& overrides) {
  Argv out;
  std::map<std::string, std::size_t> index;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    std::string key = eq == std::string::npos ? entry : entry.substr(0, eq);
    // Of a name that occurs twice the first entry stays, so an override later replaces the single
    // copy left.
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

// Starts from nothing, so no variable of this process, not even PATH, reaches the child unless it
// is listed.
Argv make_env_only(const EnvOverrides& entries) {
  Argv out;
  for (const auto& [k, v] : entries) out.items.push_back(k + "=" + v);
  return out;
}

// The first argument is the program as the caller named it, also where program_file has found a
// longer path for the exec itself.
Argv make_args(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Argv out;
  out.items.push_back(program.string());
  for (const auto& a : args) out.items.push_back(a);
  return out;
}

// Ties init to destroy, so that a check that throws halfway through the setup still frees the
// list. The child carries out the actions in the order they were added.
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

// The posix_spawn family returns its error number instead of setting errno, so the result itself
// becomes the exception's code.
void check(int rc) {
  if (rc != 0) throw std::system_error(rc, std::generic_category());
}

// Starts the program; the caller has prepared the file actions for descriptors 0 to 2.
pid_t start(const std::filesystem::path& program, const std::vector<std::string>& args, const EnvOverrides& env,
            FileActions& fa, bool new_session) {
  Attributes attr;
  // A blocked or ignored signal would stay so across the exec. The child therefore starts with an
  // empty mask and default actions, whatever this process has set up.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // In its own session the child also leads its own process group, which lets Process::kill reach
  // its descendants in that group too.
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
  // A name with a slash is a path and is run as it stands; a bare name goes through the PATH
  // search.
  const bool search = program.string().find('/') == std::string::npos;
  const int rc = search ? posix_spawnp(&pid, program.c_str(), fa.get(), attr.get(), argv.get(), envp.get())
                        : posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.get(), envp.get());
  check(rc);
  return pid;
}

// Closes a descriptor once.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // Setting the field to -1 makes a second call harmless, so the fork paths can close a write end
  // early and leave the rest to the destructor.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Both ends are close-on-exec, so a program started meanwhile by another thread does not hold them
// open; dup2 clears the flag on the child's copies at 1 and 2. The two Fd objects must be empty,
// as their old values are overwritten without a close.
void make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  read_end.fd = p[0];
  write_end.fd = p[1];
}

// The file a program name starts: a name with a slash as it is, a bare name looked up in the
// folders of PATH as the shell does. Throws std::system_error(ENOENT) when none holds it.
std::string program_file(const std::filesystem::path& program) {
  const std::string name = program.string();
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) throw std::system_error(ENOENT, std::generic_category());
  // This is the PATH of this process; one given in the child's overrides plays no part in the
  // lookup.
  const char* value = std::getenv("PATH");
  const std::string_view path = value ? value : "/bin:/usr/bin";
  // Remembers the more telling failure: if some folder holds the file but it may not be executed,
  // the search goes on, and EACCES is thrown only when no later folder has a usable one.
  int error = ENOENT;
  for (std::size_t start = 0;;) {
    const std::size_t colon = path.find(':', start);
    std::string dir(path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    // An empty entry means the current folder: "/bin::/usr/bin" is searched as "/bin", ".",
    // "/usr/bin".
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  throw std::system_error(error, std::generic_category());
}

// Reads both pipes until both reach their end.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Both pipes are watched together because a child that fills one of them blocks until it is
  // read; reading one to its end first could leave both sides waiting.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[16384];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not only POLLIN: a hang-up without data must reach the read below, whose
      // 0 marks the end of that pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // poll skips negative descriptors, so this retires the pipe from the set. The descriptor
        // itself stays open and belongs to the caller.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// Waits for a child that is known to end (it was killed, or its exec failed).
void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Asks without blocking. The exit code is kept because the kernel hands out a child's status only
// once; later calls of try_wait and wait answer from the stored value.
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

// Blocks until the child ends, and shares the stored code with try_wait. If something else has
// already reaped the child, waitpid fails and the error is thrown.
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
  // Only a child that leads its own group is killed as a group. Otherwise it shares a group with
  // others, possibly this process, and it alone gets the signal. The child still has to be reaped
  // with wait or try_wait.
  if (group == pid_) {
    if (::kill(-pid_, SIGKILL) == 0) return;
  }
  if (::kill(pid_, SIGKILL) != 0) throw std::system_error(errno, std::generic_category());
}

namespace {

// The start of spawn for what posix_spawn cannot do (another account, folder or umask): fork,
// then only async-signal-safe calls in the child until it runs the program. The program's
// failure to start comes back through a pipe as its errno and is thrown here.
pid_t start_forked(const SpawnOptions& options, int out_fd) {
  // Looked up before the fork, since the search allocates memory. A name with a slash is passed on
  // unchanged, so a relative one is resolved after the chdir below, from the child's new folder.
  const std::string file = program_file(options.program);
  Argv argv = make_args(options.program, options.args);
  Argv envp = options.clear_env ? make_env_only(options.env) : make_env(options.env);
  char** const args = argv.get();
  char** const env = envp.get();
  std::vector<gid_t> groups;
  if (options.account) groups.assign(options.account->groups.begin(), options.account->groups.end());
  const std::string folder = options.working_directory ? options.working_directory->string() : std::string();

  // The write end closes by itself when the exec succeeds, so the parent reads either nothing
  // (started) or one whole int (the errno of the failed step).
  Fd report_read, report_write;
  make_pipe(report_read, report_write);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category());
  if (pid == 0) {
    // A parent without standard descriptors may hold the pipe or the log at 0 to 2: both move
    // above them first, so that setting up 0 to 2 leaves them be.
    int report = report_write.fd;
    if (report <= 2) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (report < 0) ::_exit(127);
    // Takes errno before the write can change it. _exit skips the exit handlers and buffered
    // output copied from the parent, which would otherwise run or appear twice.
    const auto fail = [report]() {
      const int error = errno;
      (void)!::write(report, &error, sizeof error);
      ::_exit(127);
    };
    if (out_fd >= 0 && out_fd <= 2) out_fd = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
    // Tells a failed move of the log descriptor from a run without a log: the first is an error,
    // the second falls back to /dev/null below.
    if (out_fd == -1 && options.output_file) fail();
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    // SIGKILL and SIGSTOP refuse a new action, hence the ignored result. The handlers go before
    // the mask is cleared, so that no handler of the parent runs in the child.
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.new_session && ::setsid() < 0) fail();
    // Opened without O_CLOEXEC on purpose: if one of 0 to 2 was free, this descriptor may land
    // there, and dup2 onto the same number would keep the flag and close it at the exec.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) fail();
    const int out = out_fd >= 0 ? out_fd : null_fd;
    if (::dup2(null_fd, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) fail();
    // Nothing of ours beyond the standard descriptors and the report pipe (closed by the exec).
    if (report > 3) (void)::close_range(3, static_cast<unsigned>(report) - 1, 0);
    (void)::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    if (options.account) {
      // The order matters: groups first, then the group id, the user id last, because giving up
      // root also gives up the right to change the other two. Setting the real, effective and
      // saved ids together leaves no way back.
      if (::setgroups(groups.size(), groups.data()) != 0) fail();
      if (::setresgid(options.account->gid, options.account->gid, options.account->gid) != 0) fail();
      if (::setresuid(options.account->uid, options.account->uid, options.account->uid) != 0) fail();
    }
    // Comes after the change of account, so the folder must be accessible to the new user, not
    // just to the parent.
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) fail();
    if (options.umask) ::umask(static_cast<mode_t>(*options.umask));
    ::execve(file.c_str(), args, env);
    fail();
  }
  // While the parent holds its own copy of the write end, the read below would never see the end
  // of the pipe after a successful exec.
  report_write.reset();
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report_read.fd, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  // A whole int means the child gave up before running the program and is exiting; it is reaped
  // here because no Process will be made for it.
  if (n == static_cast<ssize_t>(sizeof error)) {
    reap(pid);
    throw std::system_error(error, std::generic_category());
  }
  return pid;
}

}  // namespace

std::optional<UserAccount> user_account(unsigned uid) {
  // The strings of the entry point into this buffer, so they are copied into the account before it
  // goes. An entry too large for the buffer gives nullopt, like an unknown user.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  UserAccount account;
  account.uid = found->pw_uid;
  account.gid = found->pw_gid;
  account.name = found->pw_name ? found->pw_name : "";
  account.home = found->pw_dir ? found->pw_dir : "";
  account.shell = found->pw_shell ? found->pw_shell : "";
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the array is too small, the call stores the needed number in count. With 40 groups the
  // first call fails and sets 40, the array grows to 72, and the second call succeeds and sets
  // count back to 40 for the final resize.
  while (::getgrouplist(account.name.c_str(), found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count) + 32);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<std::size_t>(count));
  account.groups.assign(groups.begin(), groups.end());
  return account;
}

namespace {

// Tests whether an option is present, not its value: a umask of 0 still takes the fork path.
bool needs_fork(const SpawnOptions& options) {
  return options.account || options.working_directory || options.umask || options.clear_env;
}

}  // namespace

std::unique_ptr<Process> spawn(const SpawnOptions& options) {
  if (needs_fork(options) && !options.inherit_stdio) {
    int out_fd = -1;
    if (options.output_file) {
      // Opened by the parent with its own rights, before any change of account, so the child's
      // user needs no access to the log's path. O_APPEND adds each run's output after what is
      // already there.
      out_fd = ::open(options.output_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (out_fd < 0) throw std::system_error(errno, std::generic_category());
    }
    pid_t pid = 0;
    try {
      pid = start_forked(options, out_fd);
    } catch (...) {
      if (out_fd >= 0) ::close(out_fd);
      throw;
    }
    // The child has its own copy by now; the parent's is closed so that it does not pile up over
    // many starts.
    if (out_fd >= 0) ::close(out_fd);
    return std::make_unique<Process>(pid);
  }
  FileActions fa;
  if (options.inherit_stdio) {
    // With no actions for 0 to 2 the child keeps this process's standard streams.
    return std::make_unique<Process>(start(options.program, options.args, options.env, fa, options.new_session));
  }
  check(posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0));
  int out_fd = -1;
  if (options.output_file) {
    out_fd = ::open(options.output_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out_fd < 0) throw std::system_error(errno, std::generic_category());
    // The copies at 1 and 2 lose the close-on-exec flag and survive the exec, while the original
    // is closed in the child.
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
  // One pipe serves both standard output and standard error, so the text keeps the order in which
  // the child wrote it.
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
  // Reads until every holder of the write end has closed it, so a background process that the
  // child leaves behind with its output still open holds up the return. Any read error but EINTR
  // ends the loop with the output so far.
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
  // Waiting comes after the reading: a child blocked on a full pipe would never end.
  Process child(pid);
  result.exit_code = child.wait();
  return result;
}

CapturedRun run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const EnvOverrides& env) {
  // Everything the child needs is made here: between fork and exec it may only make system calls.
  const std::string file = program_file(program);
  Argv argv = make_args(program, args);
  Argv envp = make_env(env);
  char** argv_ptrs = argv.get();
  char** envp_ptrs = envp.get();
  rlimit files{};
  // Upper bound for the fallback loop that closes descriptors one by one: a limit of 1024 gives
  // 1024, a huge one is capped at 1048576, and an unlimited or unreadable one gives 65536.
  const int last_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                          ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                          : 65536;
  Fd out_read, out_write, err_read, err_write, exec_read, exec_write;
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);
  make_pipe(exec_read, exec_write);
  const int child_out = out_write.fd, child_err = err_write.fd, child_exec = exec_write.fd;
  const pid_t parent = ::getpid();

  // With every signal blocked across the fork no handler of ours runs in the child.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // Ends with the thread that started it; a parent already gone has left it to init.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call. If it died before, the
    // child already has another parent and would run on unattended, so it leaves here.
    if (::getppid() != parent) ::_exit(127);
    const int input = ::open("/dev/null", O_RDONLY);
    if (input < 0 || ::dup2(input, 0) < 0 || ::dup2(child_out, 1) < 0 || ::dup2(child_err, 2) < 0) ::_exit(127);
    // Every descriptor above the three standard ones goes, except the one that reports a failed
    // exec (it closes by itself when the exec succeeds).
    const unsigned keep = static_cast<unsigned>(child_exec);
    // With the report pipe at 9 this closes 3 to 8 and everything from 10 up. At 3 there is
    // nothing below it, and a range of 3 to 2 would be refused. If the call fails, the loop closes
    // them singly.
    if ((keep > 3 && ::close_range(3, keep - 1, 0) != 0) || ::close_range(keep + 1, ~0U, 0) != 0) {
      for (int fd = 3; fd < last_fd; ++fd) {
        if (fd != child_exec) ::close(fd);
      }
    }
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    // Default actions are set while all signals are still blocked; a signal that arrived meanwhile
    // then meets the default action and not a copied handler.
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(file.c_str(), argv_ptrs, envp_ptrs);
    const int error = errno;
    (void)!::write(child_exec, &error, sizeof error);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw std::system_error(fork_error, std::generic_category());
  // The group exists before any kill below needs it, whichever of the two runs first.
  (void)::setpgid(pid, pid);
  // The parent's write ends have to go before the reads below, or neither the report pipe nor the
  // two output pipes would ever reach their end.
  out_write.reset();
  err_write.reset();
  exec_write.reset();

  int exec_error = 0;
  ssize_t n = 0;
  // Blocks until the exec has succeeded, which closes the pipe and yields 0 bytes, or has failed
  // and sent its errno.
  while ((n = ::read(exec_read.fd, &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    reap(pid);
    throw std::system_error(exec_error, std::generic_category());
  }

  CapturedRun result;
  try {
    drain(out_read.fd, err_read.fd, result.out, result.err);
  } catch (...) {
    ::kill(-pid, SIGKILL);
    // The kill just before makes sure this wait ends; without the reaping the child would stay
    // behind as a zombie.
    reap(pid);
    throw;
  }
  Process child(pid);
  result.exit_code = child.wait();
  return result;
}

// A pid can be reused, but its new holder has a different start time, so pid and time together
// identify one process. A process that has ended but is not yet reaped counts as gone.
std::optional<unsigned long long> process_start_time(int pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return std::nullopt;
  // "pid (name) state ppid ...": the name may hold blanks and parentheses, so the fields are
  // counted from its last ")". The state is the third field, the start time the 22nd.
  const std::string_view stat(buf, static_cast<std::size_t>(n));
  // In "7 (a) b) S 1" the name is "a) b"; searching from the back finds the parenthesis that
  // really ends it.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::size_t pos = close + 1;
  std::string_view field;
  for (int index = 3; index <= 22; ++index) {
    while (pos < stat.size() && stat[pos] == ' ') ++pos;
    // The last field has no blank after it; find then gives npos, and min turns that into the end
    // of the text. If the text runs out early, the field ends up empty and is refused below.
    const std::size_t end = std::min(stat.find(' ', pos), stat.size());
    field = stat.substr(pos, end - pos);
    pos = end;
    if (index == 3 && (field == "Z" || field == "X")) return std::nullopt;
  }
  unsigned long long start = 0;
  if (field.empty()) return std::nullopt;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    start = start * 10 + static_cast<unsigned long long>(c - '0');
  }
  return start;
}

// pkexec takes the program to run as its first argument: "/usr/bin/tool" with "-x" becomes pkexec
// with "/usr/bin/tool", "-x".
ElevatedCommand elevated_command(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 bool superuser) {
  if (superuser) return {program, args};
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  return {"pkexec", std::move(all)};
}

// Takes the options by value because it rewrites program and arguments. The others, such as log
// file and session, stay as set and apply to pkexec when that is what gets started.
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
      // Without pkexec in between, 126 and 127 are the program's own exit codes and count as
      // completed. The captured output is dropped on both paths.
      result.exit_code = run_command(program, args).exit_code;
      result.outcome = ElevatedOutcome::completed;
      return result;
    }
    const ElevatedCommand command = elevated_command(program, args, false);
    result.exit_code = run_command(command.program, command.args).exit_code;
    // pkexec answers 126 when the prompt was dismissed and 127 when authorisation failed.
    result.outcome =
        (result.exit_code == 126 || result.exit_code == 127) ? ElevatedOutcome::declined : ElevatedOutcome::completed;
  } catch (const std::system_error&) {
    result.outcome = ElevatedOutcome::not_started;
    result.exit_code = -1;
  }
  return result;
}

// True means only that the opener was started; whether it managed to open the target is not
// reported.
bool open_with_desktop(const std::filesystem::path& target) {
  SpawnOptions options;
  options.program = "xdg-open";
  options.args = {target.string()};
  // Shared so that the detached thread's copy keeps the Process alive after this function has
  // returned.
  std::shared_ptr<Process> child;
  try {
    child = spawn(options);
  } catch (const std::system_error&) {
    return false;
  }
  // Reap the opener when it ends, without holding up the caller.
  std::thread([child] {
    // An exception that left the thread would end the whole process through std::terminate, so a
    // failed wait is swallowed.
    try {
      child->wait();
    } catch (const std::system_error&) {
    }
  }).detach();
  return true;
}

}  // namespace platform::os

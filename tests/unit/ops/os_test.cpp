/*
 * Checks the operating-system layer on Linux with real child processes, temporary folders and the
 * kernel's own records under /proc. Children often print their own state, such as session, group,
 * ids or umask, and the test compares that text with what the parent knows. Changes to
 * process-wide state are kept in scoped environment objects or forked children, or are put back at
 * the end, because the tests share one process. Tests that depend on root, or on systemd being
 * absent, skip themselves elsewhere.
 */
#include "os/files.h"
#include "os/process.h"
#include "os/resources.h"
#include "os/service.h"
#include "os/system.h"
#include "test_util.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
namespace os = platform::os;
namespace fs = std::filesystem;

TEST(KnownFolders, UseTheirVariableOrTheLinuxPlace) {
  {
    ops_test::ScopedEnv pd("ProgramData", "/srv/data");
    EXPECT_EQ(os::known_folder(os::KnownFolder::program_data), "/srv/data");
  }
  // An empty value and a byte that is not valid UTF-8 both count as unset, so the Linux default is
  // used.
  for (const char* unusable : {"", "\xff"}) {
    ops_test::ScopedEnv pd("ProgramData", unusable);
    EXPECT_EQ(os::known_folder(os::KnownFolder::program_data), "/var/lib");
  }
  // Removed so that a value in the environment of whoever runs the tests cannot decide the results
  // below.
  ops_test::ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
  ops_test::ScopedEnv home("HOME", "/home/k");
  {
    ops_test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    // Without XDG_DATA_HOME the folder is derived from HOME: /home/k gives /home/k/.local/share.
    EXPECT_EQ(os::known_folder(os::KnownFolder::local_data), "/home/k/.local/share");
  }
  {
    ops_test::ScopedEnv xdg("XDG_DATA_HOME", "/x/share");
    EXPECT_EQ(os::known_folder(os::KnownFolder::local_data), "/x/share");
  }
  ops_test::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(os::known_folder(os::KnownFolder::user_profile), "/home/k");
}

TEST(ChildProcesses, SpawnAppendsOutputAndReportsTheExit) {
  ops_test::TempDir dir;
  const auto log = dir / "out.log";
  // Text already in the log shows that the child's output is appended and the file is not
  // truncated.
  ops_test::write_file(log, "before\n");
  os::SpawnOptions options;
  options.program = "/bin/sh";
  // read fails at end of input, so no-input shows that the child got no data on stdin. Field 6 of
  // /proc/PID/stat is the session id, and $$ is the shell's own pid.
  options.args = {"-c",
                  "echo \"$GREETING\"; echo err >&2; read x || echo no-input; cut -d' ' -f6 /proc/$$/stat; exit 3"};
  options.env = {{"GREETING", "merhaba"}};
  options.output_file = log;
  auto child = os::spawn(options);
  EXPECT_EQ(child->wait(), 3);
  EXPECT_EQ(child->try_wait(), 3);  // the code is kept
  const std::string out = ops_test::read_file(log);
  // Standard output and standard error share one file here, so their lines appear in the order the
  // shell wrote them.
  EXPECT_EQ(out.rfind("before\nmerhaba\nerr\nno-input\n", 0), 0u) << out;
  // Its own session: the session id is its own pid.
  EXPECT_NE(out.find("\n" + std::to_string(child->pid()) + "\n"), std::string::npos) << out;
}

TEST(ChildProcesses, KillEndsARunningProcessAndNeverSignalsAReapedOne) {
  os::SpawnOptions options;
  options.program = "sleep";  // looked up on PATH
  options.args = {"30"};
  auto child = os::spawn(options);
  // No value means still running, which differs from an exit code of 0.
  EXPECT_EQ(child->try_wait(), std::nullopt);
  child->kill();
  std::optional<int> code;
  // The kill takes effect asynchronously, so the exit is polled for, up to 100 times 10 ms, about
  // one second.
  for (int i = 0; i < 100 && !code; ++i) {
    code = child->try_wait();
    if (!code) std::this_thread::sleep_for(10ms);
  }
  // A death by signal is reported the way shells do it, as 128 plus the signal number; SIGKILL is
  // 9, which gives 137.
  EXPECT_EQ(code, 128 + 9);
  // Once the exit has been collected the kernel may give the pid to another process, so kill
  // throws instead of sending a signal.
  EXPECT_THROW(child->kill(), std::system_error);
}

TEST(ChildProcesses, AProgramThatCannotStartGivesTheSystemsText) {
  os::SpawnOptions options;
  options.program = "/nonexistent/kovra-server";
  try {
    os::spawn(options);
    FAIL() << "started";
  } catch (const std::system_error& e) {
    // The comparison covers the whole text, so the message must be the system's wording with no
    // program name or other prefix.
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
  EXPECT_THROW(os::run_command("/nonexistent/tool", {}), std::system_error);
}

TEST(ChildProcesses, AChildStartedAsAnotherAccountHasItsIdsFolderUmaskAndOnlyItsEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const auto nobody = os::user_account(65534);
  if (!nobody) GTEST_SKIP() << "no user 65534 here";
  EXPECT_EQ(os::user_account(0)->name, "root");
  ops_test::TempDir dir;
  const auto log = dir / "out.log";
  // Set in the parent only; the child prints it between two bars, and an empty place there proves
  // that clear_env kept it out.
  ops_test::ScopedEnv root_only("KOVRA_ROOTS_OWN", "1");
  os::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "id -u; id -g; pwd; umask; echo \"$HOME|$KOVRA_ROOTS_OWN|$GIVEN\"; read x || echo no-input; "
                        "cut -d' ' -f6 /proc/$$/stat"};
  options.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", nobody->home}, {"GIVEN", "yes"}};
  options.clear_env = true;
  options.account = nobody;
  options.working_directory = "/";
  options.umask = 0077;
  options.output_file = log;
  auto child = os::spawn(options);
  EXPECT_EQ(child->wait(), 0);
  // One line for each command of the script: uid, gid, folder, umask, the three variables, the
  // failed read, and the session id, which equals the child's pid. The double bar is the parent's
  // variable missing.
  const std::string expected = std::to_string(nobody->uid) + "\n" + std::to_string(nobody->gid) + "\n/\n0077\n" +
                               nobody->home + "||yes\nno-input\n" + std::to_string(child->pid()) + "\n";
  EXPECT_EQ(ops_test::read_file(log), expected);

  // A program the account cannot run fails to start with the system's text, as posix_spawn does.
  const fs::path closed = dir / "closed";
  // Root owns this folder and its mode becomes 0700, so the other account cannot reach the program
  // inside, although /bin/true itself is executable.
  fs::create_directories(closed);
  fs::permissions(closed, fs::perms::owner_all, fs::perm_options::replace);
  fs::copy_file("/bin/true", closed / "true");
  options.program = closed / "true";
  try {
    os::spawn(options);
    FAIL() << "started";
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.what(), "Permission denied");
  }
}

TEST(ChildProcesses, RunCommandCapturesOutputWithoutInput) {
  // cat ends at once only because stdin is at end of input; with an inherited terminal the call
  // would hang. Both streams land in one output string, in order.
  const auto r = os::run_command("/bin/sh", {"-c", "echo out; echo err >&2; cat; echo \"[$X]\"; exit 7"}, {{"X", "y"}});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.output, "out\nerr\n[y]\n");
}

TEST(ChildProcesses, RunCapturedKeepsTheStreamsApartInAGroupOfItsOwn) {
  // The shell prints its pid and its process group (the fifth field of its stat line).
  const auto r = os::run_captured(
      "sh", {"-c", "echo out; echo err >&2; cat; echo \"[$X]\"; echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\"; exit 7"},
      {{"X", "y"}});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.err, "err\n");
  // Starting at size minus 2 skips the final newline and finds the one before the last line. For
  // "out\n[y]\n12 12\n", 14 characters long, the search starts at 12 and finds 7, so the first 8
  // characters are the earlier output and the rest is "12 12\n".
  const auto group_line = r.out.rfind('\n', r.out.size() - 2);
  ASSERT_NE(group_line, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(0, group_line + 1), "out\n[y]\n");
  const std::string ids = r.out.substr(group_line + 1);
  const std::string pid = ids.substr(0, ids.find(' '));
  // A process whose group id equals its own pid leads that group, so the tool does not share the
  // caller's group.
  EXPECT_EQ(ids, pid + " " + pid + "\n");
  EXPECT_NE(pid, std::to_string(::getpid()));

  try {
    os::run_captured("/nonexistent/tool", {});
    FAIL() << "started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  // A bare program name is looked up on PATH, so with no usable folder there even sh cannot start.
  ops_test::ScopedEnv no_path("PATH", "/nonexistent");
  EXPECT_THROW(os::run_captured("sh", {}), std::system_error);
}

// A caller killed outright takes its tool with it: nothing goes on alone.
TEST(ChildProcesses, ACapturedRunEndsWithItsCaller) {
  ops_test::TempDir dir;
  const fs::path pid_file = dir / "pid";
  const pid_t caller = ::fork();
  if (caller == 0) {
    // This is the forked copy of the test program: exceptions are swallowed and _exit follows, so
    // it cannot go on to run the remaining tests.
    try {
      // The pid is written under another name and then renamed, so the reader sees either no file
      // or a complete number. exec keeps the pid, so the recorded number belongs to the sleep that
      // must die.
      os::run_captured("sh", {"-c", "echo $$ > '" + pid_file.string() + ".new'; mv '" + pid_file.string() + ".new' '" +
                                        pid_file.string() + "'; exec sleep 600"});
    } catch (...) {
    }
    ::_exit(0);
  }
  ASSERT_GT(caller, 0);
  std::string tool;
  // Waits up to 3000 times 10 ms, 30 s, for the file; empty text means it is not there yet.
  for (int i = 0; i < 3000 && tool.empty(); ++i) {
    tool = ops_test::read_file(pid_file);
    if (tool.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(tool.empty());
  const int tool_pid = std::stoi(tool);
  // Confirms that the tool is alive before the caller is killed; otherwise its absence afterwards
  // would prove nothing.
  ASSERT_TRUE(os::process_start_time(tool_pid).has_value());
  ::kill(caller, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(caller, &status, 0), caller);
  // The tool is a grandchild, so waitpid cannot report its end; its start time disappearing is the
  // sign that it is gone.
  for (int i = 0; i < 3000 && os::process_start_time(tool_pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(os::process_start_time(tool_pid).has_value()) << "the tool outlived its caller";
}

TEST(ChildProcesses, StartTimesTellAProcessFromALaterOneWithItsNumber) {
  const auto own = os::process_start_time(::getpid());
  ASSERT_TRUE(own.has_value());
  // Asking twice gives the same value, so a pid stored with its start time can later be told from
  // a new process that got the same number.
  EXPECT_EQ(os::process_start_time(::getpid()), own);
  os::SpawnOptions options;
  options.program = "true";
  auto child = os::spawn(options);
  child->wait();
  // wait has collected the child, so no entry is left for that pid and there is no start time to
  // report.
  EXPECT_EQ(os::process_start_time(child->pid()), std::nullopt);
  EXPECT_EQ(os::process_start_time(0), std::nullopt);
  EXPECT_EQ(os::process_start_time(-1), std::nullopt);
}

TEST(Elevation, RunsDirectlyForTheSuperuser) {
  if (!os::is_superuser()) GTEST_SKIP() << "needs root; pkexec would prompt";
  const auto r = os::run_elevated("/bin/sh", {"-c", "exit 4"});
  EXPECT_EQ(r.outcome, os::ElevatedOutcome::completed);
  EXPECT_EQ(r.exit_code, 4);
  // A script that cannot be started has its own outcome, so it is not mistaken for one that ran
  // and returned an error code.
  EXPECT_EQ(os::run_elevated("/nonexistent/script", {}).outcome, os::ElevatedOutcome::not_started);
}

TEST(Services, WithoutSystemdNoUnitExists) {
  if (os::systemd_running()) GTEST_SKIP() << "systemd runs here";
  EXPECT_FALSE(os::systemd_unit_exists("KovraServer.service"));
  EXPECT_FALSE(os::systemd_unit_exists("ssh.service"));
}

TEST(PrivateFiles, FoldersMadeHereArePrivateAndExistingOnesAreLeftAlone) {
  ops_test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  os::create_private_directories(dir / "a/b/c");
  // The folder that already existed keeps 0755, while the missing levels below it, a as well as c,
  // are created with 0700.
  EXPECT_EQ(ops_test::mode_of(dir.path()), 0755u);
  EXPECT_EQ(ops_test::mode_of(dir / "a"), 0700u);
  EXPECT_EQ(ops_test::mode_of(dir / "a/b/c"), 0700u);
  os::create_private_directories(dir / "a");  // exists: fine

  ops_test::write_file(dir / "plain", "x");
  // A plain file in the way is an error, whether it is the last part of the path or a parent of
  // it.
  EXPECT_THROW(os::create_private_directories(dir / "plain"), std::filesystem::filesystem_error);
  EXPECT_THROW(os::create_private_directories(dir / "plain/sub"), std::filesystem::filesystem_error);

  os::append_private_file(dir / "log", "a");
  os::append_private_file(dir / "log", "b");
  EXPECT_EQ(ops_test::read_file(dir / "log"), "ab");
  EXPECT_EQ(ops_test::mode_of(dir / "log"), 0600u);
}

// The backup archive's way to its target: the target changes only at the commit, in one step.
TEST(PrivateFiles, APendingFileTakesItsPlaceOnlyWhenCommitted) {
  ops_test::TempDir dir;
  const fs::path target = dir / "a.kovrabackup";
  ops_test::write_file(target, "earlier");
  // Sorted because directory_iterator lists entries in no fixed order.
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // ASSERT_EQ returns from the lambda alone, so a failed write is recorded but the test body
  // continues.
  const auto write_text = [](int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  {
    os::PendingFile dropped(target);
    write_text(dropped.fd(), "half of an archive");
    EXPECT_EQ(ops_test::read_file(target), "earlier");
    // Even while the pending file is open and written, the folder lists no second name, so a
    // reader of the folder does not meet a half-written archive.
    EXPECT_EQ(entries(), std::vector<std::string>{"a.kovrabackup"});
  }
  EXPECT_EQ(ops_test::read_file(target), "earlier");
  EXPECT_EQ(entries(), std::vector<std::string>{"a.kovrabackup"});
  {
    // Only commit moves the new content to the target. The block above left out that call, and the
    // earlier content survived.
    os::PendingFile whole(target);
    write_text(whole.fd(), "the whole archive");
    whole.commit();
  }
  EXPECT_EQ(ops_test::read_file(target), "the whole archive");
  EXPECT_EQ(ops_test::mode_of(target), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"a.kovrabackup"});

  os::replace_private_file(dir / "record.json", "{}");
  // The second call replaces the first content: the file holds {"a":1}, with nothing left of {}.
  os::replace_private_file(dir / "record.json", "{\"a\":1}");
  EXPECT_EQ(ops_test::read_file(dir / "record.json"), "{\"a\":1}");
  EXPECT_EQ(ops_test::mode_of(dir / "record.json"), 0600u);

  EXPECT_THROW(os::PendingFile(""), fs::filesystem_error);
  EXPECT_THROW(os::PendingFile(dir / "missing" / "x"), fs::filesystem_error);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces. The list also shows that the failed attempts left nothing behind.
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.kovrabackup", "record.json"}));
}

// Written by root in a folder of another user (the service's data folder), files and folders
// take that user as owner; in root's own folders they stay root's.
TEST(PrivateFiles, WrittenByRootTheyTakeTheOwnerOfTheirFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ops_test::TempDir dir;
  const fs::path theirs = dir / "theirs";
  const fs::path ours = dir / "ours";
  fs::create_directories(theirs);
  fs::create_directories(ours);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  struct Case {
    fs::path folder;
    uid_t owner;
  };
  // One number serves as both user and group id in the checks: 65534 for the other account's
  // folder, 0 for root's.
  for (const Case& c : {Case{theirs, 65534}, Case{ours, 0}}) {
    os::write_private_file(c.folder / "server.json", "{}");
    os::append_private_file(c.folder / "server.log", "a");
    os::create_private_directories(c.folder / "uploads/x");
    // An existing root-owned file that is written again.
    ops_test::write_file(c.folder / "old.ini", "x");
    os::write_private_file(c.folder / "old.ini", "y");
    for (const char* name : {"server.json", "server.log", "uploads", "uploads/x", "old.ini"}) {
      struct stat st {};
      ASSERT_EQ(::stat((c.folder / name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_uid, c.owner) << c.folder << " " << name;
      EXPECT_EQ(st.st_gid, c.owner) << c.folder << " " << name;
    }
  }
}

TEST(Processors, TheCgroupQuotaIsTheTightestAlongThePath) {
  // The pid in the name keeps test processes that run at the same time out of each other's tree.
  const auto root = std::filesystem::temp_directory_path() / ("cgroup_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "a/b/c");
  const auto write = [&](const char* dir, const char* text) { std::ofstream(root / dir / "cpu.max") << text; };
  write(".", "max 100000\n");
  write("a", "250000 100000\n");
  write("a/b", "max 100000\n");
  write("a/b/c", "garbage\n");
  struct Case {
    const char* cgroup;
    std::optional<double> limit;
  };
  // A quota is the first number divided by the second: 250000 / 100000 is 2.5 processors. For
  // /a/b/c the unreadable text in c and the max in b set no limit, so the value from a applies. A
  // path with no folder of its own, such as /other, gives no limit here.
  const Case cases[] = {
      {"12:cpu,cpuacct:/x\n0::/a/b/c\n", 2.5},  // the v1 lines are not read
      {"0::/a/b", 2.5},
      {"0::/", std::nullopt},
      {"0::/other", std::nullopt},
      {"5:cpu:/a\n", std::nullopt},  // no cgroup v2 entry
  };
  for (const auto& c : cases) EXPECT_EQ(os::cgroup_cpu_limit(root, c.cgroup), c.limit) << c.cgroup;
  // Now b allows 50000 / 100000, or 0.5, which is below the 2.5 of its parent, so the smaller
  // value wins.
  write("a/b", "50000 100000\n");
  EXPECT_EQ(os::cgroup_cpu_limit(root, "0::/a/b/c"), 0.5);
  std::filesystem::remove_all(root);
}

TEST(Processors, TheCountFollowsTheAffinityMask) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  // In a child, so that the count read once is the child's.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // 99 marks a failure to set the mask, so it cannot be taken for the expected count of 1. On
    // success the count itself travels back as the exit status.
    if (sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(99);
    ::_exit(static_cast<int>(os::usable_processors()));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_GE(os::usable_processors(), 1u);
  // Only the bounds are checked in the parent: at least one processor, and no more than its
  // affinity mask allows.
  EXPECT_LE(os::usable_processors(), static_cast<std::size_t>(CPU_COUNT(&mine)));
}

TEST(Descriptors, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The soft limit is lowered to 64 below, so the hard limit must be higher for there to be
  // anything to raise.
  if (old.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to test";
  rlimit low = old;
  // Only the soft limit changes. A process without privileges could not raise a lowered hard limit
  // again, and the saved values are restored at the end.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(os::raise_descriptor_limit(), old.rlim_max);
  // The limit is read back from the kernel, so the test does not rely on the returned number
  // alone.
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, old.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace

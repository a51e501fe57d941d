/*
 * Runs PostgreSQL's client programs as child processes and prepares what they need. find_pg_tool
 * walks the candidates of pg_tool_candidates and keeps the first one that run_external_command can
 * start with --version. split_connection_password takes the password out of a connection URL, and
 * tool_environment turns it into a PGPASSWORD entry fit for the env argument of
 * run_external_command. That function returns only after the child has ended, and reports a failed
 * command as an exception whose arguments and error text have passed through mask_secrets.
 */
#include "pgtools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "lib.h"
#include "log.h"
#include "os/system.h"

extern char** environ;

namespace fs = std::filesystem;

namespace kovra::ops {

namespace {

// Closes a descriptor once.
struct Fd {
  // -1 means that nothing is held, so reset may be called early and again by the destructor.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // A copy would close the same number twice, the second time perhaps a descriptor opened since by
  // other code.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Both ends are close-on-exec, so the child keeps just the duplicates made as its descriptors 1
// and 2. A write end inherited by some other child would hold the pipe open, and drain would wait
// for an end that does not come.
void make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  read_end.fd = p[0];
  write_end.fd = p[1];
}

// environ with `env` set or replaced, as owned strings.
std::vector<std::string> merged_environment(const CommandEnv& env) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    // Entries to be replaced are left out here and appended below, so that the child does not see
    // two values for one name.
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The inner throw gives throw_with_nested a current exception to wrap: the outer text names the
// program, the nested one carries the system's reason.
[[noreturn]] void throw_not_started(const fs::path& program, int error) {
  try {
    throw std::system_error(error, std::generic_category());
  } catch (...) {
    std::throw_with_nested(std::runtime_error(utf8_lossy(program.string()) + " çalıştırılamadı"));
  }
}

// Reads both pipes until both reach their end.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Both pipes are watched together. Reading one to its end first could hang, because a child
  // blocked on the other, full pipe would not get to close the first.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[16384];
  while (open > 0) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a pipe whose writer is gone may report POLLHUP
      // alone, and read then tells the end by returning 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // poll skips negative descriptors, so the finished pipe drops out while the other goes on.
        // The descriptor itself is still closed by its Fd in the caller.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

int decode_from_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" without two hexadecimal digits after it is kept as it stands: "a%40b" becomes "a@b", while
// "50%" and "%zz" stay unchanged. A "+" is not turned into a blank.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = decode_from_hex(text[i + 1]);
      const int lo = decode_from_hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

// =============================================================================================
// Outside commands

CommandOutput run_external_command(const fs::path& program, const std::vector<std::string>& args,
                                   const CommandEnv& env) {
  Fd out_read, out_write, err_read, err_write;
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads its standard input meets the end at once instead of waiting for the
  // server's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The programs start with default signal handling (the server ignores SIGPIPE) and no mask.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Without these flags posix_spawnp would disregard both signal sets.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // program_text, args and env_strings own the characters that argv and envp point to, so they
  // must stay alive and unchanged until posix_spawnp has returned.
  const std::string program_text = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = merged_environment(env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // A name without a slash is looked up in PATH, which is what makes the bare last candidate of
  // pg_tool_candidates work. The error comes back as the return value, not in errno.
  const int rc = ::posix_spawnp(&pid, program_text.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw_not_started(program, rc);
  // The parent's write ends must be closed before drain, since a pipe reaches its end only when
  // its last writer is gone.
  out_write.reset();
  err_write.reset();

  std::string out, err;
  // A reading error is held back until waitpid has collected the child, which would otherwise
  // remain as a zombie.
  std::exception_ptr read_error;
  try {
    drain(out_read.fd, err_read.fd, out, err);
  } catch (...) {
    read_error = std::current_exception();
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  if (read_error) std::rethrow_exception(read_error);

  CommandOutput output{utf8_lossy(out), utf8_lossy(err)};
  // A child ended by a signal gets 128 plus the signal's number, as in shells: SIGKILL, 9, gives
  // 137. It therefore counts as failed too.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (code != 0) {
    std::string message = "Command failed: " + utf8_lossy(program_text) + " ";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) message += ' ';
      message += mask_secrets(utf8_lossy(args[i]));
    }
    const std::string trimmed = trim_unicode(output.stderr_text);
    if (!trimmed.empty()) message += "\n" + mask_secrets(trimmed);
    throw std::runtime_error(message);
  }
  return output;
}

// =============================================================================================
// Versions

std::vector<VersionPart> parse_pg_version(std::string_view text) {
  // Cuts the text into alternating runs of digits and other characters: "16beta2" gives "16",
  // "beta" and "2". An empty text gives no parts.
  std::vector<VersionPart> parts;
  for (std::size_t i = 0; i < text.size();) {
    const bool digits = text[i] >= '0' && text[i] <= '9';
    std::size_t j = i;
    while (j < text.size() && (text[j] >= '0' && text[j] <= '9') == digits) ++j;
    parts.push_back({std::string(text.substr(i, j - i)), digits});
    i = j;
  }
  return parts;
}

// Compares run by run, and when all shared runs are equal the text with more runs is the greater:
// "16.1" comes after "16".
std::strong_ordering compare_pg_installs(std::string_view a, std::string_view b) {
  const auto pa = parse_pg_version(a);
  const auto pb = parse_pg_version(b);
  const std::size_t n = std::min(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::strong_ordering order = std::strong_ordering::equal;
    if (pa[i].digits && pb[i].digits) {
      std::string_view x = pa[i].text, y = pb[i].text;
      while (!x.empty() && x.front() == '0') x.remove_prefix(1);
      while (!y.empty() && y.front() == '0') y.remove_prefix(1);
      // Without leading zeros the longer number is the larger, and numbers of equal length order
      // as text. So "9" comes before "16", and no length of digits can overflow.
      order = x.size() <=> y.size();
      if (order == 0) order = x.compare(y) <=> 0;
    } else {
      const std::string x = unicode_lower(pa[i].text), y = unicode_lower(pb[i].text);
      order = x.compare(y) <=> 0;
    }
    if (order != 0) return order;
  }
  return pa.size() <=> pb.size();
}

// =============================================================================================
// Finding a tool

std::optional<fs::path> pg_installations_root() {
  // A variable that is set but empty switches the search through installations off; an unset one
  // means the usual folder.
  if (auto value = platform::os::env("KOVRA_PG_INSTALLS")) {
    if (value->empty()) return std::nullopt;
    return fs::path(*value);
  }
  return fs::path("/usr/lib/postgresql");
}

// The order is the preference: the folder named by KOVRA_PG_BIN, then the installations, then the
// bare name for PATH. Nothing is checked for existence here; find_pg_tool does that by starting
// each one.
std::vector<fs::path> pg_tool_candidates(const std::string& tool) {
  std::vector<fs::path> candidates;
  if (auto bin = platform::os::env("KOVRA_PG_BIN"); bin && !bin->empty()) candidates.push_back(fs::path(*bin) / tool);

  if (auto root = pg_installations_root()) {
    std::vector<std::string> versions;
    std::error_code ec;
    fs::directory_iterator it(*root, ec);
    if (!ec) {
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code kind_ec;
        // symlink_status does not follow links, so a link to a folder is passed over, as is an
        // entry whose kind cannot be read.
        const fs::file_status status = it->symlink_status(kind_ec);
        if (kind_ec || !fs::is_directory(status)) continue;
        versions.push_back(it->path().filename().string());
      }
    }
    // Highest version first, for example "16", "14", "9.6".
    std::stable_sort(versions.begin(), versions.end(),
                     [](const std::string& a, const std::string& b) { return compare_pg_installs(a, b) > 0; });
    for (const auto& v : versions) candidates.push_back(*root / v / "bin" / tool);
  }

  candidates.emplace_back(tool);
  return candidates;
}

// A candidate that does not start and one that exits with an error are treated alike: the next is
// tried. The answer is not remembered, so each call starts processes again.
fs::path find_pg_tool(const std::string& tool) {
  for (const auto& candidate : pg_tool_candidates(tool)) {
    try {
      run_external_command(candidate, {"--version"});
      return candidate;
    } catch (const std::exception&) {
      // not this one
    }
  }
  throw std::runtime_error(tool +
                           " bulunamadı. PostgreSQL istemci araçlarını kur veya KOVRA_PG_BIN ile bin klasörünü belirt.");
}

// =============================================================================================
// Passwords for the tools

ToolConnection split_connection_password(std::string_view url) {
  // After the scheme, "app:one@db/main?password=two&sslmode=require" becomes
  // "app@db/main?sslmode=require" with the password "two": the query is read later and replaces
  // the one before the host. A text without "://" comes back unchanged and without a password.
  ToolConnection out{std::string(url), std::nullopt};
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return out;
  const std::size_t authority_start = scheme_end + 3;
  std::size_t authority_end = authority_start;
  while (authority_end < url.size() && url[authority_end] != '/' && url[authority_end] != '?' &&
         url[authority_end] != '#') {
    ++authority_end;
  }
  std::string result(url.substr(0, authority_start));
  const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  // The last "@" ends the user part and the first ":" in it starts the password, so "u:a@b@host"
  // yields "a@b".
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    if (colon != std::string_view::npos) {
      out.password = percent_decode(userinfo.substr(colon + 1));
      result.append(userinfo.substr(0, colon));
      result.append(authority.substr(at));
    } else {
      result.append(authority);
    }
  } else {
    result.append(authority);
  }

  std::string_view rest = url.substr(authority_end);
  std::string_view fragment;
  // The fragment is cut off first, so that a "?" inside it does not count as the start of a query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  const auto question = rest.find('?');
  result.append(rest.substr(0, question));
  if (question != std::string_view::npos) {
    std::string_view query = rest.substr(question + 1);
    std::string kept;
    while (true) {
      const auto amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      const std::string_view key = pair.substr(0, pair.find('='));
      // The key is decoded before the comparison, so an escaped spelling of it is removed as well.
      // With several password pairs the last one wins; the other pairs are kept in their original
      // encoding.
      if (percent_decode(key) == "password") {
        const auto eq = pair.find('=');
        out.password = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
      } else if (!pair.empty()) {
        if (!kept.empty()) kept += '&';
        kept.append(pair);
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
    if (!kept.empty()) result += "?" + kept;
  }
  result.append(fragment);
  out.url = std::move(result);
  return out;
}

// The environment is used because a process's arguments show up in process listings. A password
// that is present but empty still yields an entry.
CommandEnv tool_environment(const ToolConnection& connection) {
  if (!connection.password) return {};
  return {{"PGPASSWORD", *connection.password}};
}

// =============================================================================================
// Temporary folders

fs::path create_temp_dir(std::string_view prefix) {
  // mkdir fails on a path that already exists, so a returned folder is newly made and open to its
  // owner alone. Each of the 16 attempts draws a new name with eight random hexadecimal digits.
  for (int attempt = 0; attempt < 16; ++attempt) {
    try {
      const std::string digits = random_hex(4);
      const fs::path dir = fs::temp_directory_path() / (std::string(prefix) + digits);
      if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    } catch (const std::exception&) {
      // the next attempt
    }
  }
  throw std::runtime_error("geçici klasör oluşturulamadı");
}

TempDirGuard::~TempDirGuard() {
  if (dir_.empty()) return;
  // The error code form keeps remove_all from throwing for file errors, which in a destructor
  // would end the program.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace kovra::ops

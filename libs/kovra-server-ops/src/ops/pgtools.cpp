// The PostgreSQL client tools: finding a working pg_dump and pg_restore, running them with their
// output captured and the password in their environment, and the private temporary folders.
#include "ops/pgtools.h"

#include "ops/log.h"
#include "ops/read_file.h"
#include "ops/text.h"
#include "os/files.h"
#include "os/process.h"
#include "os/system.h"
#include "text/strings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace kovra::ops {

namespace {

// throw_with_nested attaches the exception being handled, so the system error is thrown and caught
// first. The outer message names the program, the nested one carries the system's reason.
[[noreturn]] void throw_not_started(const fs::path& program, int error) {
  try {
    throw std::system_error(error, std::generic_category());
  } catch (...) {
    std::throw_with_nested(std::runtime_error(utf8_lossy(program.string()) + " çalıştırılamadı"));
  }
}

}  // namespace

// =============================================================================================
// Outside commands

CommandOutput run_external_command(const fs::path& program, const std::vector<std::string>& args,
                                   const CommandEnv& env) {
  // A program that cannot be started and one that ends with a code other than 0 both become
  // exceptions, so the returned output always belongs to a successful run.
  platform::os::CapturedRun run;
  try {
    run = platform::os::run_captured(program, args, env);
  } catch (const std::system_error& e) {
    throw_not_started(program, e.code().value());
  }
  const std::string program_text = program.string();
  CommandOutput output{utf8_lossy(run.out), utf8_lossy(run.err)};
  const int code = run.exit_code;
  if (code != 0) {
    std::string message = "Command failed: " + utf8_lossy(program_text) + " ";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) message += ' ';
      // Arguments and error output may contain a connection URL, and this message reaches logs and
      // operators, so both are masked.
      message += mask_secrets(utf8_lossy(args[i]));
    }
    const std::string trimmed = std::string(trim_unicode_ws(output.stderr_text));
    if (!trimmed.empty()) message += "\n" + mask_secrets(trimmed);
    throw std::runtime_error(message);
  }
  return output;
}

// =============================================================================================
// Versions

std::vector<VersionPart> parse_pg_version(std::string_view text) {
  // Cuts the text into runs of digits and runs of other characters, losing nothing: "9.6" gives
  // "9", ".", "6" and "17beta1" gives "17", "beta", "1". An empty text gives no parts.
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

std::strong_ordering compare_pg_installs(std::string_view a, std::string_view b) {
  const auto pa = parse_pg_version(a);
  const auto pb = parse_pg_version(b);
  const std::size_t n = std::min(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::strong_ordering order = std::strong_ordering::equal;
    if (pa[i].digits && pb[i].digits) {
      // Numbers are compared as text, so their length cannot overflow an integer. Without leading
      // zeros the longer one is larger, and only equal lengths need a comparison digit by digit:
      // "10" beats "9", and "09" equals "9".
      std::string_view x = pa[i].text, y = pb[i].text;
      while (!x.empty() && x.front() == '0') x.remove_prefix(1);
      while (!y.empty() && y.front() == '0') y.remove_prefix(1);
      order = x.size() <=> y.size();
      if (order == 0) order = x.compare(y) <=> 0;
    } else {
      const std::string x = unicode_lower(pa[i].text), y = unicode_lower(pb[i].text);
      order = x.compare(y) <=> 0;
    }
    if (order != 0) return order;
  }
  // With all shared parts equal the longer name is the newer one: "16.2" has three parts and comes
  // after "16" with one.
  return pa.size() <=> pb.size();
}

// =============================================================================================
// Finding a tool

std::optional<fs::path> pg_installations_root() {
  if (auto value = platform::os::env("KOVRA_PG_INSTALLS")) {
    // Set but empty switches the search through installed versions off; only an unset variable
    // means the usual folder.
    if (value->empty()) return std::nullopt;
    return fs::path(*value);
  }
  return fs::path("/usr/lib/postgresql");
}

// The order is the order of preference: the folder named by KOVRA_PG_BIN, then the installed
// versions from newest to oldest, then the bare name. Nothing is checked for existence here;
// find_pg_tool tries each one.
std::vector<fs::path> pg_tool_candidates(const std::string& tool) {
  std::vector<fs::path> candidates;
  if (auto bin = platform::os::env("KOVRA_PG_BIN"); bin && !bin->empty()) candidates.push_back(fs::path(*bin) / tool);

  if (auto root = pg_installations_root()) {
    std::vector<std::string> versions;
    std::error_code ec;
    fs::directory_iterator it(*root, ec);
    if (!ec) {
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error on the way ends the listing but keeps the versions found so far; a root that
        // cannot be opened adds none.
        if (ec) break;
        std::error_code kind_ec;
        // Does not follow links, so a symbolic link to a version folder is passed over.
        const fs::file_status status = it->symlink_status(kind_ec);
        if (kind_ec || !fs::is_directory(status)) continue;
        versions.push_back(it->path().filename().string());
      }
    }
    // Newest first, because pg_dump refuses a server of a newer major version than its own.
    std::stable_sort(versions.begin(), versions.end(),
                     [](const std::string& a, const std::string& b) { return compare_pg_installs(a, b) > 0; });
    for (const auto& v : versions) candidates.push_back(*root / v / "bin" / tool);
  }

  candidates.emplace_back(tool);
  return candidates;
}

fs::path find_pg_tool(const std::string& tool) {
  for (const auto& candidate : pg_tool_candidates(tool)) {
    try {
      // Running the tool proves more than finding the file: a broken installation fails here and
      // the next candidate gets its turn. The search is repeated on every call.
      run_external_command(candidate, {"--version"});
      return candidate;
    } catch (const std::exception&) {
      // not this one
    }
  }
  throw std::runtime_error(
      tool + " bulunamadı. PostgreSQL istemci araçlarını kur veya KOVRA_PG_BIN ile bin klasörünü belirt.");
}

// =============================================================================================
// Passwords for the tools

ToolConnection split_connection_password(std::string_view url) {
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
  // The last @ ends the user part and the first colon in it starts the password, so u:a@b@db still
  // gives the password a@b and the host db.
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    if (colon != std::string_view::npos) {
      out.password = platform::text::percent_decode(userinfo.substr(colon + 1));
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
  // The fragment is cut off first, so a question mark inside it is not taken for the start of the
  // query.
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
      // The key is decoded before the comparison, so pass%77ord is found as well. A password in
      // the query replaces the one from the user part, and of several the last one wins.
      if (platform::text::percent_decode(key) == "password") {
        const auto eq = pair.find('=');
        out.password =
            eq == std::string_view::npos ? std::string() : platform::text::percent_decode(pair.substr(eq + 1));
      } else if (!pair.empty()) {
        if (!kept.empty()) kept += '&';
        kept.append(pair);
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
    // The question mark goes too when the password was the only parameter.
    if (!kept.empty()) result += "?" + kept;
  }
  result.append(fragment);
  out.url = std::move(result);
  return out;
}

CommandEnv tool_environment(const ToolConnection& connection) {
  // No password and an empty one differ: without one PGPASSWORD is not set here, so libpq can
  // still use its other sources, such as a password file.
  if (!connection.password) return {};
  return {{"PGPASSWORD", *connection.password}};
}

// =============================================================================================
// Temporary folders

namespace {

constexpr std::string_view TEMP_DIR_PREFIXES[] = {"kovra-backup-", "kovra-restore-"};

// Holds the process id and its start time, because the system reuses ids: only both together name
// one process. A start time that cannot be read is written as 0.
std::string owner_record() {
  const int pid = static_cast<int>(::getpid());
  return std::to_string(pid) + " " + std::to_string(platform::os::process_start_time(pid).value_or(0)) + "\n";
}

// A name create_temp_dir makes with one of the two prefixes.
bool temp_dir_name(std::string_view name) {
  for (const std::string_view prefix : TEMP_DIR_PREFIXES) {
    // The 8 is the length of random_hex(4), two digits for each byte, as create_temp_dir appends
    // it: kovra-backup-0a1b2c3d fits. Both places must change together.
    if (name.size() == prefix.size() + 8 && name.substr(0, prefix.size()) == prefix &&
        name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// True when the owner record names a process that has ended; false while it runs or when the
// record cannot be read.
bool owner_gone(const fs::path& dir) {
  std::string record;
  try {
    record = read_whole_file(dir / TEMP_DIR_OWNER_FILE);
  } catch (const std::exception&) {
    return false;
  }
  const auto blank = record.find(' ');
  if (blank == std::string::npos) return false;
  // The upper limit also keeps the later cast to int within range.
  const auto pid = parse_unsigned(record.substr(0, blank), 4194304);
  const auto start = parse_unsigned(trim_unicode_ws(record.substr(blank + 1)), UINT64_MAX);
  if (!pid || !start || *start == 0) return false;  // 0: its maker could not tell its own start
  // Compares an optional with a number: no such process gives an empty optional, which is unequal,
  // and a reused id gives another start time. Both mean that the maker is gone.
  return platform::os::process_start_time(static_cast<int>(*pid)) != *start;
}

}  // namespace

fs::path create_temp_dir(std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    try {
      const std::string digits = random_hex(4);
      const fs::path dir = fs::temp_directory_path() / (std::string(prefix) + digits);
      // mkdir fails on a name that already exists, so a success means a new folder, open to its
      // owner alone from the start. A failure leads to another random name, up to 16 in all.
      if (::mkdir(dir.c_str(), 0700) != 0) continue;
      try {
        platform::os::write_private_file(dir / TEMP_DIR_OWNER_FILE, owner_record());
      } catch (const std::exception&) {
        // without the record the folder is never taken for a stale one
      }
      return dir;
    } catch (const std::exception&) {
      // the next attempt
    }
  }
  throw std::runtime_error("geçici klasör oluşturulamadı");
}

void remove_stale_temp_dirs() {
  // Without the process table every maker would look gone: nothing is judged then.
  if (!platform::os::process_start_time(static_cast<int>(::getpid()))) return;
  std::error_code ec;
  const fs::path root = fs::temp_directory_path(ec);
  if (ec) return;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path dir = it->path();
    if (!temp_dir_name(dir.filename().string())) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a link with a fitting name is skipped. Only real folders
    // of the effective user go on to the owner check.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (!owner_gone(dir)) continue;
    std::error_code remove_ec;
    // An error is dropped and the loop goes on, so one folder that cannot be removed does not keep
    // the others.
    fs::remove_all(dir, remove_ec);
  }
}

TempDirGuard::~TempDirGuard() {
  // An empty path means that there is nothing to remove. The error_code form below is used because
  // an exception leaving a destructor would end the program.
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace kovra::ops

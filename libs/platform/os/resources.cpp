// The processors the process may use (affinity and cgroup quota) and the raise of its descriptor
// limit.
#include "os/resources.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace platform::os {

namespace {

// Reads machine limits from kernel files and calls. The processor count starts from the affinity
// mask and is lowered to the smallest cpu.max quota found while walking from the cgroup root down
// to the process's own group. That count and the listen backlog are kept in function-local
// statics, so a limit changed later goes unseen until restart, whereas the descriptor limit is
// read and raised anew on each call.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The quota of one cpu.max text ("max 100000" has none).
std::optional<double> quota_of(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string quota;
  double period = 0;
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
  // stod throws on text that is no number or is out of range; that counts as having no quota.
  try {
    const double q = std::stod(quota);
    if (q <= 0) return std::nullopt;
    return q / period;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::size_t affinity_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

std::optional<double> cgroup_cpu_limit(const std::filesystem::path& root, std::string_view proc_self_cgroup) {
  // The cgroup v2 entry is the line "0::<path>".
  std::string_view path;
  bool found = false;
  while (!proc_self_cgroup.empty()) {
    const std::size_t end = proc_self_cgroup.find('\n');
    const std::string_view line = proc_self_cgroup.substr(0, end);
    if (line.rfind("0::", 0) == 0) {
      path = line.substr(3);
      found = true;
      break;
    }
    // Without this exit, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    proc_self_cgroup.remove_prefix(end + 1);
  }
  if (!found) return std::nullopt;
  std::optional<double> limit;
  std::filesystem::path dir = root;
  auto consider = [&](const std::filesystem::path& d) {
    if (auto text = read_file(d / "cpu.max")) {
      // The smallest quota wins because a group is also bound by its ancestors: 4 at the parent
      // and 1.5 at the child give 1.5.
      if (auto q = quota_of(*text); q && (!limit || *q < *limit)) limit = q;
    }
  };
  consider(dir);
  std::string_view rest = path;
  // For "/a/b" this reads a/cpu.max, then a/b/cpu.max below the root; for "/" only the root's own
  // file, read above, counts.
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of('/');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") break;  // a path outside the namespace's view
    dir /= std::string(part);
    consider(dir);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash);
  }
  return limit;
}

std::size_t usable_processors() {
  static const std::size_t count = [] {
    std::size_t n = affinity_processors();
    if (auto text = read_file("/proc/self/cgroup")) {
      if (auto limit = cgroup_cpu_limit("/sys/fs/cgroup", *text)) {
        // With 8 processors in the mask, a quota of 1.5 gives 2 and one of 0.5 gives 1.
        n = std::min(n, static_cast<std::size_t>(std::max(1.0, std::ceil(*limit))));
      }
    }
    return std::max<std::size_t>(1, n);
  }();
  return count;
}

int listen_backlog() {
  static const int backlog = [] {
    std::ifstream in("/proc/sys/net/core/somaxconn");
    long value = 0;
    if (in >> value && value > 0) return static_cast<int>(std::min<long>(value, INT_MAX));
    return SOMAXCONN;
  }();
  return backlog;
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // When the raise is refused, limit keeps its old values, so the result is still the soft limit
    // in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace platform::os

// What the process may use of the machine: processors, file descriptors and the queue of a
// listening socket.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::os {

// The processors this process may run on: the CPUs of its affinity mask, bounded by the CPU
// quota of its cgroup (cgroup v2 cpu.max, rounded up to whole processors); at least 1. Read once.
std::size_t usable_processors();

// The tightest cgroup v2 CPU quota along the process's cgroup path, in processors ("150000
// 100000" in cpu.max is 1.5); none without a quota. `proc_self_cgroup` is the text of
// /proc/self/cgroup, `root` the mount point of the cgroup v2 hierarchy.
std::optional<double> cgroup_cpu_limit(const std::filesystem::path& root, std::string_view proc_self_cgroup);

// Raises the soft limit of open file descriptors to the hard limit; returns the limit in force
// afterwards.
std::size_t raise_descriptor_limit();

// The longest queue of connections a listening socket may have: the system's limit
// (/proc/sys/net/core/somaxconn), else SOMAXCONN. Read once. A listener given less drops the
// connections of a burst at their SYN while the queue is full.
int listen_backlog();

}  // namespace platform::os

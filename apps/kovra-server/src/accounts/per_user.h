// A table of per-user entries behind one lock, which sweeps itself as it grows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kovra {

// Before an insertion, once the table has doubled since its last sweep, the entries that can no
// longer matter are dropped, so that it stays as large as the users it still has to remember.
template <class Entry>
struct PerUser {
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
  std::size_t next_sweep = 256;

  template <class Stale>
  void sweep_when_due(Stale stale) {
    if (entries.size() < next_sweep) return;
    std::erase_if(entries, [&](const auto& kv) { return stale(kv.second); });
    next_sweep = std::max<std::size_t>(256, entries.size() * 2);
  }
  void clear() {
    entries.clear();
    next_sweep = 256;
  }
};

}  // namespace kovra

// The chunk store's work on the runtime: its preparation with the sweep loop, the presence probes
// of many chunks on the blocking pool, the throttled draft touch and the sweep after a deletion.
#include "releases/chunk_tasks.h"

#include "core/clock.h"
#include "http/runtime.h"
#include "releases/chunk_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kovra {

namespace {

// Bounds the probe tasks one call has outstanding: 150 hashes run as batches of 64, 64 and 22,
// each finished before the next starts.
constexpr std::size_t PROBE_BATCH = 64;
constexpr std::int64_t DRAFT_TOUCH_INTERVAL_MS = 60000;
constexpr auto FIRST_SWEEP_DELAY = std::chrono::seconds(30);
constexpr auto SWEEP_PAUSE = std::chrono::seconds(21600);
constexpr auto DELAYED_SWEEP_DELAY = std::chrono::seconds(2);

// Number of the newest deletion; a delayed sweep compares its own number with this to learn
// whether it has been superseded.
std::atomic<std::uint64_t> SWEEP_GENERATION{0};

struct DraftTouches {
  // Guards the map; claim_draft_touch holds it across both the check and the update, so two
  // callers cannot claim the same interval.
  std::mutex mutex;
  std::unordered_map<std::string, std::int64_t> last;
};
DraftTouches& draft_touches() {
  static DraftTouches table;
  return table;
}

// The timer callback only hands the blocking sweep to the pool. The next timer is set after the
// sweep returns, so this chain never overlaps itself; a null pool ends it.
void periodic_sweep(std::shared_ptr<pg::Pool> db) {
  if (!db) return;
  runtime().spawn_blocking([db] {
    sweep_release_store(*db, true);
    runtime().after(SWEEP_PAUSE, [db] { periodic_sweep(db); });
  });
}

}  // namespace

void ensure_release_store(const AppState& state) {
  static std::once_flag once;
  // Concurrent first callers wait here until the folder is open, and the folder is fixed before
  // any sweep is scheduled.
  std::call_once(once, [&state] {
    open_release_dir(state.config->release_dir);
    release_store_sweep_loop(state.db);
  });
}

std::vector<std::uint32_t> missing_chunk_places(std::size_t count,
                                                const std::function<std::string(std::size_t)>& hash_at) {
  std::vector<std::uint32_t> missing;
  for (std::size_t at = 0; at < count; at += PROBE_BATCH) {
    const std::size_t n = std::min(PROBE_BATCH, count - at);
    struct Batch {
      std::mutex mutex;
      std::condition_variable done;
      std::size_t pending = 0;
      std::vector<char> present;
    };
    // Shared ownership keeps the mutex and condition variable alive until the last probe has let
    // go of them.
    auto batch = std::make_shared<Batch>();
    batch->pending = n;
    batch->present.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      try {
        // The capture calls hash_at on the calling thread, so only the finished hash string
        // crosses to the pool.
        runtime().spawn_blocking([batch, i, hash = hash_at(at + i)] {
          const bool present = stat_chunk(hash);
          std::lock_guard lock(batch->mutex);
          batch->present[i] = present ? 1 : 0;
          if (--batch->pending == 0) batch->done.notify_all();
        });
      } catch (const std::exception&) {
        // A probe that cannot start leaves its chunk counted as absent.
        std::lock_guard lock(batch->mutex);
        // Without this the wait below would never reach zero. No notify is needed, as the only
        // waiter is this thread.
        --batch->pending;
      }
    }
    {
      std::unique_lock lock(batch->mutex);
      batch->done.wait(lock, [&] { return batch->pending == 0; });
      for (std::size_t i = 0; i < n; ++i) {
        // Reading the flags by index keeps the places ascending, whatever order the probes
        // finished in.
        if (!batch->present[i]) missing.push_back(static_cast<std::uint32_t>(at + i));
      }
    }
  }
  return missing;
}

std::vector<std::string> missing_chunks(const std::vector<std::string>& hashes) {
  std::vector<std::string> missing;
  for (const std::uint32_t place : missing_chunk_places(hashes.size(), [&](std::size_t i) { return hashes[i]; })) {
    missing.push_back(hashes[place]);
  }
  return missing;
}

bool claim_draft_touch(const std::string& release_id, std::int64_t now_ms) {
  auto& table = draft_touches();
  std::lock_guard lock(table.mutex);
  // A new release starts at 0, so with a current clock time its first touch is due. After a claim
  // at 100000, 159999 is refused and 160000 is granted.
  auto it = table.last.try_emplace(release_id, 0).first;
  if (now_ms - it->second < DRAFT_TOUCH_INTERVAL_MS) return false;
  it->second = now_ms;
  return true;
}

void schedule_draft_touch(std::shared_ptr<pg::Pool> db, const std::string& release_id) {
  if (!claim_draft_touch(release_id, now_millis())) return;
  try {
    runtime().spawn_blocking([db = std::move(db), release_id] { touch_draft_release(*db, release_id); });
  } catch (const std::exception&) {
  }
}

std::uint64_t next_sweep_generation() { return SWEEP_GENERATION.fetch_add(1) + 1; }

void delayed_store_sweep(std::shared_ptr<pg::Pool> db, std::uint64_t generation) {
  runtime().after(DELAYED_SWEEP_DELAY, [db = std::move(db), generation] {
    // With deletions 4 and 5 close together, the task holding 4 finds 5 here and stops, so the
    // burst costs one sweep.
    if (SWEEP_GENERATION.load() != generation) return;
    runtime().spawn_blocking([db] { sweep_release_store(*db, false); });
  });
}

void release_store_sweep_loop(std::shared_ptr<pg::Pool> db) {
  try {
    runtime().after(FIRST_SWEEP_DELAY, [db = std::move(db)] { periodic_sweep(db); });
  } catch (const std::exception&) {
  }
}

}  // namespace kovra

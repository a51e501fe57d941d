// The chunk store's work on the runtime: its preparation with the sweep loop, the presence probes
// of many chunks on the blocking pool, the throttled draft touch and the sweep after a deletion.
#pragma once

#include "core/state.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kovra {

// On its first call: takes the release folder from the settings, makes "chunks" and "tmp" under
// it, empties "tmp" (folder errors are ignored) and starts the sweep loop. Later calls return at
// once.
void ensure_release_store(const AppState& state);

// The hashes whose chunk file is absent, in input order. Probes in batches of 64 on the blocking
// pool and waits for each batch; call it from a worker, never from the blocking pool.
std::vector<std::string> missing_chunks(const std::vector<std::string>& hashes);
// The same for `count` hashes given by `hash_at`: the places of those whose chunk file is absent.
std::vector<std::uint32_t> missing_chunk_places(std::size_t count,
                                                const std::function<std::string(std::size_t)>& hash_at);

// Whether a draft touch is due for the release at `now_ms` (none in the last 60,000 ms); records
// the time when it is.
bool claim_draft_touch(const std::string& release_id, std::int64_t now_ms);
// Refreshes the draft's "updatedAt" in a background task, at most once per 60,000 ms per release.
void schedule_draft_touch(std::shared_ptr<pg::Pool> db, const std::string& release_id);

// Raises the deletion counter and returns its new value, for delayed_store_sweep.
std::uint64_t next_sweep_generation();
// Sweeps without the folder walk 2 s later, unless a later deletion raised the counter.
void delayed_store_sweep(std::shared_ptr<pg::Pool> db, std::uint64_t generation);
// A sweep 30 s from now, then one 21,600 s after the end of each.
void release_store_sweep_loop(std::shared_ptr<pg::Pool> db);

}  // namespace kovra

// The release chunk store: its folder, the chunk files' layout and presence, the throttled
// draft touch and the sweeps that remove abandoned drafts and unneeded chunks.
#pragma once

#include "core/state.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// The release store's folder, as the settings name it; fixed by the first ensure_release_store
// (empty before).
const std::filesystem::path& release_dir();

// On its first call: takes the release folder from the settings, makes "chunks" and "tmp" under
// it, empties "tmp" (folder errors are ignored) and starts the sweep loop. Later calls return at
// once.
void ensure_release_store(const AppState& state);

// <release_dir>/chunks/<hash[0..2]>/<hash[2..4]>/<hash> of a checked chunk hash.
std::filesystem::path chunk_path(std::string_view hash);

// Whether the chunk's file (links followed) is a regular, non-empty file. Blocking; never fails.
bool stat_chunk(std::string_view hash);

// The hashes whose chunk file is absent, in input order. Probes in batches of 64 on the blocking
// pool and waits for each batch; call it from a worker, never from the blocking pool.
std::vector<std::string> missing_chunks(const std::vector<std::string>& hashes);
// The same for `count` hashes given by `hash_at`: the places of those whose chunk file is absent.
std::vector<std::uint32_t> missing_chunk_places(std::size_t count,
                                                const std::function<std::string(std::size_t)>& hash_at);

// Inside the creating transaction: the chunk rows (new ones with their size; a known one keeps its
// size but its "createdAt" becomes `now_iso`, so that a sweep deleting it as unreferenced waits
// for this transaction and then sees it as fresh) in the order of their hashes, then the
// release's references in the list's order, 5,000 per statement.
void record_release_chunks(pg::Session& tx, const std::string& release_id, const std::vector<std::string>& hashes,
                           const std::vector<std::int64_t>& sizes, const std::string& now_iso);
// The same for `count` chunks given by `hash_at` and `size_at`; `hash_before` orders two of them
// as their hash texts compare byte by byte.
void record_release_chunks(pg::Session& tx, const std::string& release_id, std::size_t count,
                           const std::function<std::string(std::size_t)>& hash_at,
                           const std::function<bool(std::size_t, std::size_t)>& hash_before,
                           const std::function<std::int64_t(std::size_t)>& size_at, const std::string& now_iso);

// Whether a draft touch is due for the release at `now_ms` (none in the last 60,000 ms); records
// the time when it is.
bool claim_draft_touch(const std::string& release_id, std::int64_t now_ms);
// Refreshes the draft's "updatedAt" in a background task, at most once per 60,000 ms per release.
void schedule_draft_touch(std::shared_ptr<pg::Pool> db, const std::string& release_id);
// Sets "updatedAt" of the release while it is a DRAFT; failures are dropped.
void touch_draft_release(pg::Pool& db, const std::string& release_id);

// One sweep (skipped while another runs): drafts idle for 7 days, unreferenced chunk rows older
// than 600 s with their files, and with `walk_chunk_folder` the chunk files no row knows once
// they are 600 s old. Blocking; reports nothing.
void sweep_release_store(pg::Pool& db, bool walk_chunk_folder);
// Raises the deletion counter and returns its new value, for delayed_store_sweep.
std::uint64_t next_sweep_generation();
// Sweeps without the folder walk 2 s later, unless a later deletion raised the counter.
void delayed_store_sweep(std::shared_ptr<pg::Pool> db, std::uint64_t generation);
// A sweep 30 s from now, then one 21,600 s after the end of each.
void release_store_sweep_loop(std::shared_ptr<pg::Pool> db);

}  // namespace kovra

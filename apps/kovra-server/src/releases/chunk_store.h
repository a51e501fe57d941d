// The release chunk store: its folder, the chunk files' layout and presence, the chunk rows of a
// creation and a release's chunk references, the draft touch and the sweep that removes abandoned
// drafts and unneeded chunks.
#pragma once

#include "core/state.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// The release store's folder, as the settings name it; fixed by the first ensure_release_store
// (empty before).
const std::filesystem::path& release_dir();

// Fixes the store's folder (ensure_release_store does, once), makes "chunks" and "tmp" under it
// and empties "tmp"; folder errors are ignored.
void open_release_dir(const std::filesystem::path& folder);

// <release_dir>/chunks/<hash[0..2]>/<hash[2..4]>/<hash> of a checked chunk hash.
std::filesystem::path chunk_path(std::string_view hash);

// Whether the chunk's file (links followed) is a regular, non-empty file. Blocking; never fails.
bool stat_chunk(std::string_view hash);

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

// A release of the project as a chunk upload sees it: its status ("DRAFT", "PUBLISHED", ...) and
// whether its manifest lists the chunk.
struct ReleaseChunkSlot {
  std::string status;
  bool listed = false;
};
// None when the project has no such release.
std::optional<ReleaseChunkSlot> find_release_chunk_slot(const AppState& state, const std::string& project_id,
                                                        const std::string& release_id, const std::string& hash);
// Whether the user may fetch the chunk: a release of the project lists it that is published or
// was created by the user.
bool chunk_readable_by(const AppState& state, const std::string& hash, const std::string& project_id,
                       const std::string& user_id);
// The release's chunk hashes, in the manifest's order.
std::vector<std::string> release_chunk_hashes(const AppState& state, const std::string& release_id);
// The chunk hashes of the project's release; none when the project has no such release.
std::vector<std::string> project_release_chunk_hashes(const AppState& state, const std::string& project_id,
                                                      const std::string& release_id);

// Sets "updatedAt" of the release while it is a DRAFT; failures are dropped.
void touch_draft_release(pg::Pool& db, const std::string& release_id);

// One sweep (skipped while another runs): drafts idle for 7 days, unreferenced chunk rows older
// than 600 s with their files, and with `walk_chunk_folder` the chunk files no row knows once
// they are 600 s old. Blocking; reports nothing.
void sweep_release_store(pg::Pool& db, bool walk_chunk_folder);

}  // namespace kovra

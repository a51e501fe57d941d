// The release chunk store: its folder, the chunk files' layout and presence, the chunk rows of a
// creation and a release's chunk references, the draft touch and the sweep of abandoned drafts
// and unneeded chunks.
#include "releases/chunk_store.h"

#include "core/clock.h"
#include "core/sql.h"
#include "releases/release_manifest.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <system_error>
#include <unordered_set>

namespace kovra {

namespace fs = std::filesystem;

namespace {

fs::path store_folder;  // set once, by the first ensure_release_store (open_release_dir)
// Seven days: 7 * 24 * 3600 * 1000 ms, measured from the draft's "updatedAt".
constexpr std::int64_t DRAFT_IDLE_MS = 604800000;
// Ten minutes, applied to chunk rows by "createdAt" and to files without a row by their
// modification time.
constexpr std::int64_t UNREFERENCED_CHUNK_MS = 600000;
// Bounds the hash array sent with one query of the folder walk.
constexpr std::size_t KNOWN_HASH_SLICE = 500;

// Lets one sweep run at a time in this process; a call that finds it set returns at once.
std::atomic<bool> SWEEP_RUNNING{false};

// The names of a folder's entries, or none when it cannot be listed. Names are kept as bytes:
// only chunk hashes (ASCII) are ever acted on.
std::optional<std::vector<std::string>> list_dir_names(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    names.push_back(it->path().filename().string());
  }
  // A failed increment makes the iterator equal to the end, so the loop stops by itself. This
  // check tells such a broken listing from a complete one.
  if (ec) return std::nullopt;
  return names;
}

// Removes chunk files that no row knows, once their modification time is 600 s old.
void walk_chunk_folder(pg::Pool& db) {
  const fs::path root = release_dir() / "chunks";
  auto level_a = list_dir_names(root);
  if (!level_a) return;
  for (const auto& a : *level_a) {
    auto level_b = list_dir_names(root / a);
    if (!level_b) continue;
    for (const auto& b : *level_b) {
      const fs::path folder = root / a / b;
      auto names = list_dir_names(folder);
      if (!names) continue;
      std::vector<std::string> kept;
      for (auto& n : *names) {
        // Names that are not chunk hashes never reach the removal below.
        if (is_chunk_hash(n)) kept.push_back(std::move(n));
      }
      for (std::size_t at = 0; at < kept.size(); at += KNOWN_HASH_SLICE) {
        std::vector<std::string> slice(kept.begin() + static_cast<std::ptrdiff_t>(at),
                                       kept.begin() +
                                           static_cast<std::ptrdiff_t>(std::min(kept.size(), at + KNOWN_HASH_SLICE)));
        std::vector<pg::Row> rows;
        try {
          rows = db.fetch_all(R"(SELECT "hash" FROM "ReleaseChunk" WHERE "hash" = ANY($1::text[]))",
                              {pg::text_array(slice)});
        } catch (const std::exception&) {
          // A failed query must not look like an empty answer, or every file of the slice would
          // seem unknown and be removed. The slice is left for a later walk.
          continue;
        }
        std::unordered_set<std::string> known;
        for (const auto& r : rows) known.insert(r.str(0));
        for (const auto& name : slice) {
          if (known.count(name)) continue;
          std::error_code ec;
          const fs::path file = folder / name;
          const auto mtime = fs::last_write_time(file, ec);
          if (ec) continue;
          const auto age =
              std::chrono::duration_cast<std::chrono::milliseconds>(fs::file_time_type::clock::now() - mtime);
          // A fresh file may still be waiting for its row. At 599 s (599000 ms) it stays, at 600 s
          // it goes; a modification time in the future gives a negative age and also keeps the
          // file.
          if (age.count() < UNREFERENCED_CHUNK_MS) continue;
          fs::remove(file, ec);
        }
      }
    }
  }
}

}  // namespace

const fs::path& release_dir() { return store_folder; }

// Has to run before anything builds a chunk path, and while no other thread reads the folder,
// since the variable has no lock. The "tmp" folder is emptied on each call, while "chunks" keeps
// its files. File system errors are not reported.
void open_release_dir(const fs::path& folder) {
  store_folder = folder;
  std::error_code ec;
  const fs::path& dir = release_dir();
  if (fs::create_directories(dir / "chunks", ec); !ec) {
    if (fs::create_directories(dir / "tmp", ec); !ec) {
      fs::remove_all(dir / "tmp", ec);
      fs::create_directories(dir / "tmp", ec);
    }
  }
}

// Spreads the files over two folder levels by the first four characters: a hash beginning "abcd"
// lies in chunks/ab/cd under its full name. The hash needs at least two characters, as substr
// throws when its start lies past the end.
fs::path chunk_path(std::string_view hash) {
  return release_dir() / "chunks" / std::string(hash.substr(0, 2)) / std::string(hash.substr(2, 2)) / std::string(hash);
}

// An empty file counts as missing, as does anything that is not a regular file or cannot be read.
bool stat_chunk(std::string_view hash) {
  std::error_code ec;
  const fs::path path = chunk_path(hash);
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

// Works in two passes, first the chunk rows and then the references to them, both in batches:
// 12000 chunks go as 5000, 5000 and 2000. The callbacks take manifest indexes, so only an array of
// indexes is sorted. The hashes must be distinct, because PostgreSQL refuses an upsert that meets
// the same row twice in one statement.
void record_release_chunks(pg::Session& tx, const std::string& release_id, std::size_t count,
                           const std::function<std::string(std::size_t)>& hash_at,
                           const std::function<bool(std::size_t, std::size_t)>& hash_before,
                           const std::function<std::int64_t(std::size_t)>& size_at, const std::string& now_iso) {
  constexpr std::size_t BATCH = 5000;
  // The chunk rows go in the order of their hashes, across all batches: creations that share
  // chunks then take their rows one after the other in one order, never crosswise (a deadlock).
  std::vector<std::uint32_t> by_hash(count);
  std::iota(by_hash.begin(), by_hash.end(), std::uint32_t{0});
  std::sort(by_hash.begin(), by_hash.end(), [&](std::uint32_t a, std::uint32_t b) { return hash_before(a, b); });
  std::vector<std::string> batch;
  for (std::size_t at = 0; at < count; at += BATCH) {
    const std::size_t end = std::min(count, at + BATCH);
    batch.clear();
    // The sizes are written as a PostgreSQL array text such as {10,20}, in the same order as
    // batch, because unnest pairs the two arrays by position. Each size has to fit a 32-bit int.
    std::string size_list = "{";
    for (std::size_t i = at; i < end; ++i) {
      batch.push_back(hash_at(by_hash[i]));
      if (i > at) size_list += ',';
      size_list += std::to_string(size_at(by_hash[i]));
    }
    size_list += '}';
    // A chunk that already exists keeps its size but gets a new "createdAt", which restarts the
    // ten minutes before the sweep may take it.
    tx.exec(R"(INSERT INTO "ReleaseChunk" ("hash", "size", "createdAt")
               SELECT h, n, $3::timestamp(3) FROM unnest($1::text[], $2::int[]) AS t(h, n)
               ON CONFLICT ("hash") DO UPDATE SET "createdAt" = EXCLUDED."createdAt")",
            {pg::text_array(batch), size_list, now_iso});
  }
  // Swapping with an empty vector gives the index memory back before the second pass, which does
  // not need it.
  std::vector<std::uint32_t>().swap(by_hash);
  // The references in the manifest's order, which the release's chunk listing keeps.
  for (std::size_t at = 0; at < count; at += BATCH) {
    const std::size_t end = std::min(count, at + BATCH);
    batch.clear();
    for (std::size_t i = at; i < end; ++i) batch.push_back(hash_at(i));
    tx.exec(R"(INSERT INTO "ReleaseChunkRef" ("releaseId", "hash")
               SELECT $1, h FROM unnest($2::text[]) AS t(h) ON CONFLICT DO NOTHING)",
            {release_id, pg::text_array(batch)});
  }
}

// Both vectors are read by the same index, so sizes must be at least as long as hashes.
void record_release_chunks(pg::Session& tx, const std::string& release_id, const std::vector<std::string>& hashes,
                           const std::vector<std::int64_t>& sizes, const std::string& now_iso) {
  record_release_chunks(
      tx, release_id, hashes.size(), [&](std::size_t i) { return hashes[i]; },
      [&](std::size_t a, std::size_t b) { return hashes[a] < hashes[b]; }, [&](std::size_t i) { return sizes[i]; },
      now_iso);
}

// None means the project has no such release; a slot holding false means the release exists but
// does not refer to this hash.
std::optional<ReleaseChunkSlot> find_release_chunk_slot(const AppState& state, const std::string& project_id,
                                                        const std::string& release_id, const std::string& hash) {
  auto row = sql_one(state, R"(SELECT r.status, EXISTS (SELECT 1 FROM "ReleaseChunkRef" c
                                                        WHERE c."releaseId" = r.id AND c.hash = $3)
                               FROM "Release" r WHERE r.id = $1 AND r."projectId" = $2)",
                     {release_id, project_id, hash});
  if (!row) return std::nullopt;
  return ReleaseChunkSlot{row->str(0), row->boolean(1)};
}

// One matching release in the project is enough: a published one opens the chunk to the given
// user, an unpublished one only to the user who created it.
bool chunk_readable_by(const AppState& state, const std::string& hash, const std::string& project_id,
                       const std::string& user_id) {
  return sql_one(state, R"(SELECT c.hash FROM "ReleaseChunkRef" c JOIN "Release" r ON r.id = c."releaseId"
                           WHERE c.hash = $1 AND r."projectId" = $2 AND (r.status = 'PUBLISHED' OR r."createdById" = $3)
                           LIMIT 1)",
                 {hash, project_id, user_id})
      .has_value();
}

std::vector<std::string> release_chunk_hashes(const AppState& state, const std::string& release_id) {
  std::vector<std::string> hashes;
  for (const auto& row :
       sql_all(state, R"(SELECT hash FROM "ReleaseChunkRef" WHERE "releaseId" = $1 ORDER BY ctid)", {release_id})) {
    hashes.push_back(row.str(0));
  }
  return hashes;
}

// The join makes a release of another project give an empty list. Unlike release_chunk_hashes, the
// query asks for no order.
std::vector<std::string> project_release_chunk_hashes(const AppState& state, const std::string& project_id,
                                                      const std::string& release_id) {
  std::vector<std::string> hashes;
  for (const auto& row :
       sql_all(state, R"(SELECT c.hash FROM "ReleaseChunkRef" c JOIN "Release" r ON r.id = c."releaseId"
                                           WHERE c."releaseId" = $1 AND r."projectId" = $2)",
               {release_id, project_id})) {
    hashes.push_back(row.str(0));
  }
  return hashes;
}

// Moves the time from which the sweep measures idleness; a release that is no longer a draft is
// left as it is. A failed update is dropped and does not reach the caller.
void touch_draft_release(pg::Pool& db, const std::string& release_id) {
  try {
    db.exec(R"(UPDATE "Release" SET "updatedAt" = $2::timestamp(3) WHERE "id" = $1 AND "status" = 'DRAFT')",
            {release_id, platform::text::utc_iso_millis(now_millis())});
  } catch (const std::exception&) {
  }
}

// Removes idle drafts, then old chunk rows without a reference together with their files, and with
// walk set also the files that have no row. A database failure ends the sweep quietly, leaving the
// rest for the next one.
void sweep_release_store(pg::Pool& db, bool walk) {
  if (SWEEP_RUNNING.exchange(true)) return;
  // Clears the flag on every way out, exceptions included. It is declared after the early return,
  // so a call that was turned away does not clear the flag of the sweep still running.
  struct Clear {
    ~Clear() { SWEEP_RUNNING.store(false); }
  } clear;
  try {
    const std::int64_t now = now_millis();
    db.exec(R"(DELETE FROM "Release" WHERE "status" = 'DRAFT' AND "updatedAt" < $1::timestamp(3))",
            {platform::text::utc_iso_millis(now - DRAFT_IDLE_MS)});
    // The age and the missing reference are tested in the same statement that deletes, and
    // RETURNING names just the rows that went.
    const auto freed = db.fetch_all(
        R"(DELETE FROM "ReleaseChunk" c WHERE c."createdAt" < $1::timestamp(3)
             AND NOT EXISTS (SELECT 1 FROM "ReleaseChunkRef" r WHERE r."hash" = c."hash")
           RETURNING c."hash")",
        {platform::text::utc_iso_millis(now - UNREFERENCED_CHUNK_MS)});
    for (const auto& row : freed) {
      const std::string hash = row.str(0);
      // Checked before a path is built from the value, since chunk_path relies on the form of the
      // hash.
      if (!is_chunk_hash(hash)) continue;
      std::error_code ec;
      // The row is gone before the file. If the removal fails, the file is left without a row,
      // which is what the folder walk looks for.
      fs::remove(chunk_path(hash), ec);
    }
    if (walk) walk_chunk_folder(db);
  } catch (const std::exception&) {
  }
}

}  // namespace kovra

// The chunk store on a temporary release folder and a migrated scratch database: preparing the
// folder, presence checks, the draft-touch throttle, chunk rows written by a creation and the
// sweeps, including a sweep that overlaps a creation.
#include "access/perm_db.h"
#include "core/clock.h"
#include "http/runtime.h"
#include "projects/project_rules.h"
#include "releases/chunk_store.h"
#include "releases/chunk_tasks.h"
#include "releases/release_manifest.h"
#include "support/files.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace kovra {
namespace {

namespace fs = std::filesystem;
using test::PermDb;

// Both statics are built on the first call and live until the program ends, so every test and the
// global environment see the same folder.
fs::path& store_root() {
  static test_support::TempDir dir;
  static fs::path root = dir.path() / "store";
  return root;
}

// The folder is fixed on first use, and the store is prepared once: files left from an earlier
// run are put in place before that.
class StoreEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    test_support::write_file(store_root() / "tmp" / "partial.upload", "x");
    test_support::write_file(store_root() / "tmp" / "nested" / "y", "y");
    test_support::write_file(store_root() / "chunks" / "ab" / "cd" / "kept", "z");
    // The runtime is started before the global pointer publishes it. TearDown clears the pointer
    // only after stop() has returned.
    runtime_.start();
    set_runtime(&runtime_);
  }
  void TearDown() override {
    runtime_.stop();
    set_runtime(nullptr);
  }

 private:
  platform::http::Runtime runtime_{platform::http::RuntimeOptions{1, 2, 4}};
};
// Registration has to happen before RUN_ALL_TESTS, so it runs while statics are initialized.
// googletest owns and deletes the environment.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new StoreEnvironment);

// Pads the number with 'c' to the 64 characters of a hash: hash_of(101) is 61 times 'c' and then
// "101". Files stay in the shared folder between tests, so each test uses numbers of its own.
std::string hash_of(int n) {
  std::string h = std::to_string(n);
  return std::string(64 - h.size(), 'c') + h;
}

// Writes only the file and no row, so a test can build a chunk with either half missing. The
// default content has 4 bytes, the size that chunk_row stores.
void put_chunk(const std::string& hash, const std::string& bytes = "data") {
  test_support::write_file(chunk_path(hash), bytes);
}

void age_file(const fs::path& p, std::chrono::seconds by) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - by);
}

class ReleaseStore : public PermDb {
 protected:
  // The base set-up runs first because state() comes from it. Only a copy of the state gets the
  // temporary folder as its release_dir.
  void SetUp() override {
    PermDb::SetUp();
    AppState with_folder = state();
    AppConfig settings;
    settings.release_dir = store_root().string();
    with_folder.config = std::make_shared<const AppConfig>(settings);
    ensure_release_store(with_folder);
  }
  // A release of a fresh project; its times `age` in the past.
  std::string release(const char* status, std::chrono::seconds age) {
    const std::string owner = user();
    const std::string project = PermDb::project(organization(owner), owner);
    const std::string at = format_iso_millis(now_millis() - age.count() * 1000);
    return scalar(R"(INSERT INTO "Release" ("id", "projectId", "channel", "version", "status", "executable",
                       "createdById", "createdAt", "updatedAt")
                     VALUES (gen_random_uuid()::text, $1, 'stable', '1', $2, 'a.exe', $3, $4::timestamp(3),
                       $4::timestamp(3)) RETURNING "id")",
                  {project, status, owner, at});
  }
  void chunk_row(const std::string& hash, std::chrono::seconds age) {
    exec(R"(INSERT INTO "ReleaseChunk" ("hash", "size", "createdAt") VALUES ($1, 4, $2::timestamp(3)))",
         {hash, format_iso_millis(now_millis() - age.count() * 1000)});
  }
  void ref(const std::string& release_id, const std::string& hash) {
    exec(R"(INSERT INTO "ReleaseChunkRef" ("releaseId", "hash") VALUES ($1, $2))", {release_id, hash});
  }
  // Identifiers cannot be bound as parameters, so table and column are pasted into the text and
  // must be literals from the tests. Only the value is bound.
  bool row_exists(const char* table, const char* column, const std::string& value) {
    return scalar(std::string("SELECT count(*) FROM \"") + table + "\" WHERE \"" + column + "\" = $1", {value}) != "0";
  }
};

TEST_F(ReleaseStore, PreparingEmptiesTmpAndKeepsChunks) {
  EXPECT_EQ(release_dir(), store_root());
  EXPECT_TRUE(fs::is_directory(store_root() / "tmp"));
  EXPECT_TRUE(fs::is_empty(store_root() / "tmp"));
  EXPECT_EQ(test_support::read_file(store_root() / "chunks" / "ab" / "cd" / "kept"), "z");
  const std::string h = "3fa4" + std::string(60, '0');
  EXPECT_EQ(chunk_path(h), store_root() / "chunks" / "3f" / "a4" / h);
}

TEST_F(ReleaseStore, PresenceNeedsANonEmptyRegularFileAndKeepsInputOrder) {
  const std::string present = hash_of(101), empty = hash_of(102), folder = hash_of(103), absent = hash_of(104),
                    linked = hash_of(105);
  put_chunk(present);
  put_chunk(empty, "");
  fs::create_directories(chunk_path(folder));
  fs::create_directories(chunk_path(linked).parent_path());
  // The link itself is not a regular file. It counts as present because the check follows it to a
  // non-empty one.
  fs::create_symlink(chunk_path(present), chunk_path(linked));
  EXPECT_TRUE(stat_chunk(present));
  EXPECT_TRUE(stat_chunk(linked));
  EXPECT_FALSE(stat_chunk(empty));
  EXPECT_FALSE(stat_chunk(folder));
  EXPECT_FALSE(stat_chunk(absent));

  // 130 hashes: three batches; every third one present, repeats probed and listed each time.
  std::vector<std::string> hashes, want;
  // The last two entries repeat hash 1000, which is present, so they add nothing to the expected
  // list. Of the 128 distinct hashes 43 have an index divisible by 3, which leaves 85 missing ones
  // in input order.
  for (int i = 0; i < 130; ++i) {
    const std::string h = hash_of(i < 128 ? 1000 + i : 1000);
    if (i < 128 && i % 3 == 0) put_chunk(h);
    hashes.push_back(h);
    if (!(i < 128 ? i % 3 == 0 : true)) want.push_back(h);
  }
  EXPECT_EQ(missing_chunks(hashes), want);
  EXPECT_TRUE(missing_chunks({}).empty());
}

TEST(DraftTouch, AtMostOncePerMinutePerRelease) {
  EXPECT_TRUE(claim_draft_touch("r1", 1000000));
  // 59,999 ms after the first claim is still too early. The refusal does not restart the minute,
  // so the claim at 1060000, exactly 60,000 ms after the first, succeeds. The release r2 has a
  // minute of its own.
  EXPECT_FALSE(claim_draft_touch("r1", 1059999));
  EXPECT_TRUE(claim_draft_touch("r2", 1059999));
  EXPECT_TRUE(claim_draft_touch("r1", 1060000));
  EXPECT_FALSE(claim_draft_touch("r1", 1060001));
}

TEST_F(ReleaseStore, TouchRefreshesOnlyDrafts) {
  const std::string draft = release("DRAFT", std::chrono::hours(1));
  const std::string published = release("PUBLISHED", std::chrono::hours(1));
  touch_draft_release(db(), draft);
  touch_draft_release(db(), published);
  // The column holds UTC without a zone, so now() is converted to UTC before subtracting. Both
  // rows start 3600 s old, and the bounds 60 and 3500 leave room for a slow run.
  const auto age = [&](const std::string& id) {
    return std::stoll(scalar(R"(SELECT extract(epoch FROM (now() AT TIME ZONE 'UTC' - "updatedAt"))::bigint
                                FROM "Release" WHERE "id" = $1)",
                             {id}));
  };
  EXPECT_LT(age(draft), 60);
  EXPECT_GE(age(published), 3500);
}

TEST_F(ReleaseStore, SweepRemovesIdleDraftsUnneededChunksAndOldStrayFiles) {
  const auto week = std::chrono::seconds(604800);
  const std::string idle = release("DRAFT", week + std::chrono::seconds(1));
  // The margin of 60 s keeps this draft under a week even if the test runs slowly. The idle one
  // needs only 1 s beyond the week, since time moves it further past the limit.
  const std::string recent = release("DRAFT", week - std::chrono::seconds(60));
  const std::string old_published = release("PUBLISHED", week * 10);
  const std::string only_idle = hash_of(201), shared = hash_of(202), young = hash_of(203), stray = hash_of(204),
                    fresh_stray = hash_of(205);
  chunk_row(only_idle, std::chrono::seconds(601));
  chunk_row(shared, std::chrono::seconds(3600));
  chunk_row(young, std::chrono::seconds(30));
  // This chunk is referenced by the idle draft alone, so it becomes unneeded only once the same
  // sweep has removed that draft. The shared chunk is just as old enough to go, but the published
  // release still holds it.
  ref(idle, only_idle);
  ref(idle, shared);
  ref(old_published, shared);
  for (const auto& h : {only_idle, shared, young, stray, fresh_stray}) put_chunk(h);
  age_file(chunk_path(stray), std::chrono::seconds(601));
  // Three files that the walk must leave although they are an hour old: a hash in capitals, a name
  // that is no hash, and a proper hash name outside the chunks folder.
  std::string upper = stray;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const fs::path upper_file = chunk_path(stray).parent_path() / upper;
  const fs::path other_name = chunk_path(stray).parent_path() / "notes.txt";
  const fs::path in_tmp = release_dir() / "tmp" / stray;
  for (const auto& p : {upper_file, other_name, in_tmp}) {
    test_support::write_file(p, "x");
    age_file(p, std::chrono::seconds(3600));
  }

  // Without the walk only rows and their files go.
  sweep_release_store(db(), false);
  EXPECT_FALSE(row_exists("Release", "id", idle));
  EXPECT_TRUE(row_exists("Release", "id", recent));
  EXPECT_TRUE(row_exists("Release", "id", old_published));
  EXPECT_FALSE(row_exists("ReleaseChunk", "hash", only_idle));
  EXPECT_FALSE(fs::exists(chunk_path(only_idle)));
  EXPECT_TRUE(row_exists("ReleaseChunk", "hash", shared));
  EXPECT_TRUE(fs::exists(chunk_path(shared)));
  EXPECT_TRUE(row_exists("ReleaseChunk", "hash", young));
  EXPECT_TRUE(fs::exists(chunk_path(young)));
  EXPECT_TRUE(fs::exists(chunk_path(stray)));

  sweep_release_store(db(), true);
  EXPECT_FALSE(fs::exists(chunk_path(stray)));
  EXPECT_TRUE(fs::exists(chunk_path(fresh_stray)));
  EXPECT_TRUE(fs::exists(chunk_path(young)));
  EXPECT_TRUE(fs::exists(chunk_path(shared)));
  for (const auto& p : {upper_file, other_name, in_tmp}) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(ReleaseStore, DelayedSweepRunsOnlyForTheLastDeletion) {
  const std::string h = hash_of(501);
  chunk_row(h, std::chrono::seconds(3600));
  put_chunk(h);
  // A later deletion makes the first delayed sweep stale.
  delayed_store_sweep(state().db, next_sweep_generation());
  // Advancing the generation makes the number handed to the first sweep outdated, so that sweep
  // must do nothing when it comes due during the wait below.
  next_sweep_generation();
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  EXPECT_TRUE(row_exists("ReleaseChunk", "hash", h));
  delayed_store_sweep(state().db, next_sweep_generation());
  EXPECT_TRUE(row_exists("ReleaseChunk", "hash", h));
  // Up to 30 s for the sweep to come and finish.
  for (int i = 0; i < 300 && (row_exists("ReleaseChunk", "hash", h) || fs::exists(chunk_path(h))); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(row_exists("ReleaseChunk", "hash", h));
  EXPECT_FALSE(fs::exists(chunk_path(h)));
}

TEST_F(ReleaseStore, CreationWritesRowsWithFirstSizesAndKeepsKnownSizes) {
  const std::string id = release("DRAFT", std::chrono::seconds(0));
  const std::string known = hash_of(301), a = hash_of(302);
  chunk_row(known, std::chrono::seconds(3600));
  const json::Value body = *json::parse(R"({"executable":"a.exe","files":[
      {"path":"a.exe","size":4194310,"chunks":[")" +
                                        a + R"(",")" + known + R"("]},
      {"path":"b","size":7,"chunks":[")" +
                                        a + R"("]}]})");
  const auto built = build_release_manifest(&body["executable"], nullptr, &body["files"]);
  // The first file is 4194310 bytes long, so its chunks have 4194304 and 6 bytes. The second file
  // uses the first chunk again with 7 bytes, but the size from the first appearance stays, and the
  // list has one entry per distinct hash.
  EXPECT_EQ(chunk_sizes(built), (std::vector<std::int64_t>{4194304, 6}));
  db().transaction([&](pg::Transaction& tx) {
    record_release_chunks(tx, id, built.chunk_hashes, chunk_sizes(built), format_iso_millis(now_millis()));
  });
  EXPECT_EQ(scalar(R"(SELECT "size" FROM "ReleaseChunk" WHERE "hash" = $1)", {a}), "4194304");
  // The row existed with size 4, and the 6 computed from this manifest does not overwrite it.
  EXPECT_EQ(scalar(R"(SELECT "size" FROM "ReleaseChunk" WHERE "hash" = $1)", {known}), "4");
  EXPECT_EQ(scalar(R"(SELECT count(*) FROM "ReleaseChunkRef" WHERE "releaseId" = $1)", {id}), "2");
}

TEST_F(ReleaseStore, SweepOverlappingACreationKeepsItsChunks) {
  // An old chunk that nothing references yet: the sweep's delete would take it, but a creation
  // that references it is under way.
  const std::string id = release("DRAFT", std::chrono::seconds(0));
  const std::string h = hash_of(401);
  chunk_row(h, std::chrono::seconds(3600));
  put_chunk(h);

  auto lease = db().acquire();
  auto tx = lease.begin();
  // The rows are written but not committed, so the sweep on another connection cannot see the new
  // reference yet.
  record_release_chunks(*tx, id, {h}, {4}, format_iso_millis(now_millis()));
  std::atomic<bool> swept{false};
  std::thread sweeper([&] {
    sweep_release_store(db(), false);
    swept = true;
  });
  // The creation commits once the sweep has met it: its delete waits for the creation's lock (or
  // the sweep is over without waiting).
  const auto sweep_waits = [&] {
    // Looks for a session of this database that is blocked on a lock while running the delete. The
    // pattern includes the closing quote, so a delete from "ReleaseChunkRef" does not match. It
    // depends on how the sweep's statement begins.
    return scalar(R"(SELECT count(*) FROM pg_stat_activity
                     WHERE datname = current_database() AND wait_event_type = 'Lock'
                       AND query LIKE 'DELETE FROM "ReleaseChunk"%')") != "0";
  };
  for (int i = 0; i < 3000 && !swept && !sweep_waits(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // This must not be an ASSERT: returning here would destroy a thread that is still joinable,
  // which ends the program. The commit below also releases the lock that the sweeper may be
  // waiting for, so it has to come before join().
  EXPECT_TRUE(swept || sweep_waits()) << "the sweep neither waited nor ended in 30 s";
  tx->commit();
  sweeper.join();

  EXPECT_TRUE(row_exists("ReleaseChunk", "hash", h));
  EXPECT_EQ(scalar(R"(SELECT count(*) FROM "ReleaseChunkRef" WHERE "hash" = $1)", {h}), "1");
  EXPECT_TRUE(fs::exists(chunk_path(h)));
}

}  // namespace
}  // namespace kovra

// Backups of real databases and their restore: with the real pg_dump and pg_restore, and with
// the portable JSON dump when no client tool is found.
#include "backup_test_util.h"
#include "ops/backup.h"
#include "ops/backup_json_dump.h"
#include "ops/restore.h"
#include "pg_fixture.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace backup_test;
using namespace kovra::ops;
using namespace std::chrono_literals;

namespace {

// Tables of our own beside the schema, with the column types the schema does not use.
constexpr const char* PROBE_SCHEMA = R"SQL(
CREATE TYPE "Mood" AS ENUM ('HAPPY', 'SAD');
CREATE TABLE "Probe" (
  id integer PRIMARY KEY, raw bytea, big int8, amount numeric, day date, at timestamptz, ratio float8,
  moods "Mood"[], tags text[], doc json, note text);
CREATE TABLE "a""b" (x text);
CREATE TABLE "NullDocument" (id integer PRIMARY KEY, doc jsonb NOT NULL, maybe jsonb);
)SQL";

// Rows in many tables: self-references (replies behind their parent, across insert batches),
// non-ASCII and control characters, NULLs, arrays, JSON documents that look like dump wrappers.
constexpr const char* SEED = R"SQL(
INSERT INTO "User"(id, email, username, "displayName", "passwordHash", "updatedAt", title, "createdAt") VALUES
  ('u1', 'ayse@example.com', 'ayşe', 'Ayşe Öztürk İğdır', '$argon2id$v=19$x', '2026-01-02 03:04:05.678', NULL, '2025-12-31 23:59:59.999'),
  ('u2', 'bob@example.com', 'bob', E'Bob "B" \\ tab\there\nline', 'h', '2026-01-02 03:04:05', '日本語 😀', DEFAULT);
INSERT INTO "Organization"(id, name, slug, "updatedAt") VALUES ('o1', 'Örnek Kuruluş', 'ornek', '2026-01-02 03:04:05');
INSERT INTO "OrganizationMember"("organizationId", "userId", role, permissions, "deniedPermissions") VALUES
  ('o1', 'u1', 'OWNER', '{channel.view,"with space","quote\"d"}', '{}'),
  ('o1', 'u2', 'MEMBER', '{}', '{project.delete}');
INSERT INTO "Project"(id, name, description, "ownerId", "updatedAt", "organizationId", slug) VALUES
  ('p1', 'Proje Ç', NULL, 'u1', '2026-01-02 03:04:05', 'o1', 'proje-c');
INSERT INTO "ProjectMember"("projectId", "userId", role, permissions) VALUES ('p1', 'u1', 'OWNER', '{a,b}'), ('p1', 'u2', 'TESTER', '{}');
INSERT INTO "ChannelCategory"(id, name, "projectId") VALUES ('c1', 'Genel', 'p1');
INSERT INTO "ProjectChannel"(id, name, type, "categoryId") VALUES ('ch1', 'sohbet', 'TEXT', 'c1'), ('ch2', 'duyuru', 'ANNOUNCEMENT', 'c1');
-- Replies before their parent in the table's physical order (one statement, so the foreign key
-- is checked at its end); the parent lands in the third insert batch of the loader.
INSERT INTO "ChannelMessage"(id, content, "channelId", "authorId", "parentId", "quotedMessageId", "createdAt", "editedAt")
  SELECT 'reply' || i, 'yanıt ' || i, 'ch1', 'u2', 'root', CASE WHEN i > 1 THEN 'reply' || (i - 1) END,
         '2026-01-02 03:04:05.678'::timestamp + i * interval '1 millisecond', NULL::timestamp
  FROM generate_series(1, 1200) i
  UNION ALL SELECT 'root', 'kök', 'ch1', 'u1', NULL, NULL, '2026-01-02 03:04:05', '2026-02-03 04:05:06.789';
INSERT INTO "ProjectDocument"(id, "projectId", "ownerId", title, content, "updatedAt") VALUES
  ('d1', 'p1', 'u1', 'Belge', '{"blocks":[{"type":"p","text":"çğ"}],"n":1.5,"big":12345678901234567890,"$kovra":"buffer","value":"AQID"}', '2026-01-02 03:04:05'),
  ('d2', 'p1', 'u1', 'Sarılı', '[{"$kovra":"bigint","value":"1"},null,true]', '2026-01-02 03:04:05'),
  ('d3', 'p1', 'u2', 'Bigint', '{"$kovra":"bigint","value":"7"}', '2026-01-02 03:04:05');
INSERT INTO "Release"(id, "projectId", channel, version, executable, "totalSize", manifest, "createdById") VALUES
  ('r1', 'p1', 'stable', '1.0.0', 'game.exe', 9007199254740993, '{"files":[{"path":"a/ç.dat","size":3}]}', 'u1');
INSERT INTO "InstanceSetting"(key, value) VALUES ('backupProbe', 'açık');
INSERT INTO "Session"(id, "tokenHash", "userId", "expiresAt") VALUES ('s1', 'hash', 'u1', '2027-01-01 00:00:00');
INSERT INTO "Probe" VALUES
  (1, '\x0102ff', 9223372036854775807, 12345678901234567890.123456789, '2026-01-02', '2026-01-02 05:04:05.678+02', 'NaN',
   '{HAPPY,SAD}', '{"a,b",NULL}', '{"$kovra":"buffer","value":"AQID","k":[1,2]}', E'ctrl \x01 char'),
  (2, '', -9223372036854775808, NULL, NULL, NULL, 'Infinity', '{}', NULL, '[]', NULL),
  (3, NULL, NULL, 0, '1999-12-31', '1970-01-01 00:00:00+00', -0.5, NULL, '{}', NULL, '');
INSERT INTO "a""b" VALUES ('quoted table');
-- The portable dump keeps times to the millisecond, as the schema's own columns are.
UPDATE "_kovra_migrations" SET "appliedAt" = date_trunc('milliseconds', "appliedAt");
INSERT INTO "NullDocument" VALUES (1, 'null', NULL), (2, '{"a":null}', '{"b":1}');
)SQL";

class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    source.exec(PROBE_SCHEMA);
    source.exec(SEED);
    fs::create_directories(data / "uploads");
    write_file(data / "uploads" / "avatar.png", "png");
  }

  BackupResult backup() {
    BackupRequest request;
    request.database_url = source.url() + "?schema=public";
    request.data_dir = data;
    request.target = dir / "backup.kovrabackup";
    request.version = "1.0.9";
    return create_backup(request);
  }

  void restore(const TestDb& target, const fs::path& archive) {
    RestoreRequest request;
    request.database_url = target.url();
    request.data_dir = dir / "restored";
    request.archive = archive;
    restore_backup(request);
  }

  TempDir dir;
  ScopedEnv tmp{"TMPDIR", dir.path().string()};
  TestDb source{true};
  fs::path data = dir / "data";
};

}  // namespace

TEST_F(RoundTrip, RealPgDumpAndPgRestore) {
  ScopedEnv bin("KOVRA_PG_BIN", std::nullopt);
  ScopedEnv installs("KOVRA_PG_INSTALLS", std::nullopt);
  const BackupResult result = backup();
  EXPECT_EQ(result.manifest["databaseFormat"], "postgres-custom");

  TestDb target(false);
  restore(target, result.path);
  EXPECT_EQ(target.snapshot(), source.snapshot());
  // With the extensions and the indexes of the message search, which use them.
  const std::string objects = source.extensions_and_indexes();
  EXPECT_NE(objects.find("pg_trgm\n"), std::string::npos);
  EXPECT_NE(objects.find("gin_trgm_ops"), std::string::npos);
  EXPECT_NE(objects.find("kovra_search_keys(content)"), std::string::npos);
  EXPECT_EQ(target.extensions_and_indexes(), objects);
  EXPECT_EQ(read_file(dir / "restored" / "uploads" / "avatar.png"), "png");
}

class NoClientTools : public RoundTrip {
 protected:
  TempDir empty;
  ScopedEnv bin{"KOVRA_PG_BIN", empty.path().string()};
  ScopedEnv installs{"KOVRA_PG_INSTALLS", empty.path().string()};
  ScopedEnv path{"PATH", empty.path().string()};
};

TEST_F(NoClientTools, PortableJsonDump) {
  const BackupResult result = backup();
  EXPECT_EQ(result.manifest["databaseFormat"], "kovra-postgres-json-v1");

  TestDb target(true);
  target.exec(PROBE_SCHEMA);
  restore(target, result.path);
  const std::string expected = source.snapshot();
  EXPECT_EQ(target.snapshot(), expected);
  EXPECT_EQ(target.extensions_and_indexes(), source.extensions_and_indexes());
  // The documents that look like wrappers came back as documents.
  EXPECT_EQ(target.db().fetch_all(R"(SELECT content::text FROM "ProjectDocument" WHERE id = 'd3')").at(0).str(0),
            R"({"value": "7", "$kovra": "bigint"})");

  // Restoring again over the restored rows replaces them.
  restore(target, result.path);
  EXPECT_EQ(target.snapshot(), expected);

  // A database without the schema is refused, not "restored" with nothing in it.
  TestDb bare(false);
  EXPECT_EQ(error_of([&] { restore(bare, result.path); }), MSG_JSON_DUMP_NO_SCHEMA);
}

TEST(JsonDump, DocumentOfASmallDatabase) {
  TempDir dir;
  TestDb db(false);
  write_json_dump(db.url(), dir / "empty.json");
  EXPECT_EQ(read_file(dir / "empty.json"), R"({"format":"kovra-postgres-json-v1","tables":[]})");

  db.exec(R"SQL(
    CREATE TABLE "a""b" (id int, raw bytea, at timestamptz, day date, big int8, note text, n float8);
    INSERT INTO "a""b" VALUES
      (1, '\x010203', '2026-01-02 05:04:05.678+02', '2026-01-02', 9007199254740993, E'ç\n"', 1.0),
      (2, '', NULL, NULL, NULL, NULL, 0.30000000000000004),
      (3, NULL, '2026-01-02 03:04:05+00', NULL, -1, '', NULL);
    CREATE TABLE empty_cols ();
    INSERT INTO empty_cols DEFAULT VALUES; INSERT INTO empty_cols DEFAULT VALUES; INSERT INTO empty_cols DEFAULT VALUES;
    CREATE TABLE "Z" (x int);
  )SQL");
  write_json_dump(db.url(), dir / "dump.json");
  EXPECT_EQ(
      read_file(dir / "dump.json"),
      R"({"format":"kovra-postgres-json-v1","tables":[{"name":"Z","rows":[]},{"name":"a\"b","rows":[)"
      R"({"id":1,"raw":{"$kovra":"buffer","value":"AQID"},"at":"2026-01-02T03:04:05.678Z","day":"2026-01-02T00:00:00.000Z","big":"9007199254740993","note":"ç\n\"","n":1},)"
      R"({"id":2,"raw":{"$kovra":"buffer","value":""},"at":null,"day":null,"big":null,"note":null,"n":0.30000000000000004},)"
      R"({"id":3,"raw":null,"at":"2026-01-02T03:04:05.000Z","day":null,"big":"-1","note":"","n":null}]},)"
      R"({"name":"empty_cols","rows":[{},{},{}]}]})");
}

TEST(JsonDump, OneSnapshotForAllTables) {
  TempDir dir;
  TestDb db(false);
  db.exec(
      R"(CREATE TABLE aaa_first (x text); CREATE TABLE zzz_last (x text); INSERT INTO aaa_first VALUES ('early');)");
  // Another session holds the last table while the dump starts, then adds a row and lets go.
  auto other = platform::pg::connect(db.url());
  other->exec_script("BEGIN; LOCK TABLE zzz_last IN ACCESS EXCLUSIVE MODE");
  std::string dump_error;
  std::thread dump([&] {
    try {
      write_json_dump(db.url(), dir / "dump.json");
    } catch (const std::exception& e) {
      dump_error = e.what();
    }
  });
  bool waiting = false;
  for (int i = 0; i < 200 && !waiting; ++i) {
    waiting =
        !db.db()
             .fetch_all("SELECT 1 FROM pg_stat_activity WHERE datname = $1 AND wait_event_type = 'Lock'", {db.name()})
             .empty();
    if (!waiting) std::this_thread::sleep_for(50ms);
  }
  other->exec_script("INSERT INTO zzz_last VALUES ('late'); COMMIT");
  dump.join();
  ASSERT_TRUE(waiting) << "the dump never waited for the lock";
  ASSERT_EQ(dump_error, "");
  EXPECT_EQ(
      read_file(dir / "dump.json"),
      R"({"format":"kovra-postgres-json-v1","tables":[{"name":"aaa_first","rows":[{"x":"early"}]},{"name":"zzz_last","rows":[]}]})");
}

TEST(JsonDumpLoader, ChecksSkipsAndRollsBack) {
  TempDir dir;
  TestDb db(false);
  db.exec(R"(CREATE TABLE parent (id int PRIMARY KEY, v text);
             CREATE TABLE child (id int PRIMARY KEY, parent int REFERENCES parent(id));
             INSERT INTO parent VALUES (1, 'before'); INSERT INTO child VALUES (1, 1);)");
  const std::string before = db.snapshot();
  auto load = [&](const std::string& document) {
    write_file(dir / "dump.json", document);
    return error_of([&] { read_json_dump(db.url(), dir / "dump.json"); });
  };

  for (const char* invalid : {R"({"format":"kovra-postgres-json-v1","tables":{}})", R"([])", R"({"tables":[]})",
                              R"({"format":"kovra-postgres-json-v2","tables":[]})", R"({"format":1,"tables":[]})"}) {
    EXPECT_EQ(load(invalid), MSG_JSON_DUMP_INVALID) << invalid;
  }
  EXPECT_NE(load("{"), MSG_JSON_DUMP_INVALID);  // the reader's own error

  // A failing insert rolls the truncation back with it.
  EXPECT_NE(load(R"({"format":"kovra-postgres-json-v1","tables":[{"name":"parent","rows":[{"id":2,"nope":1}]}]})"),
            "(no error)");
  EXPECT_EQ(db.snapshot(), before);
  EXPECT_NE(load(R"({"format":"kovra-postgres-json-v1","tables":[{"name":"parent","rows":[{"id":"x"}]}]})"),
            "(no error)");
  EXPECT_EQ(db.snapshot(), before);

  // Nothing to load: no change.
  EXPECT_EQ(load(R"({"format":"kovra-postgres-json-v1","tables":[]})"), "(no error)");
  EXPECT_EQ(db.snapshot(), before);

  // Children listed first, unknown tables and entries without rows passed over; emptying parent
  // empties child through the cascade.
  EXPECT_EQ(load(
                R"({"format":"kovra-postgres-json-v1","extra":1,"tables":[)"
                R"({"name":"child","rows":[{"id":5,"parent":7}]},{"name":"gone","rows":[{"a":1}]},{"name":"parent"},7,)"
                R"({"name":"parent","rows":[{"id":7,"v":"new"},{"v":"other order","id":8},{}]}]})"),
            "(no error)");
  EXPECT_EQ(db.snapshot(), "== child\n(5,7)\n== parent\n(7,new)\n(8,\"other order\")\n");

  // Many rows, a batch boundary between rows that refer to each other.
  std::string rows;
  for (int i = 1; i <= 1001; ++i)
    rows += (i > 1 ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"v\":\"r\"}";
  EXPECT_EQ(load(R"({"format":"kovra-postgres-json-v1","tables":[{"name":"parent","rows":[)" + rows + "]}]}"),
            "(no error)");
  EXPECT_EQ(db.db().fetch_all("SELECT count(*) FROM parent").at(0).i64(0), 1001);
}

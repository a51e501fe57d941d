// The restore procedure: when the hooks run, the manifest check, the folder swap, leftovers.
// A fake pg_restore stands in for the database step.
#include <gtest/gtest.h>

#include "backup.h"
#include "backup_archive.h"
#include "backup_test_util.h"

namespace fs = std::filesystem;
using namespace backup_test;
using namespace kovra::ops;

namespace {

std::vector<RawMember> with_members(const std::vector<RawMember>& more) {
  std::vector<RawMember> members = minimal_members();
  members.insert(members.end(), more.begin(), more.end());
  return members;
}

class Restore : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path());
    data = root / "data";
    write_file(data / "uploads" / "old.png", "old");
    write_file(data / "releases" / "old.bin", "old release");
  }

  fs::path archive(const std::vector<RawMember>& members) {
    const fs::path p = root / ("archive-" + std::to_string(++count) + ".kovrabackup");
    write_file(p, gzip_bytes(raw_tar(members)));
    return p;
  }

  // A request whose hooks note their calls in `calls` (and in the fake tool's log).
  RestoreRequest request(const fs::path& file, bool hooks = true) {
    RestoreRequest r;
    r.database_url = "postgresql://kovra:pa%3Ass@127.0.0.1:5432/kovra?schema=public";
    r.data_dir = data;
    r.archive = file;
    if (hooks) {
      r.stop_server = [this] {
        calls += "stop ";
        std::ofstream(tools.log_path(), std::ios::app) << "stop hook\n";
        return stop_result;
      };
      r.start_server = [this] {
        calls += "start ";
        return ActionResult::failure("ignored");
      };
    }
    return r;
  }

  bool temp_folders_left() const {
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (e.path().filename().string().rfind("kovra-restore-", 0) == 0) return true;
    }
    return false;
  }

  std::vector<std::string> data_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir root;
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  FakePgTools tools;
  fs::path data;
  std::string calls;
  ActionResult stop_result = ActionResult::success();
  int count = 0;
  const std::string manifest = R"({"format":1,"product":"Kovra Server","createdAt":"2026-01-02T03:04:05.678Z"})";
};

}  // namespace

TEST_F(Restore, ReplacesTheDatabaseAndTheFoldersBetweenTheHooks) {
  const fs::path file = archive({{"manifest.json", '0', manifest},
                                 {"database.dump", '0', "DUMP"},
                                 {"uploads", '5'},
                                 {"uploads/new.png", '0', "new"},
                                 {"uploads/ç/x", '0', "x"}});
  const BackupManifest result = restore_backup(request(file));
  EXPECT_EQ(result["createdAt"], "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(calls, "stop start ");

  // The tool ran after the stop, with the password only in its environment.
  const std::string log = tools.log();
  ASSERT_EQ(log.rfind("stop hook\npg_restore [--dbname] [postgresql://kovra@127.0.0.1:5432/kovra] [--clean] [--if-exists] "
                      "[--no-owner] [--no-acl] [--exit-on-error] [",
                      0),
            0u)
      << log;
  EXPECT_NE(log.find("/database.dump] PGPASSWORD=[pa:ss]\n"), std::string::npos) << log;

  EXPECT_EQ(read_file(data / "uploads" / "new.png"), "new");
  EXPECT_EQ(read_file(data / "uploads" / "ç" / "x"), "x");
  EXPECT_FALSE(fs::exists(data / "uploads" / "old.png"));
  // The archive carried no releases: that folder is untouched; the old uploads are set aside.
  EXPECT_EQ(read_file(data / "releases" / "old.bin"), "old release");
  const auto entries = data_entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], "releases");
  EXPECT_EQ(entries[1], "uploads");
  EXPECT_EQ(entries[2].rfind("uploads-before-restore-", 0), 0u);
  EXPECT_EQ(entries[2].size(), std::string("uploads-before-restore-2026-01-02_03-04-05-678").size());
  EXPECT_EQ(read_file(data / entries[2] / "old.png"), "old");
  EXPECT_FALSE(temp_folders_left());

  // A second restore sets the folder aside once more, under another stamp; an empty folder in
  // the archive replaces the live one by an empty one.
  restore_backup(request(archive({{"manifest.json", '0', manifest}, {"database.dump", '0', "D"}, {"uploads/", '5'}})));
  const auto again = data_entries();
  ASSERT_EQ(again.size(), 4u);
  EXPECT_NE(again[2], again[3]);
  EXPECT_TRUE(fs::is_empty(data / "uploads"));
}

TEST_F(Restore, CreatesAMissingDataDirectory) {
  fs::remove_all(data);
  data = root / "new" / "data";
  restore_backup(request(archive({{"manifest.json", '0', manifest}, {"database.dump", '0', "D"}, {"releases/r", '0', "r"}})));
  EXPECT_EQ(read_file(data / "releases" / "r"), "r");
  EXPECT_FALSE(fs::exists(data / "uploads"));
}

TEST_F(Restore, RefusalsComeBeforeTheStop) {
  struct Case {
    const char* what;
    std::vector<RawMember> members;
    std::string expected;
  } cases[] = {
      {"link", with_members({{"uploads/l", '2', "", "/etc"}}), std::string(MSG_ARCHIVE_LINK)},
      {"format as text", {{"manifest.json", '0', R"({"format":"1","product":"Kovra Server"})"}, {"database.dump", '0'}},
       std::string(MSG_NOT_A_BACKUP)},
      {"format 2", {{"manifest.json", '0', R"({"format":2,"product":"Kovra Server"})"}, {"database.dump", '0'}},
       std::string(MSG_NOT_A_BACKUP)},
      {"product in other case", {{"manifest.json", '0', R"({"format":1,"product":"kovra server"})"}, {"database.dump", '0'}},
       std::string(MSG_NOT_A_BACKUP)},
      {"no product", {{"manifest.json", '0', R"({"format":1})"}, {"database.dump", '0'}}, std::string(MSG_NOT_A_BACKUP)},
      {"not an object", {{"manifest.json", '0', R"([1])"}, {"database.dump", '0'}}, std::string(MSG_NOT_A_BACKUP)},
      {"not JSON", {{"manifest.json", '0', "{"}, {"database.dump", '0'}}, "EOF while parsing an object at line 1 column 1"},
      {"uploads as a file", with_members({{"uploads", '0', "not a folder"}}), std::string(MSG_ARCHIVE_UNEXPECTED) + "uploads"},
      {"releases as a file", with_members({{"releases", '0'}}), std::string(MSG_ARCHIVE_UNEXPECTED) + "releases"},
      // A header that declares more than any disk holds is refused before its content is read.
      {"declared size past the free space", with_members({{"uploads/zeros", '0', "", "", 1ull << 62}}),
       std::string(MSG_ARCHIVE_NO_SPACE)},
  };
  for (const auto& c : cases) {
    calls.clear();
    tools.clear_log();
    EXPECT_EQ(error_of([&] { restore_backup(request(archive(c.members))); }), c.expected) << c.what;
    EXPECT_EQ(calls, "") << c.what;
    EXPECT_EQ(tools.log(), "") << c.what;
    EXPECT_FALSE(temp_folders_left()) << c.what;
  }
  EXPECT_EQ(read_file(data / "uploads" / "old.png"), "old");

  RestoreRequest no_url = request(archive(minimal_members()));
  no_url.database_url.clear();
  EXPECT_EQ(error_of([&] { restore_backup(no_url); }), "Önce hedef PostgreSQL bağlantısını yapılandır.");
  EXPECT_NE(error_of([&] { restore_backup(request("")); }).find("No such file"), std::string::npos);
  EXPECT_EQ(calls, "");
}

TEST_F(Restore, FormatOneInAnyNumberFormPasses) {
  restore_backup(request(archive({{"manifest.json", '0', R"({"format":1.0,"product":"Kovra Server"})"},
                                  {"database.dump", '0', "D"}})));
  // No "databaseFormat": the dump goes to pg_restore.
  EXPECT_NE(tools.log().find("pg_restore [--dbname]"), std::string::npos);
}

TEST_F(Restore, AFailedStopEndsIt) {
  const fs::path file = archive(minimal_members());
  stop_result = ActionResult{};
  EXPECT_EQ(error_of([&] { restore_backup(request(file)); }), "Sunucu durdurulamadı.");
  stop_result = ActionResult::failure("Windows hizmeti durdurulamadı.");
  EXPECT_EQ(error_of([&] { restore_backup(request(file)); }), "Windows hizmeti durdurulamadı.");
  EXPECT_EQ(calls, "stop stop ");
  EXPECT_EQ(tools.log(), "stop hook\nstop hook\n");  // no database step
  EXPECT_FALSE(temp_folders_left());

  // Without a stop hook the start hook is never called.
  RestoreRequest only_start = request(file);
  only_start.stop_server = nullptr;
  calls.clear();
  restore_backup(only_start);
  EXPECT_EQ(calls, "");
}

TEST_F(Restore, AFailedDatabaseStepStartsTheServerAgainAndKeepsTheFolders) {
  ScopedEnv fail("FAKE_PG_EXIT", "1");
  ScopedEnv text("FAKE_PG_STDERR", "pg_restore: error: could not execute query");
  const fs::path file = archive({{"manifest.json", '0', manifest}, {"database.dump", '0', "D"}, {"uploads/new", '0', "n"}});
  const std::string message = error_of([&] { restore_backup(request(file)); });
  EXPECT_EQ(message.rfind("Command failed: " + (tools.bin() / "pg_restore").string() + " --dbname postgresql://kovra@", 0), 0u)
      << message;
  EXPECT_NE(message.find("\npg_restore: error: could not execute query"), std::string::npos);
  EXPECT_EQ(message.find("pa:ss"), std::string::npos);
  EXPECT_EQ(calls, "stop start ");
  EXPECT_EQ(data_entries(), (std::vector<std::string>{"releases", "uploads"}));
  EXPECT_EQ(read_file(data / "uploads" / "old.png"), "old");
  EXPECT_FALSE(temp_folders_left());

  // The portable dump against a database that is not there fails the same way.
  calls.clear();
  const fs::path json = archive({{"manifest.json", '0', R"({"format":1,"product":"Kovra Server","databaseFormat":"kovra-postgres-json-v1"})"},
                                 {"database.dump", '0', R"({"format":"kovra-postgres-json-v1","tables":[]})"}});
  RestoreRequest unreachable = request(json);
  unreachable.database_url = "postgresql://kovra@127.0.0.1:1/kovra";
  EXPECT_NE(error_of([&] { restore_backup(unreachable); }), "(no error)");
  EXPECT_EQ(calls, "stop start ");
}

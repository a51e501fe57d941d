// The restore procedure: when the hooks run, the manifest check, the folder swap, leftovers.
// A fake pg_restore stands in for the database step.
#include "ops/restore.h"

#include "backup_test_util.h"
#include "ops/backup_archive.h"
#include "os/process.h"
#include "support/loopback.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace backup_test;
using namespace kovra::ops;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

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

  fs::path record() const { return data / RESTORE_MARKER_FILE; }

  // A record as a restore killed half-way leaves it: its process has ended.
  void leave_stale_record(const std::string& archive) {
    platform::os::SpawnOptions options;
    options.program = "true";
    auto ended = platform::os::spawn(options);
    ended->wait();
    write_file(record(), R"({"archive": ")" + archive + R"(", "pid": )" + std::to_string(ended->pid()) +
                             R"(, "processStart": 1, "startedAt": "2026-01-02T03:04:05.678Z"})");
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
  // One transaction, so that a failed or killed load changes nothing.
  ASSERT_EQ(
      log.rfind("stop hook\npg_restore [--dbname] [postgresql://kovra@127.0.0.1:5432/kovra] [--clean] [--if-exists] "
                "[--no-owner] [--no-acl] [--exit-on-error] [--single-transaction] [",
                0),
      0u)
      << log;
  EXPECT_NE(log.find("/database.dump] PGPASSWORD=[pa:ss]\n"), std::string::npos) << log;
  EXPECT_EQ(tools.modes(), "600\n");  // the unpacked dump is the owner's alone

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
  restore_backup(
      request(archive({{"manifest.json", '0', manifest}, {"database.dump", '0', "D"}, {"releases/r", '0', "r"}})));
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
      {"format as text",
       {{"manifest.json", '0', R"({"format":"1","product":"Kovra Server"})"}, {"database.dump", '0'}},
       std::string(MSG_NOT_A_BACKUP)},
      {"format 2",
       {{"manifest.json", '0', R"({"format":2,"product":"Kovra Server"})"}, {"database.dump", '0'}},
       std::string(MSG_NOT_A_BACKUP)},
      {"product in other case",
       {{"manifest.json", '0', R"({"format":1,"product":"kovra server"})"}, {"database.dump", '0'}},
       std::string(MSG_NOT_A_BACKUP)},
      {"no product",
       {{"manifest.json", '0', R"({"format":1})"}, {"database.dump", '0'}},
       std::string(MSG_NOT_A_BACKUP)},
      {"not an object", {{"manifest.json", '0', R"([1])"}, {"database.dump", '0'}}, std::string(MSG_NOT_A_BACKUP)},
      {"not JSON",
       {{"manifest.json", '0', "{"}, {"database.dump", '0'}},
       "EOF while parsing an object at line 1 column 1"},
      {"uploads as a file", with_members({{"uploads", '0', "not a folder"}}),
       std::string(MSG_ARCHIVE_UNEXPECTED) + "uploads"},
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
  restore_backup(request(
      archive({{"manifest.json", '0', R"({"format":1.0,"product":"Kovra Server"})"}, {"database.dump", '0', "D"}})));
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
  const fs::path file =
      archive({{"manifest.json", '0', manifest}, {"database.dump", '0', "D"}, {"uploads/new", '0', "n"}});
  const std::string message = error_of([&] { restore_backup(request(file)); });
  EXPECT_EQ(message.rfind("Command failed: " + (tools.bin() / "pg_restore").string() + " --dbname postgresql://kovra@",
                          0),
            0u)
      << message;
  EXPECT_NE(message.find("\npg_restore: error: could not execute query"), std::string::npos);
  EXPECT_EQ(message.find("pa:ss"), std::string::npos);
  EXPECT_EQ(calls, "stop start ");
  EXPECT_EQ(data_entries(), (std::vector<std::string>{"releases", "uploads"}));
  EXPECT_EQ(read_file(data / "uploads" / "old.png"), "old");
  EXPECT_FALSE(temp_folders_left());

  // The portable dump against a database that is not there fails the same way.
  calls.clear();
  const fs::path json = archive(
      {{"manifest.json", '0', R"({"format":1,"product":"Kovra Server","databaseFormat":"kovra-postgres-json-v1"})"},
       {"database.dump", '0', R"({"format":"kovra-postgres-json-v1","tables":[]})"}});
  RestoreRequest unreachable = request(json);
  unreachable.database_url = "postgresql://kovra@127.0.0.1:" + std::to_string(test_support::closed_port()) + "/kovra";
  EXPECT_NE(error_of([&] { restore_backup(unreachable); }), "(no error)");
  EXPECT_EQ(calls, "stop start ");
}

// The record in the data folder stands from before the stop until both the database and the
// folders are in place; a failure that changed nothing puts back what was there.
TEST_F(Restore, ItsRecordStandsFromTheStopUntilTheFoldersAreInPlace) {
  const fs::path file =
      archive({{"manifest.json", '0', manifest}, {"database.dump", '0', "D"}, {"uploads/new", '0', "n"}});
  std::optional<std::string> during_stop;
  RestoreRequest r = request(file);
  r.stop_server = [&] {
    during_stop = unfinished_restore(data);
    EXPECT_EQ(mode_of(record()), 0600u);
    return ActionResult::success();
  };
  restore_backup(r);
  EXPECT_EQ(during_stop, "Bir yedek yükleme sürüyor: " + file.string() + ". Bitmesini bekle.");
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(unfinished_restore(data), std::nullopt);

  // A rerun over a record left by a killed restore clears it.
  leave_stale_record("/elsewhere/old.kovrabackup");
  ASSERT_NE(unfinished_restore(data), std::nullopt);
  restore_backup(request(file));
  EXPECT_FALSE(fs::exists(record()));

  // Failures that changed nothing: a refused stop and a load that was rolled back.
  struct Case {
    const char* what;
    bool stale_before;
    bool stop_fails;
  } cases[] = {
      {"stop refused", false, true},
      {"stop refused over a stale record", true, true},
      {"load failed", false, false},
      {"load failed over a stale record", true, false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(record(), ec);
    if (c.stale_before) leave_stale_record("/elsewhere/old.kovrabackup");
    const std::string before = read_file(record());
    stop_result = c.stop_fails ? ActionResult::failure("Windows hizmeti durdurulamadı.") : ActionResult::success();
    ScopedEnv fail("FAKE_PG_EXIT", c.stop_fails ? std::nullopt : std::optional<std::string>("1"));
    EXPECT_NE(error_of([&] { restore_backup(request(file)); }), "(no error)") << c.what;
    EXPECT_EQ(fs::exists(record()), c.stale_before) << c.what;
    EXPECT_EQ(read_file(record()), before) << c.what;
  }
  stop_result = ActionResult::success();

  // While a restore runs (its record names a living process) another one is refused at once.
  const int pid = static_cast<int>(::getpid());
  write_file(record(), R"({"archive": "/a/b.kovrabackup", "pid": )" + std::to_string(pid) + R"(, "processStart": )" +
                           std::to_string(platform::os::process_start_time(pid).value()) + "}");
  calls.clear();
  EXPECT_EQ(error_of([&] { restore_backup(request(file)); }),
            "Bir yedek yükleme sürüyor: /a/b.kovrabackup. Bitmesini bekle.");
  EXPECT_EQ(calls, "");
}

// A folder that cannot be put in place leaves the restored database beside the old folders: the
// record stays and says what to run.
TEST_F(Restore, AFailureAmongTheFoldersKeepsTheRecord) {
  // A data folder whose path is so long that the set-aside name of "uploads" no longer fits in
  // a path (PATH_MAX), while the record and the staging name still do: the set-aside fails, for
  // the superuser too.
  fs::path deep = root.path();
  const std::size_t wanted = 4096 - 1 - std::string("uploads-before-restore-2026-01-02_03-04-05-678").size();
  while (deep.string().size() + 201 < wanted) deep /= std::string(200, 'd');
  deep /= std::string(wanted - deep.string().size() - 1, 'e');
  ASSERT_EQ(deep.string().size(), wanted);
  data = deep;
  write_file(data / "uploads" / "old.png", "old");
  const fs::path file =
      archive({{"manifest.json", '0', manifest}, {"database.dump", '0', "D"}, {"uploads/new", '0', "n"}});
  EXPECT_NE(error_of([&] { restore_backup(request(file)); }).find("File name too long"), std::string::npos);
  EXPECT_EQ(calls, "stop start ");
  EXPECT_EQ(unfinished_restore(data),
            "Yarım kalmış bir yedek yükleme var: " + file.string() +
                ". Veritabanı ile uploads ve releases klasörleri birbirini tutmayabilir; bu durumda sunucu "
                "çalıştırılmaz. Aynı yedeği yeniden yükle (konsolda \"Yedek yükle\" ya da kovra-server restore '" +
                file.string() + "').");
}

TEST(RestoreRecord, WhatItSays) {
  TempDir data;
  EXPECT_EQ(unfinished_restore(data.path()), std::nullopt);
  EXPECT_EQ(unfinished_restore(data / "missing"), std::nullopt);
  const std::string tail =
      ". Veritabanı ile uploads ve releases klasörleri birbirini tutmayabilir; bu durumda sunucu çalıştırılmaz. "
      "Aynı yedeği yeniden yükle (konsolda \"Yedek yükle\" ya da kovra-server restore ";
  struct Case {
    const char* record;
    std::string message;
  } cases[] = {
      {R"({"archive": "/b/it's here.kovrabackup", "pid": 0, "processStart": 1})",
       "Yarım kalmış bir yedek yükleme var: /b/it's here.kovrabackup" + tail + "'/b/it'\\''s here.kovrabackup')."},
      {R"({"archive": "/b/a.kovrabackup"})",
       "Yarım kalmış bir yedek yükleme var: /b/a.kovrabackup" + tail + "'/b/a.kovrabackup')."},
      // Unreadable or cut short: still a restore that did not finish.
      {"{\"archive\": \"/b/a.kov", "Yarım kalmış bir yedek yükleme var: (yedek dosyası bilinmiyor)" + tail + "DOSYA)."},
      {"", "Yarım kalmış bir yedek yükleme var: (yedek dosyası bilinmiyor)" + tail + "DOSYA)."},
  };
  for (const auto& c : cases) {
    write_file(data / RESTORE_MARKER_FILE, c.record);
    EXPECT_EQ(unfinished_restore(data.path()), c.message) << c.record;
  }
}

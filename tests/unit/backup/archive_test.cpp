// The archive writer (bytes of the gzip and tar layers, the folder walk) and the archive checks.
#include "backup_test_util.h"
#include "ops/backup.h"
#include "ops/backup_archive.h"
#include "ops/backup_tar.h"
#include "ops/restore.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace backup_test;
using namespace kovra::ops;

namespace {

std::string field(std::int64_t value, std::size_t width) {
  std::string f(width, '?');
  put_tar_number(f.data(), width, value);
  return f;
}

}  // namespace

TEST(TarFields, NumbersAreOctalUntilTheyDoNotFitThenBase256) {
  struct Case {
    std::int64_t value;
    std::size_t width;
    std::string bytes;
  } cases[] = {
      {0, 12, std::string("00000000000\0", 12)},
      {0644, 8, std::string("0000644\0", 8)},
      {(std::int64_t{1} << 33) - 1, 12, std::string("77777777777\0", 12)},  // 8 GiB - 1: the last octal size
      {std::int64_t{1} << 33, 12, std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12)},
      {(std::int64_t{1} << 40) + 5, 12, std::string("\x80\0\0\0\0\0\x01\0\0\0\0\x05", 12)},
      {-1, 12, std::string(12, '\xff')},
      {07777777, 8, std::string("7777777\0", 8)},
      {010000000, 8, std::string("\x80\0\0\0\0\x20\0\0", 8)},
  };
  for (const auto& c : cases) EXPECT_EQ(field(c.value, c.width), c.bytes) << c.value;
}

TEST(TarFields, PaxRecordLengthCountsItself) {
  EXPECT_EQ(pax_path_record("uploads/ç.png"), "23 path=uploads/ç.png\n");
  EXPECT_EQ(pax_path_record("uploads/ç/"), "20 path=uploads/ç/\n");
  // Around the step from two to three digits.
  for (std::size_t n = 85; n < 100; ++n) {
    const std::string record = pax_path_record("ç" + std::string(n, 'x'));
    EXPECT_EQ(std::to_string(record.size()) + " ", record.substr(0, record.find(' ') + 1)) << n;
  }
}

TEST(TarFields, NameFieldCutsBackToWholeCharacters) {
  const std::string name = std::string(99, 'a') + "ç";  // 101 bytes, ç straddles byte 100
  EXPECT_EQ(cut_utf8_bytes(name, 100), std::string(99, 'a'));
  EXPECT_EQ(cut_utf8_bytes("abc", 100), "abc");
  EXPECT_EQ(cut_utf8_bytes(std::string(100, 'b'), 100), std::string(100, 'b'));
}

// =============================================================================================
// A whole backup through create_backup, with a fake pg_dump.

class WrittenArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    data = root / "data";
    fs::create_directories(data / "uploads" / "sub");
    fs::create_directories(data / "uploads" / "ç");
    fs::create_directories(data / "releases");
    write_file(data / "releases" / "r.bin", "release");
    write_file(data / "uploads" / "b", "b");
    write_file(data / "uploads" / "B", "B");
    write_file(data / "uploads" / "a", "a");
    write_file(data / "uploads" / "ç.png", "png");
    write_file(data / "uploads" / "ç" / "x", "x");
    write_file(data / "uploads" / long_name, "long");
    write_file(data / "uploads" / "ro.txt", "read only");
    fs::permissions(data / "uploads" / "ro.txt",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    write_file(root / "outside" / "inner.txt", "through a link");
    fs::create_directory_symlink(root / "outside", data / "uploads" / "linkdir");
  }

  BackupResult backup(bool include_releases = false) {
    BackupRequest request;
    request.database_url = "postgresql://kovra:s3cr%40t@127.0.0.1:5432/kovra?schema=public";
    request.data_dir = data;
    request.target = root / "out" / "nested" / "a.kovrabackup";
    request.version = "9.9.9-test";
    request.include_releases = include_releases;
    return create_backup(request);
  }

  TempDir root;
  ScopedEnv tmp{"TMPDIR", (root / "").string()};
  FakePgTools tools;
  fs::path data;
  const std::string long_name = std::string(150, 'n');
};

TEST_F(WrittenArchive, LayoutOfTheArchive) {
  const BackupResult result = backup();
  ASSERT_TRUE(result.path.is_absolute());
  const std::string bytes = read_file(result.path);
  EXPECT_EQ(result.size, bytes.size());
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
  struct stat st {};
  ASSERT_EQ(::stat(result.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::stat(result.path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The dump pg_dump was given (password hashes and all) was the owner's alone from the start.
  EXPECT_EQ(tools.modes(), "600\n");

  // The raw members, meta members included.
  const std::string tar = gunzip_bytes(bytes);
  const auto headers = tar_headers(tar);
  std::vector<std::string> seen;
  for (const auto& h : headers) seen.push_back(std::string(1, h.type) + " " + h.name);
  const std::vector<std::string> expected = {
      "0 manifest.json",   "0 database.dump",
      "5 uploads",         "0 uploads/B",
      "0 uploads/a",       "0 uploads/b",
      "5 uploads/linkdir", "0 uploads/linkdir/inner.txt",
      "L ././@LongLink",   "0 uploads/" + std::string(92, 'n'),
      "0 uploads/ro.txt",  "5 uploads/sub",
      "x PaxHeader/kovra", "5 uploads/ç",
      "x PaxHeader/kovra", "0 uploads/ç/x",
      "x PaxHeader/kovra", "0 uploads/ç.png",
  };
  EXPECT_EQ(seen, expected);
  // Nothing after the two zero blocks.
  EXPECT_EQ(tar.size() % 512, 0u);
  EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));

  for (const auto& h : headers) {
    if (h.type == 'x') {
      EXPECT_EQ(h.magic, std::string("ustar\0"
                                     "00",
                                     8));
      EXPECT_EQ(h.mode, 0644u);
    } else {
      EXPECT_EQ(h.magic, std::string("ustar  \0", 8)) << h.name;
    }
  }
  auto find = [&](const std::string& name) {
    return *std::find_if(headers.begin(), headers.end(), [&](const TarHeader& h) { return h.name == name; });
  };
  EXPECT_EQ(find("uploads/ro.txt").mode, 0444u);
  EXPECT_EQ(find("uploads/a").mode, 0644u);
  EXPECT_EQ(find("uploads/sub").mode, 0755u);
  EXPECT_EQ(find("uploads/linkdir/inner.txt").content, "through a link");
  EXPECT_EQ(find("././@LongLink").content, "uploads/" + long_name + std::string(1, '\0'));
  EXPECT_EQ(find("database.dump").content, "FAKE DUMP");
  // The PAX records of the folder (with its slash) and of the files.
  std::vector<std::string> records;
  for (const auto& h : headers) {
    if (h.type == 'x') records.push_back(h.content);
  }
  EXPECT_EQ(records,
            (std::vector<std::string>{"20 path=uploads/ç/\n", "21 path=uploads/ç/x\n", "23 path=uploads/ç.png\n"}));

  // The manifest, byte for byte apart from its time.
  std::string manifest = find("manifest.json").content;
  const std::string key = "\"createdAt\": \"";
  const auto at = manifest.find(key);
  ASSERT_NE(at, std::string::npos) << manifest;
  const std::string created = manifest.substr(at + key.size(), 24);
  EXPECT_EQ(created.size(), 24u);
  for (std::size_t i = 0; i < created.size(); ++i) {
    const char c = created[i];
    const char shape = "0000-00-00T00:00:00.000Z"[i];
    EXPECT_TRUE(shape == '0' ? (c >= '0' && c <= '9') : c == shape) << created;
  }
  manifest.replace(at + key.size(), 24, "T");
  EXPECT_EQ(manifest, "{\n  \"format\": 1,\n  \"product\": \"Kovra Server\",\n  \"version\": \"9.9.9-test\",\n"
                      "  \"createdAt\": \"T\",\n  \"databaseFormat\": \"postgres-custom\",\n  \"includes\": {\n"
                      "    \"uploads\": true,\n    \"releases\": false\n  }\n}");
  EXPECT_EQ(result.manifest["createdAt"].get<std::string>().size(), 24u);
  EXPECT_EQ(result.manifest["includes"]["releases"], false);
}

TEST_F(WrittenArchive, PasswordReachesPgDumpThroughTheEnvironmentOnly) {
  const BackupResult result = backup();
  const std::string log = tools.log();
  EXPECT_EQ(log, "pg_dump [--dbname] [postgresql://kovra@127.0.0.1:5432/kovra] [--format=custom] [--no-owner] "
                 "[--no-acl] [--file] [" +
                     (root / "kovra-backup-").string() + log.substr(log.find("kovra-backup-") + 13, 8) +
                     "/database.dump] PGPASSWORD=[s3cr@t]\n");
  // The temporary folder is gone.
  for (const auto& entry : fs::directory_iterator(root.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind("kovra-backup-", 0), std::string::npos) << entry.path();
  }
}

TEST_F(WrittenArchive, OutsideToolsReadIt) {
  const BackupResult result = backup(true);
  const std::string file = shell_quoted(result.path.string());
  std::string out;
  EXPECT_EQ(shell("gzip -t " + file, &out), 0) << out;
  for (const std::string lister : {"tar --force-local -tzf ", "bsdtar -tf "}) {
    ASSERT_EQ(shell(lister + file, &out), 0) << out;
    EXPECT_NE(out.find("uploads/" + long_name + "\n"), std::string::npos) << lister << out;
    EXPECT_NE(out.find("uploads/ç.png\n"), std::string::npos) << lister << out;
    EXPECT_NE(out.find("releases/r.bin\n"), std::string::npos) << lister << out;
    EXPECT_EQ(out.find("PaxHeader"), std::string::npos) << lister << out;
    EXPECT_EQ(out.find("LongLink"), std::string::npos) << lister << out;
  }
  const fs::path unpacked = root / "unpacked";
  fs::create_directories(unpacked);
  ASSERT_EQ(shell("tar -xzf " + file + " -C " + shell_quoted(unpacked.string()), &out), 0) << out;
  EXPECT_EQ(read_file(unpacked / "uploads" / long_name), "long");
  EXPECT_EQ(read_file(unpacked / "uploads" / "ç" / "x"), "x");
  EXPECT_EQ(read_file(unpacked / "releases" / "r.bin"), "release");
}

TEST_F(WrittenArchive, IncludesFollowWhatExists) {
  fs::remove_all(data / "uploads");
  BackupResult result = backup(false);
  EXPECT_EQ(result.manifest["includes"], platform::json::Value::parse(R"({"uploads":false,"releases":false})"));
  result = backup(true);
  EXPECT_EQ(result.manifest["includes"], platform::json::Value::parse(R"({"uploads":false,"releases":true})"));
  fs::create_directory(data / "uploads");
  result = backup(false);
  std::vector<std::string> names;
  for (const auto& h : tar_headers(gunzip_bytes(read_file(result.path)))) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "database.dump", "uploads"}));
}

TEST_F(WrittenArchive, UnreadableTreesFailTheBackup) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& uploads)> spoil;
    std::string message_part;
  } cases[] = {
      {"broken link", [](const fs::path& u) { fs::create_symlink(u / "missing", u / "zz-broken"); }, "No such file"},
      {"link back to an open folder", [](const fs::path& u) { fs::create_directory_symlink(u, u / "sub" / "loop"); },
       "Too many levels of symbolic links"},
  };
  const auto fresh = [&] {
    fs::remove_all(data);
    fs::remove_all(root / "outside");
    SetUp();
  };
  // The earlier archive at the target stays as it was, and nothing is left beside it.
  const fs::path target = root / "out" / "nested" / "a.kovrabackup";
  const auto beside = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename().string());
    return names;
  };
  for (const auto& c : cases) {
    fresh();
    write_file(target, "earlier archive");
    c.spoil(data / "uploads");
    const std::string message = error_of([&] { backup(); });
    EXPECT_NE(message.find(c.message_part), std::string::npos) << c.what << ": " << message;
    EXPECT_EQ(read_file(target), "earlier archive") << c.what;
    EXPECT_EQ(beside(), std::vector<std::string>{"a.kovrabackup"}) << c.what;
  }
  // A file in place of the folder is archived as present and then fails when read.
  fresh();
  fs::remove_all(data / "uploads");
  write_file(data / "uploads", "not a folder");
  EXPECT_NE(error_of([&] { backup(); }).find("Not a directory"), std::string::npos);
}

TEST_F(WrittenArchive, FailuresBeforeTheArchiveLeaveTheTargetAlone) {
  const fs::path target = root / "out" / "nested" / "a.kovrabackup";
  write_file(target, "earlier archive");
  {
    ScopedEnv fail("FAKE_PG_EXIT", "3");
    ScopedEnv stderr_text("FAKE_PG_STDERR",
                          "  pg_dump: error: connection to postgresql://kovra:s3cr%40t@host failed \n");
    const std::string message = error_of([&] { backup(); });
    EXPECT_EQ(message,
              "Command failed: " + (tools.bin() / "pg_dump").string() +
                  " --dbname postgresql://kovra@127.0.0.1:5432/kovra --format=custom --no-owner --no-acl --file " +
                  message.substr(message.find(" --file ") + 8, message.find('\n') - message.find(" --file ") - 8) +
                  "\npg_dump: error: connection to postgresql://kovra:***@host failed");
    EXPECT_EQ(message.find("s3cr"), std::string::npos);
  }
  EXPECT_EQ(read_file(target), "earlier archive");

  // Not over a restore that did not finish: the archive would look whole.
  write_file(data / RESTORE_MARKER_FILE, R"({"archive": "/b/a.kovrabackup"})");
  EXPECT_EQ(error_of([&] { backup(); }), *unfinished_restore(data));
  EXPECT_EQ(read_file(target), "earlier archive");
  fs::remove(data / RESTORE_MARKER_FILE);

  BackupRequest empty;
  empty.target = root / "never";
  EXPECT_EQ(error_of([&] { create_backup(empty); }), "PostgreSQL yapılandırması bulunamadı.");
  EXPECT_FALSE(fs::exists(root / "never"));

  // An empty target fails when the archive is created, after the dump; the temporary folder goes.
  BackupRequest no_target;
  no_target.database_url = "postgresql://kovra@127.0.0.1/kovra";
  no_target.data_dir = data;
  EXPECT_NE(error_of([&] { create_backup(no_target); }), "(no error)");
  EXPECT_NE(tools.log().find("pg_dump [--dbname] [postgresql://kovra@127.0.0.1/kovra]"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(root.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind("kovra-backup-", 0), std::string::npos) << entry.path();
  }
}

// =============================================================================================
// Validation

namespace {

fs::path write_archive(const TempDir& dir, const std::string& name, const std::vector<RawMember>& members) {
  const fs::path p = dir / name;
  write_file(p, gzip_bytes(raw_tar(members)));
  return p;
}

std::vector<RawMember> with(std::vector<RawMember> members, const std::vector<RawMember>& more) {
  members.insert(members.end(), more.begin(), more.end());
  return members;
}

}  // namespace

TEST(ArchiveValidation, MembersAndNames) {
  TempDir dir;
  const std::string ok = "(ok)";
  struct Case {
    const char* what;
    std::vector<RawMember> members;
    std::string expected;
  } cases[] = {
      {"minimal", minimal_members(), ok},
      {"folders and files", with(minimal_members(), {{"uploads/", '5'}, {"releases", '5'}, {"releases/a/b", '0', "x"}}),
       ok},
      {"backslashes", with(minimal_members(), {{"uploads\\avatar.png", '0', "x"}}), ok},
      {"blanks around names", {{"  manifest.json ", '0', "{}"}, {"database.dump", '0', "d"}}, ok},
      {"duplicates", with(minimal_members(), minimal_members()), ok},
      {"symbolic link", with(minimal_members(), {{"uploads/l", '2', "", "/etc/passwd"}}),
       std::string(MSG_ARCHIVE_LINK)},
      {"hard link", with(minimal_members(), {{"uploads/h", '1', "", "manifest.json"}}), std::string(MSG_ARCHIVE_LINK)},
      {"dot-dot", with(minimal_members(), {{"../x", '0', "x"}}), std::string(MSG_ARCHIVE_UNSAFE_PATH)},
      {"dot-dot inside", with(minimal_members(), {{"uploads/../x", '0'}}), std::string(MSG_ARCHIVE_UNSAFE_PATH)},
      {"dot-dot last", with(minimal_members(), {{"uploads/..", '5'}}), std::string(MSG_ARCHIVE_UNSAFE_PATH)},
      {"dot-dot with backslash", with(minimal_members(), {{"uploads\\..\\..\\x", '0'}}),
       std::string(MSG_ARCHIVE_UNSAFE_PATH)},
      {"absolute", with(minimal_members(), {{"/manifest.json", '0'}}), std::string(MSG_ARCHIVE_UNSAFE_PATH)},
      {"drive", with(minimal_members(), {{"C:/x", '0'}}), std::string(MSG_ARCHIVE_UNSAFE_PATH)},
      {"drive without slash", with(minimal_members(), {{"c:x", '0'}}), std::string(MSG_ARCHIVE_UNSAFE_PATH)},
      {"dot prefix", with(minimal_members(), {{"./manifest.json", '0'}}),
       std::string(MSG_ARCHIVE_UNEXPECTED) + "./manifest.json"},
      {"letter case", with(minimal_members(), {{"Manifest.json", '0'}}),
       std::string(MSG_ARCHIVE_UNEXPECTED) + "Manifest.json"},
      {"look-alike folder", with(minimal_members(), {{"uploadsx", '0'}}),
       std::string(MSG_ARCHIVE_UNEXPECTED) + "uploadsx"},
      {"look-alike tree", with(minimal_members(), {{"releases2/a", '0'}}),
       std::string(MSG_ARCHIVE_UNEXPECTED) + "releases2/a"},
      {"reported with slashes", with(minimal_members(), {{"etc\\cron", '0'}}),
       std::string(MSG_ARCHIVE_UNEXPECTED) + "etc/cron"},
      {"character device", with(minimal_members(), {{"uploads/tty", '3'}}),
       std::string(MSG_ARCHIVE_UNEXPECTED) + "uploads/tty"},
      {"fifo", with(minimal_members(), {{"uploads/pipe", '6'}}), std::string(MSG_ARCHIVE_UNEXPECTED) + "uploads/pipe"},
      {"name reported before link", with(minimal_members(), {{"uploads/l", '2', "", "x"}, {"other", '0'}}),
       std::string(MSG_ARCHIVE_UNEXPECTED) + "other"},
      {"missing dump", {{"manifest.json", '0', "{}"}}, std::string(MSG_ARCHIVE_MISSING)},
      {"missing manifest", {{"database.dump", '0', "d"}, {"uploads", '5'}}, std::string(MSG_ARCHIVE_MISSING)},
      {"link reported before missing",
       {{"manifest.json", '0', "{}"}, {"uploads/l", '2', "", "x"}},
       std::string(MSG_ARCHIVE_LINK)},
      {"only blank names", {{"   ", '0', "x"}, {"\t", '5'}}, std::string(MSG_ARCHIVE_COUNT)},
      {"only a global header", {{"pax_global_header", 'g', "20 comment=kovra..\n"}}, std::string(MSG_ARCHIVE_COUNT)},
  };
  for (const auto& c : cases) {
    const fs::path archive = write_archive(dir, "case.kovrabackup", c.members);
    const std::string message = error_of([&] { validate_backup_archive(archive); });
    EXPECT_EQ(message == "(no error)" ? ok : message, c.expected) << c.what;
  }
  const fs::path archive = write_archive(dir, "trim.kovrabackup", {{"  manifest.json ", '0'}, {"database.dump", '0'}});
  EXPECT_EQ(validate_backup_archive(archive), (std::vector<std::string>{"manifest.json", "database.dump"}));
}

TEST(ArchiveValidation, DeclaredSizesMustFitTheRoom) {
  TempDir dir;
  // 2 + 4 bytes at the top, 5 + 3 below the folders.
  const fs::path archive = write_archive(dir, "sizes.kovrabackup",
                                         {{"manifest.json", '0', "{}"},
                                          {"database.dump", '0', "dump"},
                                          {"uploads/a", '0', "xxxxx"},
                                          {"releases/b", '0', "yyy"}});
  const std::string fits = "(no error)";
  const std::string full(MSG_ARCHIVE_NO_SPACE);
  const struct {
    std::uint64_t total, folders;
    const std::string& expected;
  } cases[] = {
      {14, UINT64_MAX, fits}, {13, UINT64_MAX, full}, {UINT64_MAX, 8, fits}, {UINT64_MAX, 7, full}, {0, 0, full}};
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] {
                validate_backup_archive(archive, UnpackSpace{c.total, c.folders});
              }),
              c.expected)
        << c.total << " " << c.folders;
  }
}

TEST(ArchiveValidation, FileSizeAndDamage) {
  TempDir dir;
  const std::string good = gzip_bytes(raw_tar(minimal_members()));
  auto check = [&](const std::string& bytes) {
    write_file(dir / "a", bytes);
    return error_of([&] { validate_backup_archive(dir / "a"); });
  };
  EXPECT_EQ(check(good), "(no error)");
  EXPECT_EQ(check(std::string(63, 'x')), MSG_ARCHIVE_SIZE);
  EXPECT_NE(check(std::string(64, 'x')), MSG_ARCHIVE_SIZE);  // size passes, the gzip header does not
  EXPECT_NE(check(std::string(64, 'x')), "(no error)");
  // Damage anywhere: deflate data, the CRC in the trailer, the length, a cut end.
  std::string flipped = good;
  flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x55);
  EXPECT_NE(check(flipped), "(no error)");
  std::string bad_crc = good;
  bad_crc[good.size() - 8] = static_cast<char>(bad_crc[good.size() - 8] ^ 1);
  EXPECT_NE(check(bad_crc), "(no error)");
  std::string bad_length = good;
  bad_length[good.size() - 1] = static_cast<char>(bad_length[good.size() - 1] ^ 1);
  EXPECT_NE(check(bad_length), "(no error)");
  EXPECT_NE(check(good.substr(0, good.size() - 4)), "(no error)");
  // A tar stream without gzip is no archive of ours.
  EXPECT_NE(check(raw_tar(minimal_members())), "(no error)");

  EXPECT_EQ(error_of([&] { validate_backup_archive(dir.path()); }), MSG_ARCHIVE_SIZE);
  EXPECT_NE(error_of([&] { validate_backup_archive(dir / "missing"); }).find("No such file"), std::string::npos);
  EXPECT_NE(error_of([&] { validate_backup_archive(""); }).find("No such file"), std::string::npos);

  // Sparse files at the upper bound: one byte more is refused by size, the bound itself is not.
  for (const std::uint64_t size : {ARCHIVE_MAX_BYTES, ARCHIVE_MAX_BYTES + 1}) {
    write_file(dir / "big", "");
    ASSERT_EQ(::truncate((dir / "big").c_str(), static_cast<off_t>(size)), 0);
    const std::string message = error_of([&] { validate_backup_archive(dir / "big"); });
    if (size == ARCHIVE_MAX_BYTES) {
      EXPECT_NE(message, MSG_ARCHIVE_SIZE);
    } else {
      EXPECT_EQ(message, MSG_ARCHIVE_SIZE);
    }
  }
}

namespace {

// Header blocks of tiny folder members named `prefix` and a number, made fast for archives of
// millions of members: the headers differ only in their names, so each checksum is the
// template's plus the name's bytes.
class NumberedFolders {
 public:
  explicit NumberedFolders(std::string prefix) : prefix_(std::move(prefix)), template_(raw_tar({{"", '5'}}, false)) {
    std::memset(template_.data() + 148, ' ', 8);
    for (const unsigned char c : template_) base_sum_ += c;
  }

  // Appends the header of member `n` to `out`.
  void append(std::string& out, std::size_t n) const {
    const std::size_t at = out.size();
    out += template_;
    char* h = out.data() + at;
    const std::string name = prefix_ + std::to_string(n);
    std::memcpy(h, name.data(), name.size());
    unsigned sum = base_sum_;
    for (const unsigned char c : name) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
  }

 private:
  std::string prefix_;
  std::string template_;
  unsigned base_sum_ = 0;
};

// A gzip stream written to a file as it is fed. A copy continues the same stream into another
// file: that file gets the bytes written so far, and the copy gets the compressor's state.
class ForkableGzip {
 public:
  ForkableGzip(const fs::path& file, int level) : file_(file), out_(file, std::ios::binary | std::ios::trunc) {
    if (deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflate");
  }
  ForkableGzip(ForkableGzip& from, const fs::path& file) : file_(file) {
    from.out_.flush();
    fs::copy_file(from.file_, file, fs::copy_options::overwrite_existing);
    out_.open(file, std::ios::binary | std::ios::app);
    if (deflateCopy(&z_, &from.z_) != Z_OK) throw std::runtime_error("deflate copy");
  }
  ForkableGzip(const ForkableGzip&) = delete;
  ForkableGzip& operator=(const ForkableGzip&) = delete;
  ~ForkableGzip() { deflateEnd(&z_); }

  void write(std::string_view data, int flush = Z_NO_FLUSH) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    int rc;
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf_);
      z_.avail_out = sizeof buf_;
      rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      out_.write(buf_, static_cast<std::streamsize>(sizeof buf_ - z_.avail_out));
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  void finish(std::string_view last) {
    write(last, Z_FINISH);
    out_.close();
    if (!out_) throw std::runtime_error("cannot write " + file_.string());
  }

 private:
  fs::path file_;
  std::ofstream out_;
  z_stream z_{};
  char buf_[1 << 16];
};

}  // namespace

TEST(ArchiveValidation, MemberCountLimit) {
  TempDir dir;
  const NumberedFolders folders("uploads/");
  std::string one;
  folders.append(one, 7);
  ASSERT_EQ(one, raw_tar({{"uploads/7", '5'}}, false));

  // The archive of exactly the most members and the one of a member more, made in one pass: the
  // two required members and tiny folders behind them, compressed fast; the longer one goes on
  // from a copy of the shorter one's stream before its end blocks.
  const fs::path at_limit = dir / "limit.kovrabackup";
  const fs::path over = dir / "over.kovrabackup";
  {
    ForkableGzip limit(at_limit, 1);
    limit.write(raw_tar(minimal_members(), false));
    std::string blocks;
    for (std::size_t i = 2; i < ARCHIVE_MAX_MEMBERS; ++i) {
      folders.append(blocks, i);
      if (blocks.size() >= (1u << 20)) {
        limit.write(blocks);
        blocks.clear();
      }
    }
    limit.write(blocks);
    ForkableGzip more(limit, over);
    const std::string end_blocks(1024, '\0');
    limit.finish(end_blocks);
    std::string last;
    folders.append(last, ARCHIVE_MAX_MEMBERS);
    more.finish(last + end_blocks);
  }
  EXPECT_EQ(validate_backup_archive(at_limit).size(), ARCHIVE_MAX_MEMBERS);
  EXPECT_EQ(error_of([&] { validate_backup_archive(over); }), MSG_ARCHIVE_COUNT);
}

TEST(ArchiveUnpacking, WritesMembersAtTheirCheckedNames) {
  TempDir dir;
  const fs::path archive = write_archive(dir, "a.kovrabackup",
                                         {{"manifest.json", '0', "first"},
                                          {"database.dump", '0', "dump"},
                                          {"uploads\\win\\a.png", '0', "png"},
                                          {" uploads/spaced ", '0', "s"},
                                          {"releases/", '5'},
                                          {"manifest.json", '0', "second"}});
  ASSERT_NO_THROW(validate_backup_archive(archive));
  const fs::path out = dir / "out";
  fs::create_directory(out);
  unpack_backup_archive(archive, out);
  EXPECT_EQ(read_file(out / "manifest.json"), "second");
  EXPECT_EQ(read_file(out / "uploads" / "win" / "a.png"), "png");
  EXPECT_EQ(read_file(out / "uploads" / "spaced"), "s");
  EXPECT_TRUE(fs::is_directory(out / "releases"));

  // An archive swapped for a hostile one after its check still cannot place a link.
  const fs::path swapped = write_archive(dir, "b.kovrabackup", with(minimal_members(), {{"uploads/l", '2', "", "/"}}));
  EXPECT_EQ(error_of([&] { unpack_backup_archive(swapped, out); }), MSG_ARCHIVE_LINK);
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "uploads" / "l")));
}

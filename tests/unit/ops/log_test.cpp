#include "ops/log.h"

#include "pg/pg.h"
#include "test_util.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kovra::ops::OpsLog;

// The lines of the log without their "[time stamp] " prefix.
std::vector<std::string> messages(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::string text = ops_test::read_file(file);
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    std::string line = text.substr(start, lf - start);
    start = lf == std::string::npos ? text.size() : lf + 1;
    EXPECT_EQ(line.substr(0, 1), "[");
    EXPECT_EQ(line.substr(25, 2), "] ") << line;
    out.push_back(line.substr(27));
  }
  return out;
}

TEST(TimeStamps, HaveTheirFixedShapes) {
  EXPECT_EQ(kovra::ops::utc_timestamp_at(1767323045678LL), "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(kovra::ops::utc_timestamp_at(1767225599999LL), "2025-12-31T23:59:59.999Z");
  EXPECT_EQ(kovra::ops::utc_timestamp_at(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(kovra::ops::file_stamp_from("2026-01-02T03:04:05.678Z"), "2026-01-02_03-04-05-678");
  EXPECT_EQ(kovra::ops::backup_file_name_from("2026-01-02T03:04:05.678Z"),
            "Kovra-Server-Backup-2026-01-02-0304.kovrabackup");

  ops_test::ScopedEnv tz("TZ", "Pacific/Kiritimati");  // UTC+14: the stamp stays UTC
  const std::string now = kovra::ops::utc_timestamp_now();
  ASSERT_EQ(now.size(), 24u);
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(kovra::ops::file_stamp_now().size(), 23u);
  EXPECT_EQ(kovra::ops::default_backup_file_name().size(),
            std::string("Kovra-Server-Backup-2026-01-02-0304.kovrabackup").size());
}

class OpsLogTest : public ::testing::Test {
 protected:
  ops_test::TempDir dir;
  std::filesystem::path file = dir / "sub" / "server.log";
  OpsLog log{file};
};

TEST_F(OpsLogTest, CleansMessagesAndRemembersErrorLines) {
  struct Case {
    const char* message;
    bool written;
    const char* line;  // as it stands in the file
    bool becomes_error;
  };
  const Case cases[] = {
      {"\x1b[31m\x1b[0m  \t ", false, nullptr, false},
      {"", false, nullptr, false},
      {"\x1b[1;31mFAILED\x1b[0m   ", true, "FAILED", true},
      {"  Sunucu başladı\n", true, "Sunucu başladı", false},
      {"Bağlantı HaTa verdi", true, "Bağlantı HaTa verdi", true},
      {"relation \"x\" DOES NOT EXIST", true, "relation \"x\" DOES NOT EXIST", true},
      {"warning: disk almost full", true, "warning: disk almost full", false},
      {"connect ECONNREFUSED 127.0.0.1:5432", true, "connect ECONNREFUSED 127.0.0.1:5432", true},
      {"password Authentication rejected", true, "password Authentication rejected", true},
      {"\x1b[2Kpartial code stays", true, "\x1b[2Kpartial code stays", false},
      {"ERRORS\xff in invalid UTF-8", true, "ERRORS\xff in invalid UTF-8", true},
  };
  std::vector<std::string> expected_lines;
  std::string expected_error;
  for (const auto& c : cases) {
    EXPECT_EQ(kovra::ops::append_log(log, c.message), c.written) << c.message;
    if (c.written) expected_lines.push_back(c.line);
    if (c.becomes_error) expected_error = c.line;
    EXPECT_EQ(kovra::ops::last_log_error(log), expected_error) << c.message;
  }
  EXPECT_EQ(messages(file), expected_lines);
  EXPECT_EQ(ops_test::mode_of(file), 0600u);
  EXPECT_EQ(ops_test::mode_of(dir / "sub"), 0700u);
}

TEST_F(OpsLogTest, TheLastErrorIsCutTo600Utf16UnitsButTheLineIsWhole) {
  const std::string long_error = "error " + std::string(694, 'x');
  kovra::ops::append_log(log, long_error);
  EXPECT_EQ(kovra::ops::last_log_error(log), long_error.substr(0, 600));
  EXPECT_EQ(messages(file).back(), long_error);

  // 599 BMP characters and an emoji (two units): the emoji would pass 600 and is left out.
  std::string text = "hata";
  for (int i = 0; i < 595; ++i) text += "ç";
  kovra::ops::append_log(log, text + "😀");
  EXPECT_EQ(kovra::ops::last_log_error(log), text);
  text.pop_back();
  text.pop_back();  // 598 characters: the emoji fits exactly
  kovra::ops::append_log(log, text + "😀");
  EXPECT_EQ(kovra::ops::last_log_error(log), text + "😀");
}

TEST_F(OpsLogTest, MasksPasswordsOfUrlsAndConnectionStrings) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"connect postgresql://kovra:s3cr%40t@db:5432/x?schema=public failed",
       "connect postgresql://kovra:***@db:5432/x?schema=public failed"},
      {"url=postgres://user@host/db", "url=postgres://user@host/db"},
      {"host=h password=hunter2 dbname=x", "host=h password=*** dbname=x"},
      {"PGPASSWORD='a b' pg_dump", "PGPASSWORD=*** pg_dump"},
      {"the password is long", "the password is long"},
  };
  for (const auto& c : cases) EXPECT_EQ(kovra::ops::mask_secrets(c.in), c.out) << c.in;
  kovra::ops::append_log(log, "Error: postgresql://u:topsecret@h/db");
  EXPECT_EQ(ops_test::read_file(file).find("topsecret"), std::string::npos);
  EXPECT_EQ(kovra::ops::last_log_error(log).find("topsecret"), std::string::npos);
}

TEST_F(OpsLogTest, ConcurrentAppendsGiveWholeLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i)
        kovra::ops::append_log(log, "thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  const auto lines = messages(file);
  EXPECT_EQ(lines.size(), 800u);
  for (const auto& l : lines) EXPECT_EQ(l.rfind("thread ", 0), 0u) << l;
}

TEST(TailLines, ReturnsTheLastNonEmptyLines) {
  ops_test::TempDir dir;
  EXPECT_EQ(kovra::ops::tail_lines(dir / "missing.log", 120), "");

  const auto small = dir / "small.log";
  ops_test::write_file(small, "a\n\nb\r\n\n\nc\nd");
  EXPECT_EQ(kovra::ops::tail_lines(small, 120), "a\nb\r\nc\nd");
  EXPECT_EQ(kovra::ops::tail_lines(small, 2), "c\nd");
  EXPECT_EQ(kovra::ops::tail_lines(small, 0), "");

  std::string blanks;
  for (int i = 0; i < 300; ++i) blanks += "entry " + std::to_string(i) + "\n\n";
  ops_test::write_file(small, blanks);
  const std::string tail = kovra::ops::tail_lines(small, 120);
  EXPECT_EQ(tail.substr(0, 10), "entry 180\n");
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 119);

  // A 3 MiB file: only the last MiB is read, and the partial first line of that window is
  // dropped. Lines are 100 bytes, so the window starts inside a line.
  const auto big = dir / "big.log";
  std::string text;
  const std::string fill(90, 'x');
  for (int i = 0; text.size() < 3u * 1048576; ++i) {
    char num[16];
    std::snprintf(num, sizeof num, "%08d", i);
    text += std::string(num) + fill + "\n";  // 99 bytes + LF
  }
  text += "\xff\xfe tail\n";
  ops_test::write_file(big, text);
  const std::string all = kovra::ops::tail_lines(big, 1000000);
  const std::size_t window_start = text.size() - 1048576;
  const std::size_t first_full = text.find('\n', window_start) + 1;
  const std::string first_line = text.substr(first_full, 99);
  EXPECT_EQ(all.substr(0, 99), first_line);
  EXPECT_EQ(all.substr(all.size() - 11), "\xEF\xBF\xBD\xEF\xBF\xBD tail");
}

TEST(ErrorChain, HeadAndLinesOfNestedErrors) {
  const auto refused = std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::connection_refused)));
  const auto refused_db = std::make_exception_ptr(
      platform::pg::Error("connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server "
                          "running on that host and accepting TCP/IP connections?"));
  const auto server_error = std::make_exception_ptr(platform::pg::Error("relation \"x\" does not exist", "42P01"));
  const auto auth_failed =
      std::make_exception_ptr(platform::pg::Error("connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  "
                                                  "password authentication failed for user \"kovra\""));
  const auto other_db = std::make_exception_ptr(platform::pg::Error("server closed the connection unexpectedly"));
  const auto plain = std::make_exception_ptr(std::runtime_error("göç uygulanamadı: 20260831004247_init"));

  // One error without causes: one line.
  EXPECT_EQ(kovra::ops::format_error_chain(plain), "Error: göç uygulanamadı: 20260831004247_init");
  EXPECT_EQ(kovra::ops::error_head_message(plain), "göç uygulanamadı: 20260831004247_init");

  // The server's own message wins over the context above it.
  std::exception_ptr e;
  try {
    try {
      std::rethrow_exception(server_error);
    } catch (...) {
      std::throw_with_nested(std::runtime_error("göç uygulanamadı: 20260831004247_init"));
    }
  } catch (...) {
    e = std::current_exception();
  }
  EXPECT_EQ(kovra::ops::error_head_message(e), "relation \"x\" does not exist");
  EXPECT_EQ(kovra::ops::format_error_chain(e),
            "Error: relation \"x\" does not exist\n    nedeni: relation \"x\" does not exist");

  // A context over a database error over a refused connection: three lines.
  try {
    try {
      try {
        std::rethrow_exception(refused);
      } catch (...) {
        std::throw_with_nested(std::runtime_error("database client failed"));
      }
    } catch (...) {
      std::throw_with_nested(std::runtime_error("Veritabanına bağlanılamadı"));
    }
  } catch (...) {
    e = std::current_exception();
  }
  const std::string refused_text = std::system_error(std::make_error_code(std::errc::connection_refused)).what();
  EXPECT_EQ(kovra::ops::format_error_chain(e),
            "Error: connect ECONNREFUSED\n    nedeni: database client failed\n    nedeni: " + refused_text);

  struct Case {
    std::exception_ptr error;
    const char* head;
  };
  const Case cases[] = {
      {refused_db, "connect ECONNREFUSED"},
      {auth_failed, "password authentication failed for user \"kovra\""},
      {other_db, "server closed the connection unexpectedly"},
      {std::make_exception_ptr(42), "unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(kovra::ops::error_head_message(c.error), c.head);
}

}  // namespace

// Finding the client tools, running outside commands, passwords for the tools, temporary folders.
#include "ops/pgtools.h"

#include "backup_test_util.h"
#include "os/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace backup_test;
using namespace kovra::ops;

namespace {

// A tool that prints "<name>" on --version and exits with `code`.
void make_tool(const fs::path& file, int code = 0) {
  // The arguments are ignored, so the exit code alone decides whether the search accepts the tool.
  // Calling this again for the same path replaces the script.
  write_script(file, "echo probe\nexit " + std::to_string(code) + "\n");
}

}  // namespace

// Runs of digits compare as numbers and the text between them without regard to case, so 13 is
// above 9.6 and 015 equals 15. The twenty-digit pair exceeds 64 bits, so the digits cannot be
// compared through a built-in integer of that width.
TEST(PgVersions, Ordering) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // sign of a against b
  } cases[] = {
      {"16", "9.6", 1},
      {"9.6", "9.5", 1},
      {"10", "9", 1},
      {"015", "15", 0},
      {"16.1", "16", 1},
      {"15", "15", 0},
      {"PostgreSQL 16", "postgresql 15", 1},
      {"a", "B", -1},
      {"13", "9.6", 1},
      {"99999999999999999999", "99999999999999999998", 1},
  };
  for (const auto& c : cases) {
    const auto order = compare_pg_installs(c.a, c.b);
    const int sign = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.expected) << c.a << " vs " << c.b;
  }
  // A part ends wherever digits begin or end, and the flag marks the numeric ones. Separators stay
  // in the text parts.
  EXPECT_EQ(parse_pg_version("postgresql-x64-16"),
            (std::vector<VersionPart>{{"postgresql-x", false}, {"64", true}, {"-", false}, {"16", true}}));
}

TEST(PgTools, SearchOrder) {
  TempDir dir;
  const fs::path installs = dir / "installs";
  // Created out of order on purpose: sorting the names as text would put 9.6 first, while by
  // version 16 leads.
  for (const char* v : {"9.6", "16", "13"}) make_tool(installs / v / "bin" / "pg_dump");
  write_file(installs / "not-a-folder", "");
  ScopedEnv root("KOVRA_PG_INSTALLS", installs.string());
  // Keeps tools installed on the machine out of the search. The fake tools still run, since they
  // name /bin/sh by its full path and use only shell builtins.
  ScopedEnv path("PATH", (dir / "path").string());

  {
    ScopedEnv bin("KOVRA_PG_BIN", std::nullopt);
    // Newest installation first and the bare name last. The plain file beside the version folders
    // gives no candidate.
    EXPECT_EQ(pg_tool_candidates("pg_dump"),
              (std::vector<fs::path>{installs / "16/bin/pg_dump", installs / "13/bin/pg_dump",
                                     installs / "9.6/bin/pg_dump", "pg_dump"}));
    EXPECT_EQ(find_pg_tool("pg_dump"), installs / "16/bin/pg_dump");
    // A newest version whose tool does not run is passed over.
    make_tool(installs / "16" / "bin" / "pg_dump", 1);
    // Listing candidates does not run them, so the broken 16.1 leads the list, while the search
    // tries 16.1 and 16, sees both fail and settles on 13.
    make_tool(installs / "16.1" / "bin" / "pg_dump", 1);
    EXPECT_EQ(pg_tool_candidates("pg_dump").front(), installs / "16.1/bin/pg_dump");
    EXPECT_EQ(find_pg_tool("pg_dump"), installs / "13/bin/pg_dump");
  }
  {
    // KOVRA_PG_BIN names the folder and wins over every installation.
    make_tool(dir / "mine" / "pg_dump");
    ScopedEnv bin("KOVRA_PG_BIN", (dir / "mine").string());
    EXPECT_EQ(find_pg_tool("pg_dump"), dir / "mine" / "pg_dump");
  }
  {
    // Naming the program itself is no folder: that candidate fails and the search goes on.
    ScopedEnv bin("KOVRA_PG_BIN", (dir / "mine" / "pg_dump").string());
    // The candidate would be pg_dump/pg_dump, a path below a regular file, which cannot be
    // started.
    EXPECT_EQ(find_pg_tool("pg_dump"), installs / "13/bin/pg_dump");
  }
  {
    // Nothing installed: the bare name, found on PATH.
    ScopedEnv bin("KOVRA_PG_BIN", "");
    ScopedEnv none("KOVRA_PG_INSTALLS", "");
    make_tool(dir / "path" / "pg_restore");
    // The name is returned unresolved, so later runs depend on PATH again. Only pg_restore was put
    // there, which is why the search for pg_dump below fails.
    EXPECT_EQ(find_pg_tool("pg_restore"), fs::path("pg_restore"));
    EXPECT_EQ(error_of([] { find_pg_tool("pg_dump"); }),
              "pg_dump bulunamadı. PostgreSQL istemci araçlarını kur veya KOVRA_PG_BIN ile bin klasörünü belirt.");
  }
}

// A nonzero exit throws with the command line and the trimmed standard error. Standard output is
// left out of the message, and text on standard error alone is no failure.
TEST(OutsideCommands, OutputAndFailures) {
  TempDir dir;
  const fs::path prog = dir / "prog";
  write_script(prog, R"(
if [ "$1" = out ]; then echo "only stdout"; exit 2; fi
if [ "$1" = err ]; then echo "to stdout"; printf '  \n  first line\nsecond line  \n\n' >&2; exit 1; fi
if [ "$1" = env ]; then printf '%s|' "$KOVRA_TEST_VAR"; cat; echo "<end>"; echo "e" >&2; exit 0; fi
exit 0
)");
  {
    ScopedEnv var("KOVRA_TEST_VAR", "inherited");
    // The script runs cat, which would wait forever on an inherited terminal; an empty standard
    // input makes it end at once.
    CommandOutput out = run_external_command(prog, {"env"});
    EXPECT_EQ(out.stdout_text, "inherited|<end>\n");  // standard input is empty
    EXPECT_EQ(out.stderr_text, "e\n");
    // A variable passed with the call replaces the inherited one of the same name.
    out = run_external_command(prog, {"env"}, {{"KOVRA_TEST_VAR", "given"}});
    EXPECT_EQ(out.stdout_text, "given|<end>\n");
  }
  EXPECT_EQ(error_of([&] {
              run_external_command(prog, {"out", "a b"});
            }),
            "Command failed: " + prog.string() + " out a b");
  // Blank lines and spaces around the error text go, the break between its two lines stays, and
  // the password inside the URL argument is masked.
  EXPECT_EQ(error_of([&] {
              run_external_command(prog, {"err", "postgresql://u:pw@h/db"});
            }),
            "Command failed: " + prog.string() + " err postgresql://u:***@h/db\nfirst line\nsecond line");

  // Caught by hand rather than with error_of, because the nested cause has to be examined too.
  try {
    run_external_command(dir / "missing", {});
    FAIL() << "started a missing program";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), (dir / "missing").string() + " çalıştırılamadı");
    try {
      // Throws the stored cause if there is one and otherwise returns, so reaching the next line
      // means the cause was lost.
      std::rethrow_if_nested(e);
      FAIL() << "no cause";
    } catch (const std::system_error& cause) {
      EXPECT_EQ(cause.code().value(), ENOENT);
    }
  }
}

// The password is cut from the user part and the query and percent-decoded, so p%26w becomes p&w.
// When both places hold one, the query's wins. Everything after the first colon of the user part
// belongs to it, and the colons of a bracketed IPv6 host are left alone.
TEST(ToolPasswords, LeaveTheUrlAndGoToTheEnvironment) {
  struct Case {
    const char* url;
    const char* without;
    std::optional<std::string> password;
  } cases[] = {
      {"postgresql://kovra:s3cr%40t@db:5432/kovra", "postgresql://kovra@db:5432/kovra", "s3cr@t"},
      {"postgresql://kovra@db/kovra", "postgresql://kovra@db/kovra", std::nullopt},
      {"postgresql://db/kovra?sslmode=require&password=p%26w&x=1", "postgresql://db/kovra?sslmode=require&x=1", "p&w"},
      {"postgresql://u:@db/k", "postgresql://u@db/k", ""},
      {"postgresql://u:a:b@db/k?password=q", "postgresql://u@db/k", "q"},
      {"postgres://u:p@[::1]:5432", "postgres://u@[::1]:5432", "p"},
  };
  for (const auto& c : cases) {
    const ToolConnection split = split_connection_password(c.url);
    EXPECT_EQ(split.url, c.without) << c.url;
    EXPECT_EQ(split.password, c.password) << c.url;
    // An empty password is still a password and yields an environment entry; only a URL without
    // one yields none.
    EXPECT_EQ(tool_environment(split).empty(), !c.password.has_value()) << c.url;
  }
}

TEST(TempFolders, PrivateFreshAndBounded) {
  TempDir dir;
  {
    ScopedEnv tmp("TMPDIR", dir.path().string());
    const fs::path a = create_temp_dir("kovra-backup-");
    const fs::path b = create_temp_dir("kovra-backup-");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), dir.path());
    const std::string name = a.filename().string();
    // The prefix has 13 characters and is followed by 8 lowercase hexadecimal digits. The cleanup
    // relies on this shape to recognise its folders.
    ASSERT_EQ(name.size(), 13u + 8u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 13), std::string::npos) << name;
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // It names its maker.
    const std::string pid = std::to_string(::getpid());
    // The start time is stored beside the process number because the system reuses numbers, so the
    // number alone could point to a later process.
    EXPECT_EQ(read_file(a / TEMP_DIR_OWNER_FILE),
              pid + " " + std::to_string(platform::os::process_start_time(::getpid()).value()) + "\n");
    {
      // The guard must remove the folder with its contents, hence the nested file.
      TempDirGuard guard(a);
      write_file(a / "x" / "y", "z");
    }
    EXPECT_FALSE(fs::exists(a));
  }
  ScopedEnv tmp("TMPDIR", (dir / "does-not-exist").string());
  EXPECT_EQ(error_of([] { create_temp_dir("kovra-restore-"); }), "geçici klasör oluşturulamadı");
}

// What killed backups and restores left goes; what a running one uses, and what is not ours to
// judge, stays.
TEST(TempFolders, StaleOnesOfEndedProcessesAreRemoved) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  platform::os::SpawnOptions options;
  options.program = "true";
  auto ended = platform::os::spawn(options);
  // Waiting ensures that the process has ended before its number is used as that of a dead owner.
  ended->wait();
  const std::string own = std::to_string(::getpid());
  // Appending a digit to this below gives a living process number with a different start time,
  // which must count as a dead owner.
  const std::string own_start = std::to_string(platform::os::process_start_time(::getpid()).value());
  struct Case {
    const char* name;
    std::optional<std::string> owner;  // the owner record; none: no record
    bool removed;
  } cases[] = {
      {"kovra-backup-0000000a", std::to_string(ended->pid()) + " 12345\n", true},
      {"kovra-restore-0000000b", std::to_string(ended->pid()) + " 12345\n", true},
      {"kovra-backup-0000000c", own + " " + own_start + "\n", false},   // running
      {"kovra-restore-0000000d", own + " " + own_start + "1\n", true},  // the number is another's now
      {"kovra-backup-0000000e", std::nullopt, false},                   // its maker may not have written it yet
      {"kovra-backup-0000000f", std::string("garbage"), false},
      {"kovra-backup-0000001", std::to_string(ended->pid()) + " 1\n", false},  // not a name of ours
      {"other-0000000a", std::to_string(ended->pid()) + " 1\n", false},
  };
  for (const auto& c : cases) {
    fs::create_directories(dir / c.name);
    write_file(dir / c.name / "database.dump", "dump");
    if (c.owner) write_file(dir / c.name / TEMP_DIR_OWNER_FILE, *c.owner);
  }
  // Made before the cleanup with a genuine owner record, so it stands for a restore that is still
  // running.
  const fs::path live = create_temp_dir("kovra-restore-");
  write_file(dir / "kovra-backup-00000010", "a file, not a folder");

  remove_stale_temp_dirs();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(live / TEMP_DIR_OWNER_FILE));
  EXPECT_TRUE(fs::exists(dir / "kovra-backup-00000010"));
}

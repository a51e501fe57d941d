// The migration runner: bookkeeping, adoption, the base-schema special case, failures, and the
// entry points that open their own connections.

#include "support/loopback.h"
#include "test_db.h"

#include <unistd.h>

#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra::test {
namespace {

using ops::Migration;
using ops::MigrationReport;

// Kept by hand as the expected list, separate from the program's own. The timestamp prefixes sort
// in apply order, so a list read back with ORDER BY "name" can be compared with this one directly.
// A new migration has to be added here at the same position it takes in ops::migrations().
const std::vector<std::string> ALL_NAMES = {
    "20260831004247_init",
    "20260831040000_add_user_role",
    "20260831043000_add_organizations",
    "20260831050000_add_project_details",
    "20260831100000_add_project_channels",
    "20260901120000_add_channel_retention_and_messages",
    "20260901160000_add_category_retention",
    "20260901190000_add_forum_replies",
    "20260901210000_add_project_retention",
    "20260901230000_add_message_actions",
    "20260902000000_add_message_reactions",
    "20260902100000_add_direct_messages",
    "20260902200000_add_direct_quotes",
    "20260903000000_add_presence_preference",
    "20260903100000_add_user_preferences",
    "20260903120000_add_chat_groups",
    "20260903130000_add_chat_reactions",
    "20260903200000_add_direct_message_kind",
    "20260904000000_add_group_threads",
    "20260905000000_add_activity",
    "20260905100000_add_2fa_and_profile",
    "20260906090000_channel_topic_and_hidden_pref",
    "20260906140000_add_user_groups",
    "20260906170000_add_permissions",
    "20260906200000_add_channel_permissions",
    "20260907090000_user_group_color",
    "20260909090000_roles_everyone",
    "20260909130000_founder_role",
    "20260909160000_split_roles_and_groups",
    "20260926090000_tasks_and_sprints",
    "20260927090000_board_per_project",
    "20260927140000_multiple_boards",
    "20260928090000_task_comments",
    "20260928120000_task_comment_reactions",
    "20260929013000_project_visibility",
    "20260929023000_project_scoped_people_groups",
    "20260929153000_project_documents",
    "20260930230000_client_version",
    "20261004010000_channel_reads",
    "20261004020000_document_folders",
    "20261004030000_activity_work_mentions",
    "20261021100000_project_default_channel",
    "20261022100000_releases",
    "20261023100000_library_hub",
    "20261023110000_project_post_kind",
    "20261024100000_project_notes",
    "20261024110000_project_screenshots",
    "20261024120000_task_kind_labels",
    "20261024130000_project_library_enabled",
    "20261116100000_project_communities",
    "20261117100000_server_admin",
    "20261117110000_project_visibility",
    "20261117120000_friends",
    "20261117130000_dm_scopes",
    "20261119100000_sponsored",
    "20261120100000_drop_sponsored",
    "20261201100000_channel_message_search",
    "20261225100000_search_grams_one_pass",
    "20261225100100_search_index_upkeep",
    "20261225100200_search_grams_cached_plan",
    "20261225100300_search_keys_once",
};

// Half-open slice of ALL_NAMES: names(0, 5) gives entries 0 to 4, names(0, 1) only the init
// migration. There is no bounds check, so from must not exceed to, and to must not exceed the
// list's size.
std::vector<std::string> names(std::size_t from, std::size_t to) {
  return std::vector<std::string>(ALL_NAMES.begin() + static_cast<std::ptrdiff_t>(from),
                                  ALL_NAMES.begin() + static_cast<std::ptrdiff_t>(to));
}

// Sorting by name stands in for apply order, so the result can be held against ALL_NAMES or a
// names() slice whatever order the rows were inserted in.
std::vector<std::string> recorded(platform::pg::Session& db) {
  return rows(db, R"(SELECT "name" FROM "_kovra_migrations" ORDER BY "name")");
}

bool table_exists(platform::pg::Session& db, const std::string& table) {
  // to_regclass yields NULL for an unknown relation instead of raising an error, and a SELECT
  // without FROM returns one row, so the optional is filled either way. The name is quoted because
  // PostgreSQL would otherwise fold "Half" to half and miss the table.
  return !db.fetch_optional("SELECT to_regclass($1)::text", {"public." + platform::pg::quote_ident(table)})->is_null(0);
}

// The outcome of a run that is expected to fail: the error text and the cause's SQLSTATE.
struct Failure {
  // Text of the outer exception, the one the entry point throws.
  std::string message;
  // Stays false when the outer exception has no other exception nested in it.
  bool has_cause = false;
  // Filled only when the nested exception is a platform::pg::Error; empty for other causes.
  std::string cause_sqlstate;
  std::string cause_message;
};

// Runs the callable and turns its exception into data, so a test can check message and cause
// separately. If nothing is thrown, the test is marked failed and an empty Failure comes back, so
// the caller's later expectations still run. Exceptions not derived from std::exception pass
// through.
template <class F>
Failure failure_of(F&& run) {
  Failure failure;
  try {
    run();
    ADD_FAILURE() << "the run was expected to fail";
  } catch (const std::exception& e) {
    failure.message = e.what();
    try {
      // Does nothing when the exception carries no nested one, and then has_cause keeps its false.
      // Otherwise the cause is thrown again and sorted by the handlers below, the database error
      // first because only that branch reads an SQLSTATE.
      std::rethrow_if_nested(e);
    } catch (const platform::pg::Error& cause) {
      failure.has_cause = true;
      failure.cause_sqlstate = cause.sqlstate();
      failure.cause_message = cause.what();
    } catch (const std::exception& cause) {
      failure.has_cause = true;
      failure.cause_message = cause.what();
    }
  }
  return failure;
}

// Pins both the content and the order of the built-in list. The other tests index
// ops::migrations() and ALL_NAMES with the same number, so they depend on this match.
TEST(MigrationList, HoldsTheMigrationsInApplyOrder) {
  std::vector<std::string> actual;
  for (const Migration& m : ops::migrations()) {
    actual.push_back(std::string(m.name));
    EXPECT_FALSE(m.sql.empty()) << m.name;
  }
  EXPECT_EQ(ALL_NAMES, actual);
}

TEST(MigrationRunner, EmptyDatabaseGetsEverythingAndASecondRunDoesNothing) {
  TestDatabase database;
  auto& db = database.db();

  MigrationReport first = ops::run_migrations(db);
  EXPECT_EQ(ALL_NAMES, first.applied);
  // Nothing may count as adopted here, because an empty database has neither an older bookkeeping
  // table nor existing objects.
  EXPECT_TRUE(first.adopted.empty());
  EXPECT_EQ(ALL_NAMES, recorded(db));

  // 52 schema tables plus the bookkeeping table; six enumeration types.
  EXPECT_EQ(std::vector<std::string>{"53"}, rows(db, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"));
  // typtype 'e' selects enumeration types only; the row types that PostgreSQL makes for each table
  // are left out.
  EXPECT_EQ(std::vector<std::string>{"6"},
            rows(db, "SELECT count(*) FROM pg_type WHERE typnamespace = 'public'::regnamespace AND typtype = 'e'"));
  // Each row arrives as its columns joined with '|', and a NULL shows as ∅. So "name|text|t|∅"
  // reads as column name, type text, not null, no default.
  EXPECT_EQ((std::vector<std::string>{"name|text|t|∅", "appliedAt|timestamp with time zone|t|now()"}), rows(db, R"(
                SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull,
                       pg_get_expr(d.adbin, d.adrelid)
                FROM pg_attribute a
                LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
                WHERE a.attrelid = 'public."_kovra_migrations"'::regclass AND a.attnum > 0
                ORDER BY a.attnum)"));
  // The constraint type 'p' is a primary key. Its uniqueness on "name" is what makes a second
  // record of the same migration fail, which the RecordFails case further down relies on.
  EXPECT_EQ(std::vector<std::string>{"_kovra_migrations_pkey|p"},
            rows(db, R"(SELECT conname, contype FROM pg_constraint WHERE conrelid = '"_kovra_migrations"'::regclass)"));
  // The two settings on a new database.
  EXPECT_EQ((std::vector<std::string>{"projectCreation|permission", "registrationPolicy|open"}),
            rows(db, R"(SELECT "key", "value" FROM "InstanceSetting" ORDER BY "key")"));

  // The same session is used again, so this also shows that the first run left the connection
  // usable.
  MigrationReport second = ops::run_migrations(db);
  EXPECT_TRUE(second.applied.empty());
  EXPECT_TRUE(second.adopted.empty());
}

// A database that the older schema tool managed: its bookkeeping table and the objects of the
// migrations it ran.
void seed_older_tool(platform::pg::Session& db, std::size_t executed_migrations) {
  db.exec_script(R"(
      CREATE TABLE "_prisma_migrations" (
          "id" VARCHAR(36) PRIMARY KEY,
          "checksum" VARCHAR(64) NOT NULL DEFAULT '',
          "finished_at" TIMESTAMPTZ,
          "migration_name" VARCHAR(255) NOT NULL,
          "logs" TEXT,
          "rolled_back_at" TIMESTAMPTZ,
          "started_at" TIMESTAMPTZ NOT NULL DEFAULT now(),
          "applied_steps_count" INTEGER NOT NULL DEFAULT 0
      ))");
  // Runs the SQL directly, past the runner, so nothing is recorded anywhere. The rows are added
  // separately with add_older_tool_row, which lets a test make the objects and the bookkeeping
  // disagree.
  for (std::size_t i = 0; i < executed_migrations; ++i) db.exec_script(ops::migrations()[i].sql);
}

// The two flags become timestamps: true gives now(), and false gives NULL because the CASE has no
// ELSE. For example (true, true) is a migration that finished and was later rolled back, and
// (false, false) one that never finished.
void add_older_tool_row(platform::pg::Session& db, const std::string& name, bool finished, bool rolled_back) {
  db.exec(R"(INSERT INTO "_prisma_migrations" ("id", "migration_name", "finished_at", "rolled_back_at")
             VALUES (gen_random_uuid()::text, $1,
                     CASE WHEN $2::boolean THEN now() END, CASE WHEN $3::boolean THEN now() END))",
          {name, finished, rolled_back});
}

TEST(MigrationRunner, AdoptsWhatTheOlderToolFinishedAndAppliesTheRest) {
  TestDatabase database;
  auto& db = database.db();
  // Objects and rows agree for the first five migrations, so these must be adopted without
  // running: running them again would collide with the tables already there.
  seed_older_tool(db, 5);
  for (std::size_t i = 0; i < 5; ++i) add_older_tool_row(db, ALL_NAMES[i], true, false);
  // Neither a rolled-back nor an unfinished row counts; the objects of these two are absent.
  add_older_tool_row(db, ALL_NAMES[5], true, true);
  // Entries 5 and 6 have rows but no objects. If the runner adopted either, its tables would be
  // missing and later migrations would build on a gap.
  add_older_tool_row(db, ALL_NAMES[6], false, false);
  // A name this program does not know is ignored.
  add_older_tool_row(db, "20991231000000_from_a_newer_program", true, false);

  MigrationReport report = ops::run_migrations(db);
  EXPECT_EQ(names(0, 5), report.adopted);
  EXPECT_EQ(names(5, ALL_NAMES.size()), report.applied);
  // The unknown name must not be copied into the new bookkeeping table either; the comparison is
  // for the whole list, so one extra row would fail it.
  EXPECT_EQ(ALL_NAMES, recorded(db));
}

TEST(MigrationRunner, RolledBackOlderToolRowIsExecutedAndFailsOnExistingObjects) {
  TestDatabase database;
  auto& db = database.db();
  // Six migrations leave their objects behind, but only five get a row that counts. The sixth is
  // marked as rolled back below, so the runner executes it and it hits its own existing objects.
  seed_older_tool(db, 6);
  for (std::size_t i = 0; i < 5; ++i) add_older_tool_row(db, ALL_NAMES[i], true, false);
  add_older_tool_row(db, ALL_NAMES[5], true, true);

  Failure failure = failure_of([&] { ops::run_migrations(db); });
  EXPECT_EQ("göç uygulanamadı: " + ALL_NAMES[5], failure.message);
  EXPECT_TRUE(failure.has_cause);
  // The five adopted names stay recorded although the run failed, so adoption does not depend on
  // the rest of the run succeeding.
  EXPECT_EQ(names(0, 5), recorded(db));
}

TEST(MigrationRunner, ExistingUserTableAdoptsTheBaseSchema) {
  TestDatabase database;
  auto& db = database.db();
  // Only the objects of the base schema exist, with no bookkeeping table of either tool. The
  // runner has to conclude from the existing tables that entry 0 is done, and start executing at
  // entry 1.
  db.exec_script(ops::migrations()[0].sql);

  MigrationReport report = ops::run_migrations(db);
  EXPECT_EQ(names(0, 1), report.adopted);
  EXPECT_EQ(names(1, ALL_NAMES.size()), report.applied);
}

TEST(MigrationRunner, LeftoverEnumTypeIsDroppedAndCreatedAfresh) {
  TestDatabase database;
  auto& db = database.db();
  // The type exists but the base schema's tables do not, so init has to run, and its CREATE TYPE
  // would fail on the leftover name. The extra table makes the drop harder: a column depends on
  // the type, so a plain DROP TYPE would be refused.
  db.exec_script(R"(
      CREATE TYPE "UserStatus" AS ENUM ('STALE');
      CREATE TABLE "Leftover" ("id" INTEGER, "status" "UserStatus");)");

  MigrationReport report = ops::run_migrations(db);
  EXPECT_EQ(ALL_NAMES, report.applied);
  // The new labels in their declared order, without STALE, prove that the type was replaced and
  // not kept or extended.
  EXPECT_EQ(std::vector<std::string>{"ONLINE,BUSY,OFFLINE,AWAY"},
            rows(db, R"(SELECT string_agg(enumlabel, ',' ORDER BY enumsortorder) FROM pg_enum
                        WHERE enumtypid = '"UserStatus"'::regtype)"));
  // CASCADE took the column that used the old type with it.
  EXPECT_EQ(std::vector<std::string>{"id"},
            rows(db, R"(SELECT attname FROM pg_attribute WHERE attrelid = '"Leftover"'::regclass
                        AND attnum > 0 AND NOT attisdropped)"));
}

// The search indexes need two extensions of the PostgreSQL server; where its installation lacks
// one, the run stops at that migration with the names of the missing ones, and creates nothing.
TEST(MigrationRunner, MissingSearchExtensionsStopTheRunWithTheirNames) {
  TestDatabase database;
  auto& db = database.db();
  // Looked up by name so that the test keeps pointing at this migration when others are inserted
  // before it.
  const std::size_t search = migration_index("20261201100000_channel_message_search");
  // The upper bound of migration_range is inclusive: ending at search - 1 leaves names(0, search)
  // recorded, as checked after the failed run.
  ops::run_migrations(db, migration_range(0, search - 1));
  // What this installation offers, without btree_gin: a view of this session ahead of the catalog.
  db.exec_script(R"(CREATE TEMP VIEW pg_available_extensions AS
                      SELECT * FROM pg_catalog.pg_available_extensions WHERE name <> 'btree_gin')");

  Failure failure = failure_of([&] { ops::run_migrations(db); });
  EXPECT_EQ("göç uygulanamadı: " + ALL_NAMES[search], failure.message);
  // The opening parenthesis right after btree_gin shows that it is the only name listed; pg_trgm
  // is still offered and must not be reported.
  EXPECT_NE(failure.cause_message.find("şu eklentiler yok: btree_gin ("), std::string::npos) << failure.cause_message;
  EXPECT_EQ(names(0, search), recorded(db));
  // pg_trgm is available, yet it must not be created either: the run has to stop before the first
  // of the two extensions is installed.
  EXPECT_EQ(std::vector<std::string>{"plpgsql"}, rows(db, "SELECT extname FROM pg_extension ORDER BY 1"));
  EXPECT_EQ(std::vector<std::string>{"0"},
            rows(db, R"(SELECT count(*) FROM pg_indexes WHERE indexname LIKE 'ChannelMessage%content%')"));

  // With the view gone the name resolves to the system catalog again, and the next run takes up
  // exactly at the migration that failed. This half needs a server that really offers both
  // extensions.
  db.exec_script("DROP VIEW pg_temp.pg_available_extensions");
  EXPECT_EQ(names(search, ALL_NAMES.size()), ops::run_migrations(db).applied);
  EXPECT_EQ((std::vector<std::string>{"btree_gin", "pg_trgm", "plpgsql"}),
            rows(db, "SELECT extname FROM pg_extension ORDER BY 1"));
}

// One way for a migration to fail. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores; sqlstate is the code expected from the nested database error.
struct BrokenMigrationCase {
  const char* name;
  const char* what;
  const char* sql;
  const char* sqlstate;
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const BrokenMigrationCase& c, std::ostream* os) { *os << c.what; }

class FailingMigration : public ::testing::TestWithParam<BrokenMigrationCase> {};

TEST_P(FailingMigration, LeavesNothingOfItselfKeepsEarlierOnesAndStopsTheRun) {
  const BrokenMigrationCase& c = GetParam();
  TestDatabase database;
  auto& db = database.db();
  const auto& real = ops::migrations();
  // The timestamp falls between entries 1 and 2 (040000 < 041000 < 043000), so the sorted
  // bookkeeping table lists it where it stands in the list. The RecordFails script contains the
  // same text and has to change with it.
  const std::string broken_name = "20260831041000_broken";
  // Two good migrations before the broken one and one after it, so that keeping the earlier ones
  // and stopping before the later one can both be seen.
  std::vector<Migration> list = {real[0], real[1], Migration{broken_name, c.sql}, real[2]};

  Failure failure = failure_of([&] { ops::run_migrations(db, list); });
  EXPECT_EQ("göç uygulanamadı: " + broken_name, failure.message);
  EXPECT_TRUE(failure.has_cause);
  EXPECT_EQ(c.sqlstate, failure.cause_sqlstate) << failure.cause_message;
  // Both scripts create "Half" before they fail, so its absence shows that the whole migration was
  // rolled back.
  EXPECT_FALSE(table_exists(db, "Half"));
  EXPECT_EQ(names(0, 2), recorded(db));
  EXPECT_FALSE(table_exists(db, "Organization"));  // later migrations were not tried
  // No transaction was left open: what the connection does next is committed at once.
  db.exec_script(R"(CREATE TABLE "Probe" ("x" INTEGER))");
  // Asked over a second connection, because the first would see its own uncommitted table. An open
  // transaction on db would keep "Probe" invisible here.
  EXPECT_TRUE(table_exists(*platform::pg::connect(database.url()), "Probe"));

  // Once the migration is mended, the next run starts with it.
  list[2].sql = R"(CREATE TABLE "Half" ("x" INTEGER);)";
  MigrationReport report = ops::run_migrations(db, list);
  EXPECT_EQ((std::vector<std::string>{broken_name, ALL_NAMES[2]}), report.applied);
  EXPECT_TRUE(table_exists(db, "Half"));
}

// 22012 is division by zero: the script itself fails after creating and filling a table. 23505 is
// a unique violation: there the script succeeds but has already inserted its own name, so the
// runner's record of it hits the primary key.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailingMigration,
    ::testing::Values(
        BrokenMigrationCase{"StatementFails", "a statement fails halfway",
                            R"(CREATE TABLE "Half" ("x" INTEGER); INSERT INTO "Half" VALUES (1); SELECT 1 / 0;)",
                            "22012"},
        BrokenMigrationCase{"RecordFails", "its record fails",
                            R"(CREATE TABLE "Half" ("x" INTEGER);
                               INSERT INTO "_kovra_migrations" ("name") VALUES ('20260831041000_broken');)",
                            "23505"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MigrateDatabase, DropsTheSchemaParameterAndKeepsTheOthers) {
  TestDatabase database;

  // Here schema is the only parameter, and in the next call it comes before sslmode. Removing it
  // has to leave a valid URL in both positions.
  MigrationReport report = ops::migrate_database(database.url() + "?schema=public");
  EXPECT_EQ(ALL_NAMES, report.applied);

  // Goes through the other entry point against the same database, so an empty report shows that
  // both work on the same bookkeeping.
  MigrationReport again = ops::run_migrations_blocking(database.url() + "?schema=public&sslmode=disable");
  EXPECT_TRUE(again.applied.empty());
  EXPECT_TRUE(again.adopted.empty());

  // sslmode reaches the connection: the test cluster has no SSL.
  Failure ssl = failure_of([&] { ops::migrate_database(database.url() + "?schema=public&sslmode=require"); });
  EXPECT_NE(std::string::npos, ssl.message.find("SSL")) << ssl.message;

  // The text is rejected before a connection is possible, so the message is the parser's own and
  // names no host.
  Failure invalid = failure_of([] { ops::migrate_database("not a url"); });
  EXPECT_EQ("Invalid URL", invalid.message);
}

// ensure_database against the test cluster, with its address read from the server itself.
class EnsureDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    auto admin = platform::pg::connect(admin_url());
    // inet_server_addr() is NULL on a Unix socket connection, in which case there is no address to
    // hand to ensure_database. host() returns the address as text without a netmask.
    auto row = admin->fetch_optional("SELECT host(inet_server_addr()), inet_server_port(), current_user");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on the
    // three fields being filled.
    ASSERT_TRUE(row && !row->is_null(0)) << "the test cluster must be reached over TCP";
    host_ = row->str(0);
    port_ = static_cast<std::uint16_t>(row->i64(1));
    user_ = row->str(2);
  }

  // Opens its own connection to the admin database and passes the name as a parameter, so names
  // that are not valid identifiers can be asked about as well.
  static bool database_exists(const std::string& name) {
    auto admin = platform::pg::connect(admin_url());
    return admin->fetch_optional("SELECT 1 FROM pg_database WHERE datname = $1", {name}).has_value();
  }

  // Drops a database made by the test, whatever happened.
  struct DropLater {
    // IF EXISTS covers the tests where the database never came to be, and WITH (FORCE) ends
    // connections that are still open and would block the drop.
    std::string name;
    ~DropLater() {
      // Destructors are noexcept by default, so an exception that left this one would end the
      // whole test program.
      try {
        platform::pg::connect(admin_url())
            ->exec_script("DROP DATABASE IF EXISTS " + platform::pg::quote_ident(name) + " WITH (FORCE)");
      } catch (...) {
      }
    }
  };

  std::string host_;
  std::uint16_t port_ = 0;
  std::string user_;
};

TEST_F(EnsureDatabase, CreatesAMissingDatabaseInUtf8AndMigratesIt) {
  // Declared before the call, so the database is dropped even if ensure_database throws halfway,
  // and before db, so that connection is closed first.
  DropLater created{unique_name("kovra_new")};
  // The password is made up; the test depends on a cluster that lets this user in without checking
  // it.
  ops::ensure_database(host_, port_, user_, "unused", false, created.name);

  auto admin = platform::pg::connect(admin_url());
  EXPECT_EQ(std::vector<std::string>{"UTF8"},
            rows(*admin, "SELECT pg_encoding_to_char(encoding) FROM pg_database WHERE datname = $1", {created.name}));
  auto db = platform::pg::connect(url_for_database(admin_url(), created.name));
  EXPECT_EQ(ALL_NAMES, recorded(*db));

  // A second call finds the database and nothing left to do.
  ops::ensure_database(host_, port_, user_, "unused", false, created.name);
  EXPECT_EQ(ALL_NAMES, recorded(*db));
}

TEST_F(EnsureDatabase, UsesAnExistingEmptyDatabase) {
  TestDatabase database;
  // The database is already there and empty, so only the migrating half of ensure_database has
  // work to do.
  ops::ensure_database(host_, port_, user_, "unused", false, database.name());
  EXPECT_EQ(ALL_NAMES, recorded(database.db()));
}

TEST_F(EnsureDatabase, RefusedConnectionNamesHostAndPort) {
  const auto nowhere = test_support::closed_port();

  Failure failure = failure_of([&] { ops::ensure_database("127.0.0.1", nowhere, user_, "x", false, "kovra"); });
  EXPECT_EQ("connect ECONNREFUSED 127.0.0.1:" + std::to_string(nowhere), failure.message);
  // The refused connection is reported as the outer error itself, not wrapped like a failed
  // migration.
  EXPECT_FALSE(failure.has_cause);
}

TEST_F(EnsureDatabase, UserWithoutCreateRightGetsTheServerErrorAndNoMigrationRuns) {
  const std::string role = unique_name("kovra_nocreate");
  auto admin = platform::pg::connect(admin_url());
  // Roles belong to the whole cluster and not to one database, hence the unique name. LOGIN lets
  // the connection succeed, so that the failure comes from creating the database.
  admin->exec_script("CREATE ROLE " + platform::pg::quote_ident(role) + " LOGIN NOCREATEDB");
  // Guards against the case where the database does get created after all.
  DropLater never{unique_name("kovra_never")};

  Failure failure = failure_of([&] { ops::ensure_database(host_, port_, role, "x", false, never.name); });
  EXPECT_NE(std::string::npos, failure.message.find("permission denied to create database")) << failure.message;
  EXPECT_FALSE(database_exists(never.name));

  // A role can be dropped only while it owns nothing, which holds here because its CREATE DATABASE
  // was refused.
  admin->exec_script("DROP ROLE " + platform::pg::quote_ident(role));
}

TEST_F(EnsureDatabase, RefusesNamesThatAreNotPlainIdentifiers) {
  // One broken rule each: upper case, a leading digit, a leading underscore, a hyphen, a double
  // quote, a space, 64 characters where PostgreSQL keeps at most 63 bytes, and an empty name.
  const std::vector<std::string> refused = {"Team_DB", "1abc", "_abc", "a-b", "a\"b", "a b", std::string(64, 'a'), ""};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    Failure failure = failure_of([&] { ops::ensure_database(host_, port_, user_, "x", false, name); });
    EXPECT_EQ("Veritabanı veya API portu ayarları geçersiz.", failure.message);
    EXPECT_FALSE(database_exists(name));
  }
}

}  // namespace
}  // namespace kovra::test

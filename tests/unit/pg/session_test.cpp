// Statements, results, transactions and errors against a real server.
#include "pg/pg.h"
#include "test_db.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace pg = platform::pg;

namespace {

// Base for the tests below: one pool per test, with a helper for scratch tables and one that lists
// a session's prepared statements.
class PgSession : public pgtest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (HasFatalFailure()) return;
    pool_ = pg::Pool::open(pgtest::db_url(), options());
  }
  // Virtual so that a derived fixture can change the settings before SetUp opens the pool with
  // them.
  virtual pg::PoolOptions options() {
    pg::PoolOptions o;
    o.max_connections = 1;  // every lease is the same session
    return o;
  }
  // A fresh table per test; the database is shared by the whole process.
  std::string table(const std::string& name, const std::string& columns) {
    // The running test's name is part of the table name, so tests that pick the same short name do
    // not collide. The result is already quoted and goes into SQL as it is.
    const std::string t = pg::quote_ident(name + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    pool_->acquire().exec_script("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (" + columns + ")");
    return t;
  }
  // The listing is itself run as a cached statement, so it appears in its own result and takes a
  // place in the cache.
  std::set<std::string> prepared(pg::Session& s) {
    std::set<std::string> out;
    for (const auto& row : s.fetch_all("SELECT statement FROM pg_prepared_statements")) out.insert(row.str(0));
    return out;
  }
  std::shared_ptr<pg::Pool> pool_;
};

// One parameter, the SQL type it is cast to, and what must come back.
struct RoundTrip {
  const char* what;
  pg::Param param;
  const char* type;
  std::optional<std::string> text;  // as the server prints it; nullopt for NULL
};

TEST_F(PgSession, ParametersAndNullsRoundTrip) {
  const RoundTrip cases[] = {
      {"text", pg::Param("héllo, wörld"), "text", "héllo, wörld"},
      {"empty text is not NULL", pg::Param(""), "text", ""},
      {"NULL", pg::Param(), "text", std::nullopt},
      {"nullopt", pg::Param(std::nullopt), "int8", std::nullopt},
      {"empty optional", pg::Param(std::optional<int>()), "int4", std::nullopt},
      {"filled optional", pg::Param(std::optional<std::string>("x")), "text", "x"},
      {"int", pg::Param(42), "int4", "42"},
      {"int64 min", pg::Param(std::numeric_limits<long long>::min()), "int8", "-9223372036854775808"},
      {"uint64 max", pg::Param(std::numeric_limits<unsigned long long>::max()), "numeric", "18446744073709551615"},
      {"true", pg::Param(true), "bool", "t"},
      {"false", pg::Param(false), "bool", "f"},
      {"shortest double", pg::Param(0.1), "float8", "0.1"},
      {"large double", pg::Param(1e300), "float8", "1e+300"},
      {"NaN", pg::Param(std::nan("")), "float8", "NaN"},
      {"-inf", pg::Param(-std::numeric_limits<double>::infinity()), "float8", "-Infinity"},
      {"quotes stay data", pg::Param("'); DROP TABLE x; --"), "text", "'); DROP TABLE x; --"},
  };
  auto lease = pool_->acquire();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cast gives the parameter its type on the server. The value then returns as text, which
    // shows whether it was sent without loss, as with the 64-bit limits or 0.1.
    auto row = lease.fetch_optional(std::string("SELECT $1::") + c.type + " AS v", {c.param});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->opt("v"), c.text);
    EXPECT_EQ(row->is_null(0), !c.text.has_value());
  }

  // NULLs in the middle keep the other parameters in place.
  auto row = lease.fetch_optional("SELECT $1::int8, $2::text IS NULL, $3::text, $4::text IS NULL",
                                  {7, std::nullopt, "c", pg::Param()});
  // Parameters 1 and 3 must keep their values and 2 and 4 must be null; a skipped null would shift
  // "c" to another place.
  ASSERT_TRUE(row);
  EXPECT_EQ(row->i64(0), 7);
  EXPECT_TRUE(row->boolean(1));
  EXPECT_EQ(row->str(2), "c");
  EXPECT_TRUE(row->boolean(3));
}

TEST_F(PgSession, ConversionsAndColumnLookup) {
  // 9007199254740993 is 2 to the power 53 plus 1, which a double cannot hold, so it is right only
  // if read as an integer. Two columns differ in case alone to test the lookup.
  auto row = pool_->fetch_optional(
      "SELECT 9007199254740993::int8 AS \"createdAt\", 1.5::float8 AS createdat, 'Infinity'::float8 AS inf,"
      " true AS yes, NULL::int8 AS nothing, 'abc' AS word, '12a' AS almost, 'yes' AS sort_of_bool");
  ASSERT_TRUE(row);
  // Names match exactly, case included, as quoted identifiers come back.
  EXPECT_EQ(row->i64("createdAt"), 9007199254740993LL);
  EXPECT_EQ(row->f64("createdat"), 1.5);
  EXPECT_TRUE(std::isinf(row->f64("inf")));
  EXPECT_TRUE(row->boolean("yes"));
  // The text accessor turns NULL into an empty string, so a caller that must tell the two apart
  // uses opt. The numeric and boolean accessors throw on NULL instead.
  EXPECT_EQ(row->text("nothing"), "");
  EXPECT_EQ(row->opt("nothing"), std::nullopt);
  EXPECT_EQ(row->index_of("word"), 5u);

  EXPECT_THROW(row->i64("nothing"), pg::Error);
  EXPECT_THROW(row->i64("word"), pg::Error);
  // Digits followed by other characters are refused as a whole, not read as 12.
  EXPECT_THROW(row->i64("almost"), pg::Error);
  EXPECT_THROW(row->f64("almost"), pg::Error);
  // The server would accept "yes" as boolean input, but it prints booleans as t or f, and this
  // text is not converted.
  EXPECT_THROW(row->boolean("sort_of_bool"), pg::Error);
  EXPECT_THROW(row->boolean("nothing"), pg::Error);
  EXPECT_THROW(row->text("CreatedAt"), pg::Error);
  EXPECT_THROW(row->text(99), pg::Error);

  // A result without rows still knows its columns. Here first gives nothing, while indexing
  // throws.
  pg::Result empty = pool_->exec("SELECT 1 WHERE false");
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.first(), std::nullopt);
  EXPECT_EQ(empty.columns(), 1u);
  EXPECT_THROW(empty[0], pg::Error);
}

// Rows are used after the session that produced them is gone, so they must keep their data alive
// by themselves.
TEST_F(PgSession, RowsOutliveTheirLeaseAndConnection) {
  std::optional<pg::Row> kept;
  std::vector<pg::Row> all;
  {
    auto single = pg::connect(pgtest::db_url());
    kept = single->fetch_optional("SELECT 'kept' AS label, NULL::text AS gap");
    all = single->fetch_all("SELECT g AS n FROM generate_series(1, 3) g");
  }  // the connection is closed here
  {
    auto lease_row = pool_->fetch_optional("SELECT 'pooled' AS label");
    // Replaces the row from the closed connection with one whose lease has already gone back to
    // the pool.
    kept = lease_row;
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->str("label"), "pooled");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].i64("n"), 3);
}

TEST_F(PgSession, AffectedRowsAndResultShape) {
  const auto t = table("affected", "id int PRIMARY KEY, v text");
  EXPECT_EQ(pool_->exec("INSERT INTO " + t + " SELECT g, 'x' FROM generate_series(1, 5) g").affected(), 5u);
  // Of the ids 1 to 5 only 4 and 5 are above 3, so two rows change, which is also why the text
  // read at the end is xxxyy.
  EXPECT_EQ(pool_->exec("UPDATE " + t + " SET v = $1 WHERE id > $2", {"y", 3}).affected(), 2u);
  // Matching no row is a count of zero, not an error.
  EXPECT_EQ(pool_->exec("DELETE FROM " + t + " WHERE id = $1", {99}).affected(), 0u);
  auto r = pool_->exec("SELECT id, v FROM " + t + " ORDER BY id");
  EXPECT_EQ(r.size(), 5u);
  EXPECT_EQ(r.columns(), 2u);
  EXPECT_EQ(r.column_name(1), "v");
  std::string seen;
  for (auto row : r) seen += row.str("v");
  EXPECT_EQ(seen, "xxxyy");
}

TEST_F(PgSession, StatementsArePreparedOncePerConnection) {
  std::int64_t pid = 0;
  // The text looked for is passed as a parameter, so this query does not contain it and cannot
  // count itself.
  const std::string count = "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1";
  const std::string plus_one = "SELECT $1::int + 1";
  {
    auto lease = pool_->acquire();
    const std::string plus_two = "SELECT $1::int + 2";
    EXPECT_EQ(lease.fetch_optional(plus_one, {1})->i64(0), 2);
    EXPECT_EQ(lease.fetch_optional(plus_one, {10})->i64(0), 11);
    EXPECT_EQ(lease.fetch_optional(plus_two, {10})->i64(0), 12);
    EXPECT_EQ(lease.fetch_optional(plus_one, {20})->i64(0), 21);

    // The statement ran three times with different values, yet the server lists it once: the cache
    // goes by the SQL text.
    EXPECT_EQ(lease.fetch_optional(count, {plus_one})->i64(0), 1);
    EXPECT_EQ(lease.fetch_optional(count, {plus_two})->i64(0), 1);
    // Inside a transaction the same cache serves.
    {
      auto tx = lease.begin();
      EXPECT_EQ(tx->fetch_optional(plus_one, {30})->i64(0), 31);
      tx->commit();
    }
    EXPECT_EQ(lease.fetch_optional(count, {plus_one})->i64(0), 1);
    pid = lease.fetch_optional("SELECT pg_backend_pid()")->i64(0);
  }
  auto lease = pool_->acquire();  // the same connection, taken again
  EXPECT_EQ(lease.fetch_optional("SELECT pg_backend_pid()")->i64(0), pid);
  // Prepared statements live as long as the connection, so giving the lease back must neither drop
  // this one nor lead to a second copy.
  EXPECT_EQ(lease.fetch_optional(count, {plus_one})->i64(0), 1);
}

TEST_F(PgSession, CustomPlanStatementsArePlannedWithTheirValuesEveryTime) {
  const auto t = table("custom", "id int PRIMARY KEY, v text");
  pool_->exec("INSERT INTO " + t + " SELECT i, 'v' || i FROM generate_series(1, 20) i");
  // EXPLAIN shows which kind of plan was used: a plan made for the value prints id = 3, a generic
  // one prints id = $1.
  const std::string explain = "EXPLAIN SELECT v FROM " + t + " WHERE id = $1";
  {
    auto lease = pool_->acquire();
    // Taken before the custom plan calls. The listing statement is already in this set, so the
    // later comparison differs only if one of those calls left something prepared.
    const auto before = prepared(lease);
    // Beyond the five executions after which a cached statement may keep a generic plan ($1).
    for (int id = 1; id <= 8; ++id) {
      std::string plan;
      for (const auto& row : lease.exec_custom_plan(explain, {id})) plan += row.str(0) + "\n";
      EXPECT_NE(plan.find("id = " + std::to_string(id)), std::string::npos) << plan;
      EXPECT_EQ(plan.find("$1"), std::string::npos) << plan;
    }
    EXPECT_EQ(lease.exec_custom_plan("SELECT v FROM " + t + " WHERE id = $1", {3}).first()->str(0), "v3");
    {
      auto tx = lease.begin();
      // The parameter is NULL, and comparing with NULL matches no row, hence a count of 0.
      EXPECT_EQ(tx->exec_custom_plan("SELECT count(*) FROM " + t + " WHERE v = $1", {pg::Param()}).first()->i64(0), 0);
      tx->commit();
    }
    // Nothing of it stays prepared; parameters are checked as for cached statements.
    EXPECT_EQ(prepared(lease), before);
    // The explicit length keeps the NUL byte in the string; without it the text would end after
    // "a".
    EXPECT_THROW(lease.exec_custom_plan("SELECT $1::text", {std::string("a\0b", 3)}), pg::Error);
  }
  EXPECT_EQ(pool_->exec_custom_plan("SELECT $1::text || $2::text", {"a", "b"}).first()->str(0), "ab");
}

// Same tests' base with room for only two cached statements, so eviction shows after a handful of
// queries.
class PgSmallCache : public PgSession {
  pg::PoolOptions options() override {
    auto o = PgSession::options();
    o.statement_cache_capacity = 2;
    return o;
  }
};

TEST_F(PgSmallCache, LeastRecentlyUsedStatementIsDeallocated) {
  auto lease = pool_->acquire();
  const std::string a = "SELECT 'a'", b = "SELECT 'b'", c = "SELECT 'c'";
  lease.exec(a);
  lease.exec(b);
  lease.exec(a);  // b is now the least recently used
  lease.exec(c);
  // The listing statement itself takes a place and pushes out a.
  const std::string listing = "SELECT statement FROM pg_prepared_statements";
  // After a, b, a the cache holds both. Running c pushes out b, and the listing then pushes out a,
  // which leaves c and the listing.
  EXPECT_EQ(prepared(lease), (std::set<std::string>{c, listing}));
  EXPECT_EQ(lease.fetch_optional(b)->str(0), "b");  // prepared again on demand
}

// Goes through the ways a transaction can end: normal return, exception, drop without commit, a
// failed statement before commit, and a refused write.
TEST_F(PgSession, TransactionsCommitAndRollBack) {
  const auto t = table("tx", "id int PRIMARY KEY");
  // Takes the pool's only connection for itself, so it must be called when no lease is out. That
  // is why the leases below sit in blocks of their own.
  auto count = [&] { return pool_->fetch_optional("SELECT count(*) FROM " + t)->i64(0); };

  pool_->transaction([&](pg::Transaction& tx) { tx.exec("INSERT INTO " + t + " VALUES ($1)", {1}); });
  EXPECT_EQ(count(), 1);

  // The body's exception must reach the caller with its own type, after the insert has been rolled
  // back.
  EXPECT_THROW(pool_->transaction([&](pg::Transaction& tx) {
    tx.exec("INSERT INTO " + t + " VALUES ($1)", {2});
    throw std::runtime_error("body failed");
  }),
               std::runtime_error);
  EXPECT_EQ(count(), 1);

  {
    auto lease = pool_->acquire();
    auto tx = lease.begin();
    tx->exec("INSERT INTO " + t + " VALUES ($1)", {3});
  }  // dropped without commit
  EXPECT_EQ(count(), 1);

  // A statement failed and the caller went on: commit must not pass for success.
  {
    auto lease = pool_->acquire();
    auto tx = lease.begin();
    tx->exec("INSERT INTO " + t + " VALUES ($1)", {4});
    // The row with id 1 already exists. The failure aborts the transaction on the server, which
    // takes the insert of id 4 with it.
    EXPECT_THROW(tx->exec("INSERT INTO " + t + " VALUES ($1)", {1}), pg::Error);
    try {
      tx->commit();
      ADD_FAILURE() << "commit of an aborted transaction succeeded";
    } catch (const pg::Error& e) {
      // PostgreSQL answers COMMIT in an aborted transaction with a rollback and no error, so the
      // library has to raise this SQLSTATE, in_failed_sql_transaction, itself.
      EXPECT_EQ(e.sqlstate(), "25P02");
    }
    EXPECT_EQ(lease.fetch_optional("SELECT 1")->i64(0), 1);  // the session is clean again
  }
  EXPECT_EQ(count(), 1);

  // The body's return value is passed through, and SHOW confirms that the requested isolation
  // level reached the server.
  auto value =
      pool_->transaction([&](pg::Transaction& tx) { return tx.fetch_optional("SHOW transaction_isolation")->str(0); },
                         pg::Isolation::serializable);
  EXPECT_EQ(value, "serializable");
  try {
    // The last argument makes the transaction read-only, so the server refuses the insert with
    // 25006.
    pool_->transaction([&](pg::Transaction& tx) { tx.exec("INSERT INTO " + t + " VALUES (5)"); },
                       pg::Isolation::repeatable_read, true);
    ADD_FAILURE() << "a read-only transaction wrote";
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.sqlstate(), "25006");
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(PgSession, TransactionEndsWithItsLease) {
  const auto t = table("tx_order", "id int");
  // Declared outside the block so that it outlives the lease, the reverse of the usual order of
  // destruction.
  std::unique_ptr<pg::Transaction> tx;
  {
    auto lease = pool_->acquire();
    tx = lease.begin();
    tx->exec("INSERT INTO " + t + " VALUES (1)");
    EXPECT_THROW(lease.begin(), pg::Error);  // one at a time
  }  // the lease goes first: the transaction is rolled back, not carried into the pool
  // The object still exists but no longer has a session: using it throws and does not reach a
  // connection that may already serve someone else.
  EXPECT_THROW(tx->exec("SELECT 1"), pg::Error);
  EXPECT_THROW(tx->commit(), pg::Error);
  // Destroyed before the next query, so that a late rollback on the returned connection would have
  // happened by then.
  tx.reset();
  EXPECT_EQ(pool_->fetch_optional("SELECT count(*) FROM " + t)->i64(0), 0);
  // A transaction block opened by hand is not handed on either.
  { pool_->acquire().exec_script("BEGIN; INSERT INTO " + t + " VALUES (2)"); }
  EXPECT_EQ(pool_->fetch_optional("SELECT count(*) FROM " + t)->i64(0), 0);
}

// A failing statement with the SQLSTATE and the part of the message expected from it.
struct ErrorCase {
  const char* what;
  std::string sql;
  std::string sqlstate;
  std::string message_part;
};

TEST_F(PgSession, ErrorsCarryServerMessageAndSqlstate) {
  const auto parent = table("parent", "id int PRIMARY KEY");
  const auto child = table("child", "parent int REFERENCES " + parent + "(id)");
  pool_->exec("INSERT INTO " + parent + " VALUES (1)");
  const ErrorCase cases[] = {
      {"unique", "INSERT INTO " + parent + " VALUES (1)", "23505", "duplicate key value violates unique constraint"},
      {"foreign key", "INSERT INTO " + child + " VALUES (7)", "23503", "violates foreign key constraint"},
      {"syntax", "SELEC 1", "42601", "syntax error at or near \"SELEC\""},
      {"undefined table", "SELECT * FROM no_such_table", "42P01", "relation \"no_such_table\" does not exist"},
      {"bad input", "SELECT 'x'::int", "22P02", "invalid input syntax for type integer"},
      {"division", "SELECT 1 / 0", "22012", "division by zero"},
      {"raise", "DO $$ BEGIN RAISE EXCEPTION 'custom %', 1 USING ERRCODE = 'P0001'; END $$", "P0001", "custom 1"},
      {"privilege", "SET ROLE pg_read_all_data; CREATE TABLE nope (a int)", "42501", "permission denied"},
  };
  // One lease serves all cases, so an error that spoiled the session would show in the cases after
  // it.
  auto lease = pool_->acquire();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      // A prepared statement may hold only one command, so texts with a semicolon are run as
      // scripts. The DO block goes that way too because of the semicolons in its body.
      if (c.sql.find(';') != std::string::npos) {
        lease.exec_script(c.sql);
      } else {
        lease.exec(c.sql);
      }
      ADD_FAILURE() << "no error";
    } catch (const pg::Error& e) {
      EXPECT_EQ(e.sqlstate(), c.sqlstate);
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      // The severity prefix that the client library puts before a message must have been removed.
      EXPECT_EQ(std::string(e.what()).find("ERROR:"), std::string::npos) << e.what();
    }
    lease.exec_script("RESET ROLE");
    EXPECT_EQ(lease.fetch_optional("SELECT 1")->i64(0), 1);  // the session stays usable
  }
  try {
    lease.exec("INSERT INTO " + parent + " VALUES ($1)", {1});
    ADD_FAILURE() << "no error";
  } catch (const pg::Error& e) {
    // The error also offers a direct test for a duplicate key, and the server's detail line is
    // kept apart from the message.
    EXPECT_TRUE(e.unique_violation());
    EXPECT_NE(e.detail().find("Key (id)=(1) already exists."), std::string::npos) << e.detail();
  }
  // A NUL byte cannot reach the server as text; the statement fails cleanly.
  try {
    lease.exec("SELECT $1::text", {std::string("a\0b", 3)});
    ADD_FAILURE() << "no error";
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.sqlstate(), "22021");
  }
  // The length of 23 covers the text on both sides of the NUL byte. It must be refused, not cut
  // down to SELECT 1 and run.
  EXPECT_THROW(lease.exec(std::string("SELECT 1\0; DROP TABLE x", 23)), pg::Error);
  // A wrong parameter count is refused by the server; the session survives it.
  try {
    lease.exec("SELECT $1::int", {1, 2});
    ADD_FAILURE() << "no error";
  } catch (const pg::Error& e) {
    EXPECT_NE(std::string(e.what()).find("bind message supplies 2 parameters"), std::string::npos) << e.what();
  }
  EXPECT_EQ(lease.fetch_optional("SELECT $1::int", {5})->i64(0), 5);
  // None of these errors cost the connection: the pool still has its one open.
  EXPECT_EQ(pool_->stats().open, 1u);
}

// Two sessions must be open side by side, so they are connected directly; the fixture's pool has
// only one connection.
TEST_F(PgSession, SerializationFailureKeepsItsSqlstate) {
  const auto t = table("serial", "id int PRIMARY KEY, v int");
  pool_->exec("INSERT INTO " + t + " VALUES (1, 0)");
  auto first = pg::connect(pgtest::db_url());
  auto second = pg::connect(pgtest::db_url());
  auto tx = first->begin(pg::Isolation::repeatable_read);
  // At this isolation level the snapshot is taken by the first query and not by BEGIN. Without
  // this read, the transaction would start after the other update and see no conflict.
  tx->exec("SELECT v FROM " + t + " WHERE id = 1");
  second->exec("UPDATE " + t + " SET v = 1 WHERE id = 1");
  try {
    tx->exec("UPDATE " + t + " SET v = 2 WHERE id = 1");
    ADD_FAILURE() << "no serialization failure";
  } catch (const pg::Error& e) {
    // 40001 is the code by which callers recognise a transaction worth running again, so it must
    // arrive unchanged.
    EXPECT_EQ(e.sqlstate(), "40001");
    EXPECT_NE(std::string(e.what()).find("could not serialize access"), std::string::npos) << e.what();
  }
}

// A direct connection keeps the database's time zone, while a pooled one is set to UTC. In New
// York the same instant would print as 07:00.
TEST_F(PgSession, PooledSessionsRunInUtc) {
  auto plain = pg::connect(pgtest::db_url());
  EXPECT_EQ(plain->fetch_optional("SHOW TimeZone")->str(0), "America/New_York");  // the database default
  auto lease = pool_->acquire();
  EXPECT_EQ(lease.fetch_optional("SHOW TimeZone")->str(0), "UTC");
  EXPECT_EQ(lease.fetch_optional("SELECT to_char(TIMESTAMPTZ '2024-01-01 12:00:00+00', 'HH24:MI')")->str(0), "12:00");
}

TEST_F(PgSession, ScriptsRunAsTheyAre) {
  const auto t = table("script", "a int");
  auto lease = pool_->acquire();
  lease.exec_script("INSERT INTO " + t + " VALUES (1); INSERT INTO " + t + " VALUES (2);");
  // Both inserts of the script must have run, giving 1 + 2 = 3; the script with its own BEGIN and
  // COMMIT later adds 4, which makes 7.
  EXPECT_EQ(lease.fetch_optional("SELECT sum(a) FROM " + t)->i64(0), 3);
  lease.exec_script("VACUUM " + t);  // refused inside a transaction block: none is added
  lease.exec_script("BEGIN; INSERT INTO " + t + " VALUES (4); COMMIT;");
  EXPECT_EQ(lease.fetch_optional("SELECT sum(a) FROM " + t)->i64(0), 7);
}

TEST_F(PgSession, ConnectionBrokenMidStatementIsDiscarded) {
  std::int64_t pid = 0;
  {
    auto lease = pool_->acquire();
    pid = lease.fetch_optional("SELECT pg_backend_pid()")->i64(0);
    try {
      // The backend ends itself, so the connection breaks while the client is still waiting for
      // this statement's result.
      lease.exec("SELECT pg_terminate_backend(pg_backend_pid())");
      ADD_FAILURE() << "no error";
    } catch (const pg::Error& e) {
      EXPECT_NE(std::string(e.what()).find("terminating connection"), std::string::npos) << e.what();
    }
    // The lease does not reconnect behind the caller's back: whatever session state there was is
    // lost, so each further statement fails.
    EXPECT_THROW(lease.exec("SELECT 1"), pg::Error);
  }
  // The broken connection is dropped when its lease ends and no longer counts against the limit of
  // one, so the next acquire can open a new one.
  EXPECT_EQ(pool_->stats().open, 0u);
  auto lease = pool_->acquire();
  EXPECT_NE(lease.fetch_optional("SELECT pg_backend_pid()")->i64(0), pid);
}

}  // namespace

// Actions deferred to a commit, and the listening connection of LISTEN/NOTIFY.
#include "pg/pg.h"
#include "support/loopback.h"
#include "test_db.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pg = platform::pg;
using namespace std::chrono_literals;

namespace {

// Gives each test its own pool for deferring actions inside and outside transactions.
class PgDeferred : public pgtest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // before the database is used.
    if (HasFatalFailure()) return;
    pg::PoolOptions o;
    // Two connections are needed: a transaction opened inside another one commits by itself, while
    // the outer still holds its own connection.
    o.max_connections = 2;
    pool_ = pg::Pool::open(pgtest::db_url(), o);
  }
  std::shared_ptr<pg::Pool> pool_;
};

// One scenario; steps is the exact sequence expected from noted and deferred steps together.
struct DeferredCase {
  const char* what;
  // Runs with `note` (records a step) and `later` (defers a named step).
  std::function<void(pg::Pool&, const std::function<void(std::string)>& note,
                     const std::function<void(std::string)>& later)>
      body;
  std::vector<std::string> steps;
};

// Each body writes to one list through both callbacks, so the position of a deferred step tells
// when it ran, and its absence tells that it was dropped.
TEST_F(PgDeferred, ActionsRunAfterTheCommitOfTheInnermostTransactionInOrder) {
  const DeferredCase cases[] = {
      {"no transaction: at once",
       [](pg::Pool&, auto& note, auto& later) {
         later("a");
         note("after");
       },
       {"a", "after"}},
      {"committed: after the body, in order",
       [](pg::Pool& pool, auto& note, auto& later) {
         pool.transaction([&](pg::Transaction&) {
           later("a");
           later("b");
           note("body");
         });
         note("returned");
       },
       {"body", "a", "b", "returned"}},
      {"rolled back by a throw: never",
       [](pg::Pool& pool, auto& note, auto& later) {
         try {
           pool.transaction([&](pg::Transaction&) {
             later("a");
             throw std::runtime_error("no");
           });
         } catch (const std::runtime_error&) {
           note("caught");
         }
       },
       {"caught"}},
      {"dropped without commit: never, and the next transaction starts clean",
       [](pg::Pool& pool, auto& note, auto& later) {
         {
           // The transaction is declared after the lease and so is destroyed first, without a
           // commit, while its connection is still held.
           auto lease = pool.acquire();
           auto tx = lease.begin();
           later("lost");
         }
         pool.transaction([&](pg::Transaction&) { note("body"); });
         // No transaction is open here, so this runs at once. If "lost" had stayed queued, it
         // would turn up beside "body" or "free".
         later("free");
       },
       {"body", "free"}},
      {"the innermost of two: its own commit, the outer's actions wait for the outer",
       [](pg::Pool& pool, auto& note, auto& later) {
         pool.transaction([&](pg::Transaction&) {
           later("outer");
           // The inner commit runs only "inner"; "outer" stays queued until the outer body has
           // returned and committed.
           pool.transaction([&](pg::Transaction&) { later("inner"); });
           note("inner committed");
         });
       },
       {"inner", "inner committed", "outer"}},
      {"an action that opens a transaction defers to that one",
       [](pg::Pool& pool, auto& note, auto& later) {
         pool.transaction([&](pg::Transaction&) {
           // The action runs once the first transaction has committed, so "nested" belongs to the
           // second transaction and waits for that body to end.
           pg::after_commit([&] {
             pool.transaction([&](pg::Transaction&) {
               later("nested");
               note("second body");
             });
           });
         });
       },
       {"second body", "nested"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> steps;
    const std::function<void(std::string)> note = [&](std::string s) { steps.push_back(std::move(s)); };
    // The name is copied into the action because the action may run long after this call has
    // returned. The list is only referenced: it outlives the body, and with it the transactions
    // opened there.
    const std::function<void(std::string)> later = [&](std::string s) {
      pg::after_commit([&steps, s] { steps.push_back(s); });
    };
    c.body(*pool_, note, later);
    EXPECT_EQ(steps, c.steps);
  }
}

TEST_F(PgDeferred, AnActionSeesWhatTheTransactionCommitted) {
  pool_->acquire().exec_script("DROP TABLE IF EXISTS deferred_seen; CREATE TABLE deferred_seen (id int)");
  // Minus one means that the action never ran, while 0 would mean that it ran before the row was
  // visible.
  std::int64_t seen = -1;
  pool_->transaction([&](pg::Transaction& tx) {
    tx.exec("INSERT INTO deferred_seen VALUES (1)");
    // Read on another connection: only a committed row is there.
    pg::after_commit([&] { seen = pool_->fetch_optional("SELECT count(*) FROM deferred_seen")->i64(0); });
  });
  EXPECT_EQ(seen, 1);
}

// Pairs a pool, used for sending, with listeners that each test opens on connections of their own.
class PgListener : public pgtest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (HasFatalFailure()) return;
    pool_ = pg::Pool::open(pgtest::db_url(), pg::PoolOptions{});
  }
  // Waits until `count` notifications came (bounded by the test's own clock), or fails.
  static std::vector<pg::Notification> collect(pg::Listener& l, std::size_t count) {
    // One wait may bring several notifications, so the result can hold more than count, and after
    // the deadline it can hold fewer. Callers therefore assert the exact size before indexing.
    std::vector<pg::Notification> got;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline)
      for (auto& n : l.wait(1s)) got.push_back(std::move(n));
    return got;
  }
  std::shared_ptr<pg::Pool> pool_;
};

TEST_F(PgListener, NotificationsArriveInTheirOrderOnlyForItsChannelsAndAfterCommit) {
  // The second channel has capitals, a space and a non-ASCII letter, so it works only if the name
  // is quoted when listening. The last argument holds statements run on the listening session,
  // which the next check reads back.
  auto listener =
      pg::Listener::open(pgtest::db_url(), {"kanal_bir", "Kanal İki"}, {"SET application_name = 'dinleyici'"});
  EXPECT_EQ(listener->session().fetch_optional("SELECT current_setting('application_name')")->str(0), "dinleyici");
  auto lease = pool_->acquire();
  // Both transactions below use this same lease, so one backend pid must be the sender of
  // everything received.
  const int sender = static_cast<int>(lease.fetch_optional("SELECT pg_backend_pid()")->i64(0));
  lease.exec("SELECT pg_notify('kanal_bir', 'ilk')");
  lease.exec("SELECT pg_notify('başka', 'duyulmaz')");
  {
    auto tx = lease.begin();
    // The server takes payloads shorter than 8000 bytes, so 7900 is valid and only the rollback
    // keeps this one from arriving.
    tx->exec("SELECT pg_notify('Kanal İki', $1)", {std::string(7900, 'x')});
    tx->exec("SELECT pg_notify('kanal_bir', 'geri alınan')");
  }  // rolled back: neither is sent
  {
    auto tx = lease.begin();
    // The letter takes two bytes in UTF-8, so this payload is 7002 bytes long, and it must come
    // back whole.
    tx->exec("SELECT pg_notify('Kanal İki', $1)", {std::string("ü") + std::string(7000, 'y')});
    tx->exec("SELECT pg_notify('kanal_bir', 'son')");
    tx->commit();
  }
  const auto got = collect(*listener, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].channel, "kanal_bir");
  EXPECT_EQ(got[0].payload, "ilk");
  EXPECT_EQ(got[1].channel, "Kanal İki");
  EXPECT_EQ(got[1].payload, std::string("ü") + std::string(7000, 'y'));
  EXPECT_EQ(got[2].payload, "son");
  for (const auto& n : got) EXPECT_EQ(n.sender_pid, sender);
  // Nothing more: the other channel's and the rolled back ones never come.
  EXPECT_TRUE(listener->wait(200ms).empty());
}

TEST_F(PgListener, StatementsBetweenWaitsKeepWhatArrivedMeanwhile) {
  auto listener = pg::Listener::open(pgtest::db_url(), {"ara"});
  // Sent by the listening session itself, between waits, along with a query's own result.
  EXPECT_EQ(listener->session().fetch_optional("SELECT pg_notify('ara', 'kendi'), 5")->i64(1), 5);
  pool_->acquire().exec("SELECT pg_notify('ara', 'başkası')");
  // The sleep keeps the session busy with a statement while the other connection's notification
  // comes in, so it is read along with a query result and must be kept for the next wait.
  listener->session().fetch_optional("SELECT pg_sleep(0.2)");
  const auto got = collect(*listener, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, "kendi");
  // A session also hears its own notifications, under its own pid.
  EXPECT_EQ(got[0].sender_pid, listener->backend_pid());
  EXPECT_EQ(got[1].payload, "başkası");
}

TEST_F(PgListener, AWaitWithNothingReturnsEmptyAndALostConnectionThrows) {
  auto listener = pg::Listener::open(pgtest::db_url(), {"sessiz"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(listener->wait(100ms).empty());
  // An empty result must come from waiting out the full limit, not from returning early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  pool_->acquire().exec("SELECT pg_terminate_backend($1)", {listener->backend_pid()});
  bool threw = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The first waits may still end empty if the termination has not reached the connection yet, so
  // the loop goes on until one throws or the deadline passes.
  while (!threw && std::chrono::steady_clock::now() < deadline) {
    try {
      listener->wait(1s);
    } catch (const pg::Error&) {
      threw = true;
    }
  }
  EXPECT_TRUE(threw);
  // A bad address fails to open, within its bound.
  const std::string nowhere = "postgresql://nobody@127.0.0.1:" + std::to_string(test_support::closed_port()) + "/x";
  // Nothing listens on this port, and the two second limit bounds the attempt in case it is not
  // refused at once.
  EXPECT_THROW(pg::Listener::open(nowhere, {"c"}, {}, 2s), pg::Error);
}

}  // namespace

// Pool behaviour with small limits: waiting, order, time-outs, dead and idle connections.
#include "log/log.h"
#include "pg/pg.h"
#include "support/loopback.h"
#include "test_db.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pg = platform::pg;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Compared as a whole, since a timed-out acquire and a timed-out open must both give exactly this
// text.
constexpr const char* kTimedOut = "pool timed out while waiting for an open connection";

// The ten second limit leaves room on a slow machine; tests of the time-out itself pass or set a
// shorter one.
pg::PoolOptions small(std::size_t max) {
  pg::PoolOptions o;
  o.max_connections = max;
  o.acquire_timeout = 10s;
  return o;
}

// The backend pid identifies the server connection, so equal pids mean that a connection was
// reused and different ones that it was replaced.
std::int64_t pid_of(pg::Session& s) { return s.fetch_optional("SELECT pg_backend_pid()")->i64(0); }

// Polls until `done` holds, for at most five seconds.
template <class F>
bool eventually(F done) {
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // Checks once more after the deadline, so a condition that came true during the last sleep still
  // counts.
  return done();
}

// Asks the server over a separate connection, so the answer neither depends on the pool's own
// counts nor changes them.
bool backend_alive(std::int64_t pid) {
  auto admin = pg::connect(pgtest::admin_url());
  return admin->fetch_optional("SELECT 1 FROM pg_stat_activity WHERE pid = $1", {pid}).has_value();
}

// A loopback socket that accepts connections and never says a word.
class SilentServer {
 public:
  SilentServer() { fd_ = test_support::loopback_socket(port_, 16); }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

using PgPool = pgtest::PgTest;

TEST_F(PgPool, ThirdAcquirerWaitsForAReturnedConnection) {
  auto pool = pg::Pool::open(pgtest::db_url(), small(2));
  // Held by pointer so that this one lease can be given back in the middle of the test while the
  // other stays out.
  auto a = std::make_unique<pg::Lease>(pool->acquire());
  auto b = pool->acquire();
  const auto pid_a = pid_of(*a);

  // No backend has pid 0, so 0 means that the third thread has not got a connection yet.
  std::atomic<std::int64_t> got{0};
  std::thread third([&] {
    auto c = pool->acquire();
    got = pid_of(c);
  });
  // Only once the thread is counted as waiting does the pause below show that it is really
  // blocked, rather than not started.
  ASSERT_TRUE(eventually([&] { return pool->stats().waiting == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(got.load(), 0);  // still waiting
  EXPECT_EQ(pool->stats().open, 2u);
  a.reset();
  third.join();
  EXPECT_EQ(got.load(), pid_a);  // the returned connection itself
  EXPECT_EQ(pool->stats().waiting, 0u);
  // Still two: the waiter took over a connection and none was opened for it.
  EXPECT_EQ(pool->stats().open, 2u);
}

TEST_F(PgPool, WaitersAreServedInArrivalOrder) {
  auto pool = pg::Pool::open(pgtest::db_url(), small(1));
  auto held = std::make_unique<pg::Lease>(pool->acquire());
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  constexpr int kWaiters = 6;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      auto lease = pool->acquire();
      // The lock is released before the lease, and the pool has one connection, so a thread has
      // recorded its number before the next waiter can be served.
      std::lock_guard lock(m);
      order.push_back(i);
    });
    // The next one starts only once this one is queued.
    ASSERT_TRUE(eventually([&] { return pool->stats().waiting == static_cast<std::size_t>(i + 1); }));
  }
  held.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Only the wait is timed: the pool's one connection is opened and taken (under the pool's own,
// long bound) before the clock starts, so a slow connect on a loaded machine does not count.
TEST_F(PgPool, AcquireTimesOut) {
  auto pool = pg::Pool::open(pgtest::db_url(), small(1));
  auto held = pool->acquire();
  const auto start = Clock::now();
  try {
    // This call's own limit replaces the pool's ten seconds; the upper bound of three seconds
    // below would catch the pool's limit being used instead.
    pool->acquire(300ms);
    ADD_FAILURE() << "acquired past the limit";
  } catch (const pg::Error& e) {
    EXPECT_STREQ(e.what(), kTimedOut);
    // The SQLSTATE is empty because the error arises in the pool and not from a server reply.
    EXPECT_EQ(e.sqlstate(), "");
  }
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(pool->stats().waiting, 0u);
  // The queue is intact after a time-out: a later waiter still gets the connection.
  std::thread later([&] { EXPECT_EQ(pool->fetch_optional("SELECT 1")->i64(0), 1); });
  ASSERT_TRUE(eventually([&] { return pool->stats().waiting == 1; }));
  { auto gone = std::move(held); }
  later.join();
}

TEST_F(PgPool, ConnectionKilledByTheServerIsNotHandedOut) {
  auto pool = pg::Pool::open(pgtest::db_url(), small(1));
  std::int64_t first = 0;
  {
    auto lease = pool->acquire();
    first = pid_of(lease);
  }
  // The pool's only connection is the one to be killed, so the order comes from a session outside
  // it.
  auto admin = pg::connect(pgtest::admin_url());
  // Waits until the backend has exited.
  ASSERT_TRUE(admin->fetch_optional("SELECT pg_terminate_backend($1, 5000)", {first})->boolean(0));
  // The pool has not noticed yet and still counts the dead connection as idle; the next acquire
  // has to find out.
  EXPECT_EQ(pool->stats().idle, 1u);

  auto lease = pool->acquire();
  const auto second = pid_of(lease);
  EXPECT_NE(second, first);
  EXPECT_EQ(lease.fetch_optional("SHOW TimeZone")->str(0), "UTC");  // a fully set-up replacement
  // The dead connection was replaced and not merely added to, or the count would exceed the limit
  // of one.
  EXPECT_EQ(pool->stats().open, 1u);
}

TEST_F(PgPool, IdleAndOldConnectionsAreClosed) {
  struct Case {
    const char* what;
    std::chrono::milliseconds idle_timeout, max_lifetime;
  };
  // Each case sets one limit and leaves the other at zero, so the connections can only be closed
  // by the limit that the case names.
  for (const Case c : {Case{"idle", 1500ms, 0ms}, Case{"lifetime", 0ms, 1500ms}}) {
    SCOPED_TRACE(c.what);
    auto options = small(2);
    options.idle_timeout = c.idle_timeout;
    options.max_lifetime = c.max_lifetime;
    auto pool = pg::Pool::open(pgtest::db_url(), options);
    std::int64_t pids[2];
    {
      // Both leases are held at once, which forces the pool to open two connections.
      auto a = pool->acquire();
      auto b = pool->acquire();
      pids[0] = pid_of(a);
      pids[1] = pid_of(b);
    }
    EXPECT_EQ(pool->stats().idle, 2u);
    // Nobody acquires: the reaper alone closes them.
    EXPECT_TRUE(eventually([&] { return pool->stats().open == 0; }));
    // The pool's count alone would not prove that the sessions ended, so the server is asked too.
    EXPECT_TRUE(eventually([&] { return !backend_alive(pids[0]) && !backend_alive(pids[1]); }));
    auto lease = pool->acquire();
    EXPECT_NE(pid_of(lease), pids[0]);
  }
}

TEST_F(PgPool, ConnectionIsKeptWhileInUseAndUnderItsLimits) {
  auto options = small(1);
  // Each pause is 100 ms, far below this limit, so the pid of the first pass must come back in all
  // three.
  options.idle_timeout = 2s;
  auto pool = pg::Pool::open(pgtest::db_url(), options);
  std::int64_t pid = 0;
  for (int i = 0; i < 3; ++i) {
    auto lease = pool->acquire();
    if (i == 0) pid = pid_of(lease);
    EXPECT_EQ(pid_of(lease), pid);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(pool->stats().open, 1u);
}

// A statement with a large parameter leaves the client library's buffers that large: the
// connection goes once it is given back, and the next lease gets a fresh one.
TEST_F(PgPool, ConnectionThatSentALargeStatementIsNotKept) {
  auto pool = pg::Pool::open(pgtest::db_url(), small(1));
  std::int64_t pid = 0;
  {
    auto lease = pool->acquire();
    pid = pid_of(lease);
    // 9 shifted by 20 bits is 9437184 bytes, large enough for the connection to be dropped on
    // return. The 1048576 bytes sent further down are not.
    const std::string big(9u << 20, 'x');
    EXPECT_EQ(lease.fetch_optional("SELECT length($1::TEXT)", {big})->i64(0), static_cast<std::int64_t>(big.size()));
    EXPECT_EQ(pid_of(lease), pid) << "kept for the rest of its lease";
  }
  std::int64_t kept = 0;
  {
    auto lease = pool->acquire();
    kept = pid_of(lease);
    EXPECT_NE(kept, pid);
    EXPECT_EQ(lease.fetch_optional("SELECT length($1::TEXT)", {std::string(1u << 20, 'y')})->i64(0), 1 << 20);
  }
  auto lease = pool->acquire();
  EXPECT_EQ(pid_of(lease), kept) << "an ordinary statement keeps its connection";
}

TEST_F(PgPool, OpenFailsWithTheClientsMessage) {
  struct Case {
    const char* what;
    std::string url;
    std::string message_part;
  };
  // Only part of each message is compared, because the client library and the server put their own
  // words around it.
  const Case cases[] = {
      {"empty", "", "empty"},
      {"not a connection string", "nonsense", "missing \"=\" after \"nonsense\""},
      {"unknown URI parameter", "postgresql://127.0.0.1:1/db?bogus=1", "invalid URI query parameter: \"bogus\""},
      {"refused", "postgresql://postgres@127.0.0.1:" + std::to_string(test_support::closed_port()) + "/postgres",
       "Connection refused"},
      {"no such database", pgtest::url_for_database(pgtest::admin_url(), "kovra_no_such_db"),
       "database \"kovra_no_such_db\" does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    try {
      pg::Pool::open(c.url, small(2));
      ADD_FAILURE() << "opened";
    } catch (const pg::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    // Half the pool's ten second limit: these errors must be reported when they occur, not retried
    // until the time-out.
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

// The TCP connection succeeds but no reply follows, so only a limit that also covers the startup
// exchange can end the attempt.
TEST_F(PgPool, OpenGivesUpWithinTheTimeOutOnASilentServer) {
  SilentServer silent;
  const std::string url = "postgresql://postgres@127.0.0.1:" + std::to_string(silent.port()) + "/postgres";
  auto options = small(2);
  options.acquire_timeout = 400ms;
  auto start = Clock::now();
  try {
    pg::Pool::open(url, options);
    ADD_FAILURE() << "opened";
  } catch (const pg::Error& e) {
    EXPECT_STREQ(e.what(), kTimedOut);
  }
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 400ms);
  EXPECT_LT(waited, 3s);

  start = Clock::now();
  // A single connection is bound by the limit passed to it, as no pool options apply here.
  EXPECT_THROW(pg::connect(url, {}, 300ms), pg::Error);
  waited = Clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
}

TEST_F(PgPool, SlowAcquisitionIsLogged) {
  // The process id in the name keeps test programs running at the same time from sharing a log.
  const std::string path = ::testing::TempDir() + "pg_pool_slow_" + std::to_string(::getpid()) + ".log";
  ASSERT_TRUE(platform::log::to_file(path));
  // Reads the file from the start on each call and returns the matching lines so far, so two calls
  // can be compared.
  auto warnings = [&] {
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> out;
    while (std::getline(in, line)) {
      if (line.find("sqlx::pool::acquire") != std::string::npos) out.push_back(line);
    }
    return out;
  };
  auto options = small(1);
  options.slow_acquire_warning = 200ms;
  auto pool = pg::Pool::open(pgtest::db_url(), options);  // may be slow itself on a loaded machine
  // Counted after the pool is open, so a warning from a slow opening is not taken for the one
  // expected below.
  const auto before = warnings().size();
  {
    auto held = pool->acquire();
    std::thread waiter([&] { pool->acquire(); });
    ASSERT_TRUE(eventually([&] { return pool->stats().waiting == 1; }));
    // Holds the waiter for at least 500 ms, well past the 200 ms threshold.
    std::this_thread::sleep_for(500ms);
    { auto gone = std::move(held); }
    waiter.join();
  }
  auto after = warnings();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_NE(after.back().find(" WARN "), std::string::npos) << after.back();
  // The threshold is written in seconds with three decimals, so 200 ms reads 0.200.
  EXPECT_NE(after.back().find("slow_acquire_threshold_secs=0.200"), std::string::npos) << after.back();
  pool->acquire();  // an idle connection at once: nothing more is logged
  EXPECT_EQ(warnings().size(), before + 1);
  // Logging leaves the file before it is removed, so later tests do not write to a deleted file.
  platform::log::to_stdout();
  ::unlink(path.c_str());
}

TEST_F(PgPool, ManyThreadsShareFewConnections) {
  auto pool = pg::Pool::open(pgtest::db_url(), small(3));
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // The sum names its thread and pass, for instance 3007 for thread 3 in pass 7, so a result
        // handed to the wrong thread would not be counted.
        auto row = pool->fetch_optional("SELECT $1::int * 1000 + $2::int", {t, i});
        if (row && row->i64(0) == t * 1000 + i) ++done;
        EXPECT_LE(pool->stats().open, 3u);
      }
    });
  }
  for (auto& t : threads) t.join();
  // All 320 queries must have come back with their own value.
  EXPECT_EQ(done.load(), 8 * 40);
  EXPECT_LE(pool->stats().open, 3u);
  EXPECT_EQ(pool->stats().waiting, 0u);
}

}  // namespace

/*
 * Exercises answers that a handler promises now and delivers later. A handler returns a pending
 * response from http::defer and hands its Reply to a timer, a worker or a blocking job; completing
 * the Reply runs a step inside the boundary, and the result goes out on the waiting connection.
 * Most tests drive this through a real server on a loopback port, one calls the server's handle()
 * directly, and the last uses defer() with neither server nor runtime. Between them they cover
 * failures, repeated completion, nesting, closing and waiting in parallel.
 */
#include "http/deferred.h"

#include "http/server.h"
#include "test_client.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace http = platform::http;
using http_test::Client;
using http_test::Reply;
using namespace std::chrono_literals;

namespace {

// An application error that the boundary below turns into an answer.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Turns only Refused into an answer. Any other exception passes through and becomes the server's
// plain 500.
http::Response boundary(const std::function<http::Response()>& step) {
  try {
    return step();
  } catch (const Refused& e) {
    return http::Response::text(418, e.what());
  }
}

// Completes `reply` with `step` on a worker after `delay`.
void later(http::Runtime& rt, std::chrono::milliseconds delay, http::Reply reply,
           std::function<http::Response()> step) {
  // The timer owns copies of the reply and the step, since the handler has returned by the time it
  // fires. The step runs inside complete(), so what it throws meets the boundary there.
  rt.after(delay, [reply, step = std::move(step)] { reply.complete(step); });
}

// The text is copied into each lambda because it must outlast this call; the runtime is held by
// reference and must outlive the timer.
http::Response deferred_text(http::Runtime& rt, std::chrono::milliseconds delay, std::string text) {
  return http::defer(boundary, [&rt, delay, text](http::Reply reply) {
    later(rt, delay, reply, [text] { return http::Response::text(200, text); });
  });
}

class DeferredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start();
    auto router = std::make_shared<http::Router>();
    // The lambdas below capture `rt` by reference, which refers to the member itself and so stays
    // valid after SetUp returns.
    http::Runtime& rt = runtime_;
    auto on_pool = [&](const char* path, http::Handler h) {
      router->route(path, http::MethodRouter().get(path, std::move(h)));
    };
    on_pool("/later", [&rt](http::Request&) { return deferred_text(rt, 30ms, "later"); });
    on_pool("/slow", [&rt](http::Request&) { return deferred_text(rt, 300ms, "slow"); });
    on_pool("/blocking", [&rt](http::Request& request) {
      // the job's result travels to a worker, which answers with it
      std::string path = request.path;
      // Only the path is copied, so nothing that runs later needs the request.
      return http::defer(boundary, [&rt, path](http::Reply reply) {
        rt.spawn_blocking([&rt, reply, path] {
          std::string result = "blocking " + path;
          rt.spawn([reply, result] { reply.complete([result] { return http::Response::text(200, result); }); });
        });
      });
    });
    on_pool("/mapped", [&rt](http::Request&) {
      return http::defer(boundary, [&rt](http::Reply reply) {
        later(rt, 10ms, reply, []() -> http::Response { throw Refused("refused later"); });
      });
    });
    on_pool("/escapes", [&rt](http::Request&) {
      return http::defer(boundary, [&rt](http::Reply reply) {
        // Not a Refused, so the boundary lets it through: the client gets an empty 500 and the
        // text goes to the log only.
        later(rt, 10ms, reply, []() -> http::Response { throw std::logic_error("boom later"); });
      });
    });
    // Drops the reply without completing it. The client must still get an answer, here a 500, or
    // it would wait for ever.
    on_pool("/abandoned", [](http::Request&) { return http::defer(boundary, [](http::Reply) {}); });
    on_pool("/twice", [this, &rt](http::Request&) {
      return http::defer(boundary, [this, &rt](http::Reply reply) {
        // The first completion wins. The second must not even run its step, which the flag would
        // show, and the ready-made third answer is dropped as well.
        rt.after(10ms, [this, reply] {
          reply.complete([] { return http::Response::text(200, "first"); });
          reply.complete([this] {
            second_ran_ = true;
            return http::Response::text(200, "second");
          });
          reply.send(http::Response::text(200, "third"));
        });
      });
    });
    on_pool("/chained", [&rt](http::Request&) {
      return http::defer(boundary, [&rt](http::Reply reply) {
        // The step's result is itself a pending response, so the connection has to wait a second
        // time before it has an answer to send.
        later(rt, 10ms, reply, [&rt] { return deferred_text(rt, 10ms, "chained"); });
      });
    });
    on_pool("/ready", [](http::Request&) {
      // Completed inside defer(), before the handler has returned: the answer is there before
      // anyone waits for it.
      return http::defer(boundary, [](http::Reply reply) { reply.send(http::Response::text(200, "ready")); });
    });
    on_pool("/close", [&rt](http::Request&) {
      return http::defer(boundary, [&rt](http::Reply reply) {
        later(rt, 10ms, reply, [] {
          http::Response r = http::Response::text(200, "bye");
          r.close = true;
          return r;
        });
      });
    });
    router->route("/io-later",
                  http::MethodRouter().on(
                      "GET", "io-later", [&rt](http::Request&) { return deferred_text(rt, 10ms, "io-later"); },
                      /*nonblocking=*/true));
    router->route("/hello",
                  http::MethodRouter().get("hello", [](http::Request&) { return http::Response::text(200, "hello"); }));
    http::ServerOptions options;
    options.log_target = "deferred_test";
    server_ = std::make_unique<http::Server>(runtime_, options, router);
    // Port 0 lets the system pick a free port; the tests ask the server which one it got.
    server_->bind("127.0.0.1", "0");
    server_->start();
  }
  // Ends the server while all members still exist. Left to the destructor, second_ran_ would go
  // before it, being declared later.
  void TearDown() override { server_.reset(); }

  // AWaitingAnswerHoldsNoWorker depends on there being a single worker; with more, a held one
  // could go unnoticed.
  http::Runtime runtime_{http::RuntimeOptions{1, 1, 1}};
  std::unique_ptr<http::Server> server_;
  // Atomic because a runtime thread would set it while the test thread reads it.
  std::atomic<bool> second_ran_{false};
};

TEST_F(DeferredTest, AnswersComeThroughTheConnectionAsHandlerAnswersDo) {
  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/later", 200, "later"},
      {"/blocking", 200, "blocking /blocking"},
      {"/mapped", 418, "refused later"},  // the boundary's own answer
      {"/escapes", 500, ""},              // what escapes the boundary
      {"/abandoned", 500, ""},
      {"/twice", 200, "first"},
      {"/chained", 200, "chained"},
      {"/ready", 200, "ready"},
      {"/io-later", 200, "io-later"},
  };
  // The log is checked through standard output, so the capture must begin before the first
  // request.
  testing::internal::CaptureStdout();
  Client c(server_->port());  // one keep-alive connection for all of them
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    Reply r = c.request(std::string("GET ") + k.path + " HTTP/1.1\r\nHost: x\r\nOrigin: http://o\r\n\r\n");
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
    // The cross-origin, Vary and Date fields show that a late answer gets the same finishing as a
    // direct one, and the single Vary that it gets it once, even when chained.
    EXPECT_EQ(r.headers.get("access-control-allow-origin").value_or(""), "http://o");
    EXPECT_EQ(r.headers.get_all("vary").size(), 1u);
    EXPECT_TRUE(r.headers.has("date"));
    EXPECT_FALSE(r.headers.has("connection"));
  }
  EXPECT_FALSE(c.closed_within(100ms));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("deferred_test: request handler failed: boom later"), std::string::npos) << log;
  EXPECT_NE(log.find("deferred_test: request handler failed: deferred answer abandoned"), std::string::npos) << log;
  EXPECT_FALSE(second_ran_) << "a later completion does not run its step";

  // HEAD keeps the length of the deferred GET answer and sends no body
  Reply head = c.request("HEAD /later HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  // The length of "later", the body that GET would have sent.
  EXPECT_EQ(head.headers.get("content-length").value_or(""), "5");
  EXPECT_EQ(c.request("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");

  // the connection's own rules still hold: an answer that closes, and HTTP/1.0 without keep-alive
  EXPECT_EQ(c.request("GET /close HTTP/1.1\r\nHost: x\r\n\r\n").body, "bye");
  EXPECT_TRUE(c.closed_within(20s));
  Client old(server_->port());
  EXPECT_EQ(old.request("GET /later HTTP/1.0\r\n\r\n").body, "later");
  EXPECT_TRUE(old.closed_within(20s));
}

TEST_F(DeferredTest, AWaitingAnswerHoldsNoWorker) {
  // The runtime has a single worker thread: while the first request waits for its timer, the
  // worker serves the others. One wait alone is the measure of what the machine adds just now.
  auto start = std::chrono::steady_clock::now();
  {
    Client alone(server_->port());
    EXPECT_EQ(alone.request("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n").body, "slow");
  }
  const auto one = std::chrono::steady_clock::now() - start;
  start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<Client>(server_->port()));
    // Sent without reading the reply, so that all four requests are waiting at the same time.
    waiting.back()->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  Client other(server_->port());
  EXPECT_EQ(other.request("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
  // A held worker would have finished the four waits queued before this request first.
  int answered_before = 0;
  // Counted right after the /hello answer: with the worker held, all four would already be
  // readable.
  for (auto& c : waiting) answered_before += c->readable() ? 1 : 0;
  EXPECT_LT(answered_before, 4) << "answered while the others wait";
  for (auto& c : waiting) EXPECT_EQ(c->read_reply().body, "slow");
  // four waits of 300 ms side by side, not one after the other: about one wait, far from four
  const auto four = std::chrono::steady_clock::now() - start;
  // With one wait near 300 ms the bound is about 900 ms, while four waits in a row would need at
  // least 1200.
  EXPECT_LT(four, one + 600ms) << "one wait took " << std::chrono::duration_cast<std::chrono::milliseconds>(one).count()
                               << " ms, four " << std::chrono::duration_cast<std::chrono::milliseconds>(four).count()
                               << " ms";
}

TEST_F(DeferredTest, HandleWaitsForADeferredAnswer) {
  http::Request request;
  request.method = "GET";
  request.path = "/chained";
  request.headers.add("Origin", "http://o");
  // There is no connection here to wait on, so handle() itself blocks until the chained answer is
  // complete.
  http::Response r = server_->handle(request);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "chained");
  EXPECT_EQ(r.headers.get("access-control-allow-origin").value_or(""), "http://o");
  // No pending part is left: the caller holds the final answer.
  EXPECT_EQ(r.pending, nullptr);
}

TEST(Deferred, ReceiverGetsTheAnswerWhetherItComesBeforeOrAfter) {
  std::promise<http::Reply> kept;
  http::Response early = http::defer(nullptr, [](http::Reply r) { r.send(http::Response::text(201, "early")); });
  // The promise carries the reply out of the callback, so the test decides when it is completed.
  http::Response late = http::defer(nullptr, [&](http::Reply r) { kept.set_value(r); });
  ASSERT_TRUE(early.pending && late.pending);

  std::string got;
  early.pending->on_ready([&](http::Response r, std::exception_ptr f) { got = f ? "failed" : r.body; });
  // The answer was already there, so the receiver ran within on_ready().
  EXPECT_EQ(got, "early");

  late.pending->on_ready([&](http::Response r, std::exception_ptr f) { got = f ? "failed" : r.body; });
  http::Reply reply = kept.get_future().get();
  // Still the earlier value: registering a receiver does not call it before there is an answer.
  EXPECT_EQ(got, "early");
  // The receiver runs in the completing thread; the join makes its write to `got` visible before
  // the next check.
  std::thread([reply] { reply.complete([] { return http::Response::text(200, "late"); }); }).join();
  EXPECT_EQ(got, "late");

  // without a boundary, what the step throws is the failure
  std::exception_ptr failure;
  http::Response thrown =
      http::defer(nullptr, [](http::Reply r) { r.complete([]() -> http::Response { throw Refused("no boundary"); }); });
  // The exception did not leave defer(), although the step threw during that call; it was kept and
  // reaches the receiver as its second argument.
  thrown.pending->on_ready([&](http::Response, std::exception_ptr f) { failure = f; });
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), Refused);
}

}  // namespace

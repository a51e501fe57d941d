// The server's HTTP/2 side driven by raw frames: answers of every kind (text, file window, HEAD,
// deferred, out of order), and the time-outs that HTTP/1.1 connections have.
#include "h2_client.h"
#include "http/deferred.h"
#include "http/file_stream.h"
#include "http/server.h"
#include "test_client.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

namespace http = platform::http;
using http_test::Client;
using namespace http_test::h2;
using namespace std::chrono_literals;

namespace {

// The end of a wait for the server: generous, since a busy machine may hold either side up.
std::chrono::steady_clock::time_point later() { return std::chrono::steady_clock::now() + std::chrono::seconds(20); }

// What the sinks' finish() saw, across requests and threads.
struct Sunk {
  std::mutex mutex;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// Collects the body; a 'q' in it stops reading. finish() tells what it saw.
class CollectSink : public http::BodySink {
 public:
  explicit CollectSink(std::shared_ptr<Sunk> log) : log_(std::move(log)) {}
  bool write(std::string_view bytes) override {
    got_.append(bytes);
    return got_.find('q') == std::string::npos;
  }
  http::Response finish(http::BodyState state, const std::string&) override {
    const char* names[] = {"complete", "too_large", "failed"};
    std::string seen = std::string(names[static_cast<int>(state)]) + ":" + got_;
    log_->add(seen);
    return http::Response::text(200, seen);
  }

 private:
  std::shared_ptr<Sunk> log_;
  std::string got_;
};

class H2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::filesystem::temp_directory_path() / ("h2_test_" + std::to_string(::getpid()) + ".bin");
    std::ofstream(file_) << "0123456789";
    runtime_.start();
    auto router = std::make_shared<http::Router>();
    http::Runtime& rt = runtime_;
    router->route("/hello", http::MethodRouter().get("hello", [](http::Request& r) {
      return http::Response::text(200, "hello " + r.remote_ip + " " + std::string(r.headers.get("host").value_or("")));
    }));
    router->route("/file", http::MethodRouter().get("file", [path = file_.string()](http::Request&) {
      http::Response res;
      res.headers.set("Content-Type", "application/octet-stream");
      res.file = http::FileBody{path, 2, 5};
      return res;
    }));
    router->route("/range", http::MethodRouter().get("range", [path = file_.string()](http::Request&) {
      http::Response res;
      res.file = http::open_file_range_stream(path, 3, 4, 2);
      return res;
    }));
    router->route("/short", http::MethodRouter().get("short", [path = file_.string()](http::Request&) {
      http::Response res;
      res.file = http::open_file_range_stream(path, 8, 10);
      return res;
    }));
    router->route("/missing", http::MethodRouter().get("missing", [path = file_.string()](http::Request&) {
      http::Response res;
      res.file = http::FileBody{path + ".missing", 0, 3};
      return res;
    }));
    router->route("/put", http::MethodRouter().streamed("PUT", "put", [log = sunk_](http::Request& r) {
      http::StreamStart start;
      if (r.headers.has("x-refuse")) {
        start.answer = http::Response::text(409, "refused " + r.pattern);
      } else {
        std::this_thread::sleep_for(50ms);  // the body starts coming before the sink is there
        start.sink = std::make_shared<CollectSink>(log);
      }
      return start;
    }));
    router->route("/big", http::MethodRouter().get("big", [](http::Request&) {
      return http::Response::text(200, std::string(1500, 'b'));
    }));
    router->route("/later", http::MethodRouter().get("later", [&rt](http::Request&) {
      return http::defer(nullptr, [&rt](http::Reply reply) {
        rt.after(300ms, [reply] { reply.complete([] { return http::Response::text(200, "later"); }); });
      });
    }));
    router->route("/echo", http::MethodRouter().staged("POST", "echo", [this](http::Request&) {
      return http::HeadStart{{}, [this](http::Request& r) {
                               ++echoed_;
                               return http::Response::text(r.body_state == http::BodyState::complete ? 200 : 413,
                                                           r.body);
                             }};
    }));
    // Refuses a request without an "authorization" field from its head, as a bearer check does.
    router->route("/guarded", http::MethodRouter().staged("POST", "guarded", [](http::Request& r) {
      if (!r.headers.has("authorization")) return http::HeadStart{http::Response::text(401, "no token"), {}};
      return http::HeadStart{{}, [](http::Request& with_body) {
                               const char* names[] = {"complete", "too_large", "failed"};
                               return http::Response::text(200,
                                                           std::string(names[static_cast<int>(with_body.body_state)]) +
                                                               ":" + with_body.body);
                             }};
    }));
    http::ServerOptions options;
    options.body_limit = 16;
    options.header_timeout = 1s;
    options.body_timeout = 1s;
    server_ = std::make_unique<http::Server>(runtime_, options, router);
    server_->bind("127.0.0.1", "0");
    server_->start();
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove(file_);
  }

  http::Runtime runtime_{http::RuntimeOptions{2, 4, 2}};
  std::unique_ptr<http::Server> server_;
  std::filesystem::path file_;
  std::atomic<int> echoed_{0};
  std::shared_ptr<Sunk> sunk_ = std::make_shared<Sunk>();
};

TEST_F(H2Test, AnswersOfEveryKindOnOneConnection) {
  H2Client c(server_->port());
  c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, head("GET", "/later")) +
         frame(HEADERS, END_HEADERS | END_STREAM, 3, head("GET", "/file")) +
         frame(HEADERS, END_HEADERS | END_STREAM, 5, head("HEAD", "/file")) +
         frame(HEADERS, END_HEADERS | END_STREAM, 7, head("GET", "/hello")) +
         frame(HEADERS, END_HEADERS, 9, head("POST", "/echo", {{"content-length", "4"}})) +
         frame(DATA, END_STREAM, 9, "ping") + frame(HEADERS, END_HEADERS | END_STREAM, 11, head("GET", "/range")) +
         frame(HEADERS, END_HEADERS | END_STREAM, 13, head("GET", "/missing")) +
         frame(HEADERS, END_HEADERS | END_STREAM, 15, head("GET", "/short")));
  for (const auto until = later(); (!c.answers[1].ended) && std::chrono::steady_clock::now() < until;) c.read(100ms);

  struct Case {
    std::uint32_t stream;
    const char* status;
    const char* length;
    const char* body;
  };
  for (const Case& k : {Case{1, "200", "5", "later"}, Case{3, "200", "5", "23456"}, Case{5, "200", "5", ""},
                        Case{7, "200", "17", "hello 127.0.0.1 x"}, Case{9, "200", "4", "ping"},
                        Case{11, "200", "4", "3456"}, Case{13, "500", "0", ""}}) {
    SCOPED_TRACE(k.stream);
    Answer& a = c.answers[k.stream];
    EXPECT_TRUE(a.ended);
    EXPECT_EQ(a.headers[":status"], k.status);
    EXPECT_EQ(a.headers["content-length"], k.length);
    EXPECT_EQ(a.body, k.body);
    EXPECT_FALSE(a.headers["date"].empty());
  }
  EXPECT_EQ(c.answers[3].headers["content-type"], "application/octet-stream") << "names go out in lower case";
  EXPECT_EQ(c.answers[1].order, 7) << "the deferred answer comes last";
  // A file that ends before its declared length: what there was, then a reset.
  EXPECT_EQ(c.answers[15].headers["content-length"], "10");
  EXPECT_EQ(c.answers[15].body, "89");
  EXPECT_EQ(c.answers[15].reset, NGHTTP2_INTERNAL_ERROR);
}

TEST_F(H2Test, BodyOverTheLimitIsAnsweredThenRefused) {
  H2Client c(server_->port());
  c.send(frame(HEADERS, END_HEADERS, 1, head("POST", "/echo")) + frame(DATA, 0, 1, std::string(20, 'x')));
  for (const auto until = later(); c.answers[1].reset == ~0u && std::chrono::steady_clock::now() < until;)
    c.read(100ms);
  EXPECT_EQ(c.answers[1].headers[":status"], "413");
  EXPECT_EQ(c.answers[1].reset, NGHTTP2_NO_ERROR);
}

// A handler that answers from the head has none of the body taken in: the answer, then the
// stream reset; the connection goes on serving.
TEST_F(H2Test, HeadStageAnswersBeforeTheBody) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string data;
    bool ends;  // the DATA frame ends the stream
    const char* status;
    const char* body;
    std::uint32_t reset;  // ~0u: none
  };
  const std::pair<std::string, std::string> token{"authorization", "Bearer t"};
  const std::vector<Case> cases{
      {"no token, body of unknown length", {}, "abc", false, "401", "no token", NGHTTP2_NO_ERROR},
      {"no token, body announced over the limit",
       {{"content-length", "300000000"}},
       "abc",
       false,
       "401",
       "no token",
       NGHTTP2_NO_ERROR},
      {"token, body of unknown length", {token}, "abc", true, "200", "complete:abc", ~0u},
      {"token, body past the limit", {token}, std::string(20, 'x'), false, "200", "too_large:", NGHTTP2_NO_ERROR},
  };
  H2Client c(server_->port());
  std::uint32_t id = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.send(frame(HEADERS, END_HEADERS, id, head("POST", "/guarded", k.headers)) +
           frame(DATA, k.ends ? END_STREAM : 0, id, k.data));
    for (int i = 0; i < 20 && (!c.answers[id].ended || (k.reset != ~0u && c.answers[id].reset == ~0u)); ++i) {
      c.read(100ms);
    }
    Answer& a = c.answers[id];
    EXPECT_EQ(a.headers[":status"], k.status);
    EXPECT_EQ(a.body, k.body);
    EXPECT_EQ(a.reset, k.reset);
    id += 2;
  }
  c.send(frame(HEADERS, END_HEADERS | END_STREAM, id, head("GET", "/hello")));
  for (int i = 0; i < 20 && !c.answers[id].ended; ++i) c.read(100ms);
  EXPECT_EQ(c.answers[id].headers[":status"], "200");
}

TEST_F(H2Test, StalledBodyResetsItsStreamAndIdleConnectionCloses) {
  H2Client c(server_->port());
  const auto start = std::chrono::steady_clock::now();
  c.send(frame(HEADERS, END_HEADERS, 1, head("POST", "/echo", {{"content-length", "10"}})) + frame(DATA, 0, 1, "ab"));
  for (const auto until = later(); (c.answers[1].reset == ~0u) && std::chrono::steady_clock::now() < until;)
    c.read(100ms);
  EXPECT_EQ(c.answers[1].reset, NGHTTP2_CANCEL);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(echoed_, 0) << "a failed body reaches no handler";
  // Without a request in progress the connection closes on the head time-out.
  for (const auto until = later(); (!c.goaway) && std::chrono::steady_clock::now() < until;) c.read(100ms);
  EXPECT_EQ(c.goaway, NGHTTP2_NO_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// The stream limit that the server announces holds for open streams: the stream over it is
// refused alone and the others go on; a HEADERS frame on an id below one already used, which
// the client skipped, ends the connection with PROTOCOL_ERROR.
TEST_F(H2Test, StreamLimitAndStreamOrder) {
  {
    H2Client c(server_->port());
    c.read(100ms);  // the server's SETTINGS, acknowledged so that its limit is in force
    std::string opens = frame(SETTINGS, 1, 0);
    // 100 bodies under way (the first bytes of each), then a 101st stream
    for (std::uint32_t id = 1; id <= 201; id += 2) {
      opens +=
          frame(HEADERS, END_HEADERS, id, head("POST", "/echo", {{"content-length", "2"}})) + frame(DATA, 0, id, "a");
    }
    c.send(opens);
    EXPECT_EQ(c.read_stream(201).reset, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
    c.send(frame(DATA, END_STREAM, 1, "b") + frame(DATA, END_STREAM, 199, "c"));
    EXPECT_EQ(c.read_stream(1).body, "ab");
    EXPECT_EQ(c.read_stream(199).body, "ac");
    EXPECT_FALSE(c.goaway);
    // with room again, a new stream is taken
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 203, head("GET", "/hello")));
    EXPECT_EQ(c.read_stream(203).headers[":status"], "200");
  }
  {
    H2Client c(server_->port());
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 5, head("GET", "/hello")) +
           frame(HEADERS, END_HEADERS | END_STREAM, 3, head("GET", "/hello")));
    for (const auto until = later(); !c.goaway && std::chrono::steady_clock::now() < until;) c.read(50ms);
    EXPECT_EQ(c.goaway, static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    EXPECT_FALSE(c.answers[3].ended);
  }
}

// Connection-level WINDOW_UPDATE frames that give back the DATA sent are a reader's, however many
// and small: an answer sent a byte at a time, each byte given back, goes out whole. Increments with
// nothing sent to give back are a flood, ended as a PING flood is.
TEST_F(H2Test, WindowUpdatesCountOnlyWhenTheyGiveBackNothing) {
  auto update = [](std::uint32_t stream, std::uint32_t n) {
    return frame(WINDOW_UPDATE, 0, stream,
                 std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                             static_cast<char>(n)});
  };
  H2Client c(server_->port());
  c.send(frame(SETTINGS, 0, 0, std::string{0, 4, 0, 0, 0, 1}) +  // stream windows of one byte
         frame(HEADERS, END_HEADERS | END_STREAM, 1, head("GET", "/big")));
  std::size_t given = 0;
  for (const auto until = later(); !c.answers[1].ended && !c.goaway && std::chrono::steady_clock::now() < until;) {
    c.read(0ms);
    const std::size_t got = c.answers[1].body.size();
    if (got > given) {
      c.send(update(1, static_cast<std::uint32_t>(got - given)) + update(0, static_cast<std::uint32_t>(got - given)));
      given = got;
    }
  }
  EXPECT_FALSE(c.goaway);
  EXPECT_EQ(c.answers[1].body.size(), 1500u);

  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += update(0, 1);
  c.send(flood);
  for (const auto until = later(); !c.goaway && std::chrono::steady_clock::now() < until;) c.read(50ms);
  EXPECT_EQ(c.goaway, static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
}

}  // namespace

TEST_F(H2Test, StreamedBodiesGoToTheSinkAsTheyCome) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> data;  // DATA frames; the last one ends the stream unless it is "open"
    const char* status;
    const char* body;
    std::uint32_t reset;  // ~0u: none
  };
  const std::vector<Case> cases{
      {"in two frames", {}, {"abc", "def"}, "200", "complete:abcdef", ~0u},
      {"empty", {}, {""}, "200", "complete:", ~0u},
      {"over the limit",
       {},
       {std::string(10, 'a'), std::string(10, 'b'), "open"},
       "200",
       "too_large:",
       NGHTTP2_NO_ERROR},
      {"declared over the limit", {{"content-length", "100"}}, {"abc", "open"}, "200", "too_large:", NGHTTP2_NO_ERROR},
      {"stopped by the sink", {}, {"abq", "open"}, "200", "complete:abq", NGHTTP2_NO_ERROR},
      {"refused from the head", {{"x-refuse", "1"}}, {"abc", "open"}, "409", "refused /put", NGHTTP2_NO_ERROR},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    H2Client c(server_->port());
    std::string bytes = frame(HEADERS, END_HEADERS, 1, head("PUT", "/put", k.headers));
    for (std::size_t i = 0; i < k.data.size(); ++i) {
      if (k.data[i] == "open") break;
      const bool last = i + 1 == k.data.size();
      bytes += frame(DATA, last ? END_STREAM : 0, 1, k.data[i]);
    }
    c.send(bytes);
    for (const auto until = later(); (!c.answers[1].ended) && std::chrono::steady_clock::now() < until;) c.read(100ms);
    if (k.reset != ~0u) {
      for (const auto until = later(); c.answers[1].reset == ~0u && std::chrono::steady_clock::now() < until;)
        c.read(100ms);
    }
    Answer& a = c.answers[1];
    EXPECT_EQ(a.headers[":status"], k.status);
    EXPECT_EQ(a.body, k.body);
    EXPECT_EQ(a.reset, k.reset);
  }
}

TEST_F(H2Test, BrokenOffBodyFailsItsSink) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "stream reset" : "connection closed");
    const std::size_t before = sunk_->get().size();
    {
      H2Client c(server_->port());
      c.send(frame(HEADERS, END_HEADERS, 1, head("PUT", "/put")) + frame(DATA, 0, 1, "ab"));
      c.read(300ms);
      if (reset) c.send(frame(RST_STREAM, 0, 1, std::string("\0\0\0\x08", 4)));
    }
    for (const auto until = later(); sunk_->get().size() == before && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
    const auto seen = sunk_->get();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back(), "failed:ab");
  }
}

// As on HTTP/1.1, the answers that block nothing (a non-blocking handler, the not-found answer,
// the 405) are made on the connection's I/O thread while every worker is busy; a handler of the
// pool waits for a worker.
TEST(H2Dispatch, NonBlockingAnswersDoNotWaitForBusyWorkers) {
  http::Runtime runtime(http::RuntimeOptions{1, 1, 1});
  runtime.start();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  auto router = std::make_shared<http::Router>();
  router->route("/slow", http::MethodRouter().get("slow", [&](http::Request&) {
    entered.set_value();
    released.wait();
    return http::Response::text(200, "slow");
  }));
  router->route("/pool",
                http::MethodRouter().get("pool", [](http::Request&) { return http::Response::text(200, "pool"); }));
  router->route("/quick", http::MethodRouter().on(
                              "GET", "quick", [](http::Request&) { return http::Response::text(200, "quick"); },
                              /*nonblocking=*/true));
  router->fallback(
      "fallback", [](http::Request& r) { return http::Response::text(404, "Cannot " + r.method + " " + r.path); },
      /*nonblocking=*/true);
  http::Server server(runtime, {}, router);
  server.bind("127.0.0.1", "0");
  server.start();

  H2Client c(server.port());
  c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, head("GET", "/slow")));
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  c.send(frame(HEADERS, END_HEADERS | END_STREAM, 3, head("GET", "/quick")) +
         frame(HEADERS, END_HEADERS | END_STREAM, 5, head("GET", "/missing")) +
         frame(HEADERS, END_HEADERS | END_STREAM, 7, head("DELETE", "/pool")) +
         frame(HEADERS, END_HEADERS | END_STREAM, 9, head("GET", "/pool")));
  struct Case {
    std::uint32_t stream;
    const char* status;
    const char* body;
  };
  for (const Case& k : {Case{3, "200", "quick"}, Case{5, "404", "Cannot GET /missing"}, Case{7, "405", ""}}) {
    SCOPED_TRACE(k.stream);
    Answer& a = c.read_stream(k.stream);
    EXPECT_TRUE(a.ended);
    EXPECT_EQ(a.headers[":status"], k.status);
    EXPECT_EQ(a.body, k.body);
  }
  EXPECT_FALSE(c.answers[9].ended) << "a pool handler waits for the worker";
  release.set_value();
  EXPECT_EQ(c.read_stream(1).body, "slow");
  EXPECT_EQ(c.read_stream(9).body, "pool");
}

// Streams that the client resets before their handlers start never run them: those queued on
// the connection are dropped, those already handed to the (busy) pool are skipped there. A
// connection's streams have only a few handlers on the pool at once.
TEST(H2Dispatch, ResetStreamsRunNoHandlers) {
  http::Runtime runtime(http::RuntimeOptions{1, 1, 1});
  runtime.start();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::atomic<int> runs{0};
  auto router = std::make_shared<http::Router>();
  router->route("/slow", http::MethodRouter().get("slow", [&](http::Request&) {
    if (++runs == 1) {
      entered.set_value();
      released.wait();
    }
    return http::Response::text(200, "slow");
  }));
  router->route("/quick", http::MethodRouter().on(
                              "GET", "quick", [](http::Request&) { return http::Response::text(200, "quick"); },
                              /*nonblocking=*/true));
  http::Server server(runtime, {}, router);
  server.bind("127.0.0.1", "0");
  server.start();

  H2Client c(server.port());
  c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, head("GET", "/slow")));
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  std::string burst;
  std::uint32_t id = 3;
  for (int i = 0; i < 300; ++i, id += 2) {
    burst += frame(HEADERS, END_HEADERS | END_STREAM, id, head("GET", "/slow")) +
             frame(RST_STREAM, 0, id, std::string{0, 0, 0, 8});
  }
  // streams still open: a few reach the pool, the rest wait on the connection
  const std::uint32_t first_open = id;
  for (int i = 0; i < 20; ++i, id += 2) burst += frame(HEADERS, END_HEADERS | END_STREAM, id, head("GET", "/slow"));
  burst += frame(HEADERS, END_HEADERS | END_STREAM, id, head("GET", "/quick"));
  c.send(burst);
  EXPECT_EQ(c.read_stream(id).body, "quick") << "a non-blocking answer waits for no handler";
  release.set_value();
  EXPECT_EQ(c.read_stream(1).body, "slow");
  for (std::uint32_t open = first_open; open < id; open += 2) {
    SCOPED_TRACE(open);
    EXPECT_EQ(c.read_stream(open).body, "slow");
  }
  EXPECT_EQ(runs, 21) << "handlers ran for reset streams";
  EXPECT_FALSE(c.goaway);
}

namespace {

// The status of stream `id`'s answer once its head has come ("" if it does not come in time).
std::string status_of(H2Client& c, std::uint32_t id) {
  for (const auto until = later(); c.answers[id].headers.empty() && std::chrono::steady_clock::now() < until;) {
    c.read(50ms);
  }
  return c.answers[id].headers[":status"];
}

// A WINDOW_UPDATE frame of `increment` for stream `id` (0: the connection).
std::string window_update(std::uint32_t id, std::uint32_t increment) {
  return frame(WINDOW_UPDATE, 0, id,
               std::string{static_cast<char>(increment >> 24), static_cast<char>(increment >> 16),
                           static_cast<char>(increment >> 8), static_cast<char>(increment)});
}

// Reads until stream `id` has `size` bytes of body (or has ended, or was reset).
std::string& body_until(H2Client& c, std::uint32_t id, std::size_t size) {
  for (const auto until = later(); c.answers[id].body.size() < size && !c.answers[id].ended &&
                                   c.answers[id].reset == ~0u && std::chrono::steady_clock::now() < until;) {
    c.read(50ms);
  }
  return c.answers[id].body;
}

}  // namespace

// Answer files are one budget of the process, and only a stream that sends holds one: streams
// whose windows stay shut (any number of them) leave every file to the other clients, and get
// theirs back where they were once their windows open, early or late, a byte at a time or all at
// once. While the budget is spent (here by files the test holds), a download answers busy at
// once on either protocol, and a stream that can send again waits for a file without losing its
// place.
TEST(ServerBounds, StreamsThatCannotSendHoldNoAnswerFile) {
  const auto file = std::filesystem::temp_directory_path() / ("h2_bounds_" + std::to_string(::getpid()) + ".bin");
  std::string content;
  for (int i = 0; content.size() < 100000; ++i) content += std::to_string(i) + ",";
  std::ofstream(file, std::ios::binary) << content;
  const std::string path = file.string();
  http::Runtime runtime(http::RuntimeOptions{2, 4, 1});
  runtime.start();
  auto router = std::make_shared<http::Router>();
  // Opened by the connection, one at a time: the handlers, four at once, would take the budget
  // of three themselves for a moment.
  router->route("/file", http::MethodRouter().get("file", [path, size = content.size()](http::Request& r) {
    http::Response res;
    const std::uint64_t from = r.has_query ? std::stoull(r.query) : 0;
    res.file = http::FileBody{path, from, size - from};
    return res;
  }));
  http::ServerOptions options;
  options.busy_answer = http::Response::text(503, "busy");
  http::limit_answer_files(3);
  auto server = std::make_unique<http::Server>(runtime, options, router);
  server->bind("127.0.0.1", "0");
  server->start();

  const std::string shut = frame(SETTINGS, 0, 0, std::string{0, 4, 0, 0, 0, 0});
  auto get = [](std::uint32_t id, const std::string& target = "/file") {
    return frame(HEADERS, END_HEADERS | END_STREAM, id, head("GET", target));
  };
  H2Client held(server->port());
  std::string heads = shut;
  for (std::uint32_t id = 1; id <= 19; id += 2) heads += get(id, id == 19 ? "/file?7" : "/file");
  held.send(heads);
  for (std::uint32_t id = 1; id <= 19; id += 2) {
    SCOPED_TRACE(id);
    EXPECT_EQ(status_of(held, id), "200") << "ten streams with shut windows, three answer files";
  }
  {
    Client c(server->port());
    const auto got = c.request("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(got.status, 200) << "another client meanwhile";
    EXPECT_TRUE(got.body == content) << got.body.size() << " bytes";
    EXPECT_EQ(c.request("HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n", true).status, 200);
  }

  // A stream whose window opens a byte at a time, then a thousand at a time: every part is where
  // it belongs in the file.
  const std::uint32_t steady = 1;
  for (std::size_t want = 1; want <= 5; ++want) {
    held.send(window_update(0, 1) + window_update(steady, 1));
    ASSERT_EQ(body_until(held, steady, want), content.substr(0, want));
  }
  for (std::size_t want = 1005; want <= 30005; want += 1000) {
    held.send(window_update(0, 1000) + window_update(steady, 1000));
    if (body_until(held, steady, want) != content.substr(0, want)) {
      ADD_FAILURE() << "the stream's first " << want << " bytes";
      break;
    }
  }

  // The budget spent elsewhere: a new download is refused on both protocols, and a stream that
  // may send again waits until a file is free.
  std::vector<http::FileBody> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(http::open_file_range_stream(path, 0, 1));
  {
    Client c(server->port());
    const auto busy = c.request("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "busy");
    H2Client other(server->port());
    other.send(get(1));
    EXPECT_EQ(status_of(other, 1), "503");
    EXPECT_EQ(other.read_stream(1).body, "busy");
  }
  const std::size_t before = held.answers[3].body.size();
  held.send(window_update(0, 5000) + window_update(3, 5000));
  held.read(300ms);
  EXPECT_EQ(held.answers[3].body.size(), before) << "no file was free";
  taken.pop_back();
  EXPECT_TRUE(body_until(held, 3, 5000) == content.substr(0, 5000)) << "its file once one was free";
  taken.clear();

  // Every window open at last: each stream gets the whole of its answer, its first bytes included.
  held.open_windows();
  for (std::uint32_t id = 1; id <= 19; id += 2) {
    SCOPED_TRACE(id);
    Answer& a = held.read_stream(id);
    EXPECT_TRUE(a.ended);
    EXPECT_TRUE(a.body == (id == 19 ? content.substr(7) : content)) << a.body.size() << " bytes";
  }
  server.reset();
  http::limit_answer_files(0);
  std::filesystem::remove(file);
}

// A third connection from one address is closed at once while two are open (HTTP/1.1 or HTTP/2);
// another address is served meanwhile, and the address gets its place back when one ends.
TEST(ServerBounds, ConnectionsPerAddress) {
  http::Runtime runtime(http::RuntimeOptions{2, 2, 1});
  runtime.start();
  auto router = std::make_shared<http::Router>();
  router->route("/hello", http::MethodRouter().get("hello", [](http::Request& r) {
    return http::Response::text(200, "hello " + r.remote_ip);
  }));
  http::ServerOptions options;
  options.connections_per_address = 2;
  http::Server server(runtime, options, router);
  server.bind("127.0.0.1", "0");
  server.start();
  constexpr std::uint32_t kOne = 0x7f000001;    // 127.0.0.1
  constexpr std::uint32_t kOther = 0x7f000002;  // 127.0.0.2
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  Client a(server.port(), 0, kOne);
  EXPECT_EQ(a.request(hello).body, "hello 127.0.0.1");
  auto b = std::make_unique<H2Client>(server.port(), 0, kOne);
  b->send(frame(HEADERS, END_HEADERS | END_STREAM, 1, head("GET", "/hello")));
  EXPECT_EQ(b->read_stream(1).body, "hello 127.0.0.1");
  {
    Client third(server.port(), 0, kOne);
    third.send(hello);
    EXPECT_TRUE(third.closed_within(5s)) << "a third connection from 127.0.0.1";
  }
  Client other(server.port(), 0, kOther);
  EXPECT_EQ(other.request(hello).body, "hello 127.0.0.2");
  b.reset();
  bool served = false;
  for (const auto until = later(); !served && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    Client again(server.port(), 0, kOne);
    again.send(hello);
    served = !again.closed_within(1s) && again.read_reply().status == 200;
  }
  EXPECT_TRUE(served) << "a place again once the HTTP/2 connection ended";
}

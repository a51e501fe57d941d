// Streamed request bodies: the head decides, the body feeds a sink, finish() answers.
#include "http/server.h"
#include "test_client.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace http = platform::http;
using http_test::Client;
using http_test::Reply;
using namespace std::chrono_literals;

namespace {

// What the sinks saw, across requests.
struct Log {
  std::mutex mutex;
  std::vector<std::string> finished;  // "<state>:<bytes>"
  std::promise<void> failed;
  std::atomic<std::size_t> written{0};  // bytes handed to the sinks

  void add(std::string entry) {
    std::lock_guard lock(mutex);
    if (entry.rfind("failed", 0) == 0) failed.set_value();
    finished.push_back(std::move(entry));
  }
};

// Takes up to 1,000 bytes; more stops the body.
class StreamCollectSink : public http::BodySink {
 public:
  explicit StreamCollectSink(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  bool write(std::string_view bytes) override {
    got_.append(bytes);
    log_->written += bytes.size();
    stopped_ = got_.size() > 1000;
    return !stopped_;
  }
  http::Response finish(http::BodyState state, const std::string&) override {
    if (state == http::BodyState::failed) {
      log_->add("failed:" + std::to_string(got_.size()));
      return http::Response::text(400, "failed");
    }
    if (stopped_) return http::Response::text(413, "stopped");
    log_->add("complete:" + got_);
    return http::Response::text(200, "got:" + got_);
  }

 private:
  std::shared_ptr<Log> log_;
  std::string got_;
  bool stopped_ = false;
};

class StreamServer : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start();
    auto router = std::make_shared<http::Router>();
    auto log = log_;
    router->route("/put", http::MethodRouter().streamed("PUT", "put", [log](http::Request& r) {
      http::StreamStart start;
      if (r.headers.has("x-refuse")) {
        start.answer = http::Response::text(409, "refused");
      } else {
        start.sink = std::make_shared<StreamCollectSink>(log);
      }
      return start;
    }));
    router->route("/hello",
                  http::MethodRouter().get("hello", [](http::Request&) { return http::Response::text(200, "hi"); }));
    server_ = std::make_unique<http::Server>(runtime_, http::ServerOptions{}, router);
    server_->bind("127.0.0.1", "0");
    server_->start();
  }

  unsigned short port() const { return server_->port(); }
  static std::string put(const std::string& extra) { return "PUT /put HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n"; }

  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  // One thread of each kind: a worker waiting for a body would stall every other request.
  http::Runtime runtime_{http::RuntimeOptions{1, 1, 1}};
  std::unique_ptr<http::Server> server_;
};

TEST_F(StreamServer, ARefusalFromTheHeadGoesOutWithoutContinueAndCloses) {
  Client c(port());
  Reply r = c.request(put("Content-Length: 5\r\nExpect: 100-continue\r\nX-Refuse: 1\r\n"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "refused");
  EXPECT_EQ(r.headers.get("connection").value_or(""), "close");
  EXPECT_TRUE(c.closed_within(20s));
  // no body announced: the connection stays
  Client d(port());
  EXPECT_EQ(d.request(put("Content-Length: 0\r\nX-Refuse: 1\r\n")).status, 409);
  EXPECT_EQ(d.request("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hi");
}

TEST_F(StreamServer, TheBodyStreamsAfterContinueAndTheConnectionGoesOn) {
  Client c(port());
  c.send(put("Content-Length: 5\r\nExpect: 100-continue\r\n"));
  EXPECT_EQ(c.read_reply().status, 100);
  c.send("hel");
  std::this_thread::sleep_for(50ms);
  c.send("lo");
  Reply r = c.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "got:hello");
  // a chunked body reaches the sink without its framing
  Reply chunked = c.request(put("Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.body, "got:abcde");
  EXPECT_EQ(c.request("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hi");
  EXPECT_FALSE(c.closed_within(100ms));
}

TEST_F(StreamServer, ASinkThatStopsEndsReadingAndTheConnection) {
  Client c(port());
  c.send(put("Content-Length: 5000\r\n") + std::string(2000, 'x'));
  Reply r = c.read_reply();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.headers.get("connection").value_or(""), "close");
  EXPECT_TRUE(c.closed_within(20s));
}

TEST_F(StreamServer, ASlowBodyHoldsNoWorkerAndABrokenOneIsFinishedAsFailed) {
  auto failed = log_->failed.get_future();
  {
    Client slow(port());
    slow.send(put("Content-Length: 100\r\n") + "0123456789");
    // its first bytes have reached the sink
    for (int i = 0; i < 3000 && log_->written.load() < 10; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(log_->written.load(), 10u);
    // the only worker is free while the body waits
    Client other(port());
    EXPECT_EQ(other.request("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hi");
    // Answered while the slow body still waits: a worker held by it would have been free only
    // once the body failed (at its time-out, or when the client goes).
    EXPECT_EQ(failed.wait_for(0s), std::future_status::timeout) << "answered only after the slow body ended";
  }  // the slow client goes away mid-body
  ASSERT_EQ(failed.wait_for(30s), std::future_status::ready);
  std::lock_guard lock(log_->mutex);
  EXPECT_EQ(log_->finished.back(), "failed:10");
}

TEST_F(StreamServer, HandleFeedsAReadBodyToTheSink) {
  http::Request req;
  req.method = "PUT";
  req.path = "/put";
  req.body = "whole";
  EXPECT_EQ(server_->handle(req).body, "got:whole");
}

}  // namespace

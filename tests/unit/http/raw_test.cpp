/*
 * Sends HTTP over loopback connections to a server that has both a router and a raw handler, and
 * checks which of the two answers and what becomes of the connection. RawTest starts the runtime,
 * binds the server to a free port and hands it a TestRaw; the tests then talk to it through
 * Client. TestRaw gets a request together with an exchange and either replies on it, takes its
 * stream or lets it go. What it remembers between requests is shared by the I/O threads under one
 * mutex.
 */
#include "http/raw.h"

#include "http/server.h"
#include "test_client.h"

#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <gtest/gtest.h>

namespace http = platform::http;
namespace bhttp = boost::beast::http;
using http_test::Client;
using http_test::Reply;
using namespace std::chrono_literals;

namespace {

// Takes "/socket.io" and everything below it: "/socket.io/ws" takes the connection over and
// greets on it; "/socket.io/later" answers from another thread; "/socket.io/drop" never
// answers; anything else is answered at once.
class TestRaw : public http::RawHandler {
 public:
  // The slash in the prefix matters: "/socket.io/ws" is taken, while "/socket.iox" fails both
  // checks and is left to the router.
  bool wants(std::string_view path) const override { return path == "/socket.io" || path.rfind("/socket.io/", 0) == 0; }
  std::size_t body_limit() const override { return 32; }

  void handle(http::RawRequest request, std::shared_ptr<http::RawExchange> exchange) override {
    const std::string target(request.target());
    if (target == "/socket.io/ws") {
      boost::beast::flat_buffer leftover;
      auto stream = std::make_shared<boost::beast::tcp_stream>(exchange->take_stream(leftover));
      // leftover holds what was read behind the request head, so a client that sends "EXTRA" right
      // after the blank line is greeted with "TAKEN:EXTRA".
      std::string greeting = "TAKEN:" + boost::beast::buffers_to_string(leftover.data());
      boost::asio::write(stream->socket(), boost::asio::buffer(greeting));
      std::lock_guard lock(mutex_);
      // Keeps the socket open after this call; it would close when the last pointer to the stream
      // goes.
      taken_.push_back(stream);
      return;
    }
    if (target == "/socket.io/drop") return;
    if (target == "/socket.io/thread") {
      // Which I/O thread serves the connection.
      std::lock_guard lock(mutex_);
      // The size is read before the insert, so the first thread seen gets 0 and the next 1; a
      // thread already in the map keeps its number.
      const auto [it, added] = threads_.emplace(std::this_thread::get_id(), threads_.size());
      http::RawResponse res;
      res.result(200);
      res.body() = std::to_string(it->second);
      exchange->reply(std::move(res));
      return;
    }
    http::RawResponse res;
    res.result(200);
    res.set(bhttp::field::content_type, "text/plain");
    // An empty body leaves two spaces before "from", which the expected texts of the GET requests
    // contain.
    res.body() = "raw " + std::string(request.method_string()) + " " + target + " " + request.body() + " from " +
                 exchange->remote_ip();
    if (target == "/socket.io/later") {
      // The lambda owns the exchange and the finished response, because request is gone once
      // handle returns. It is mutable so that res can be moved out.
      std::thread([exchange, res = std::move(res)]() mutable {
        std::this_thread::sleep_for(50ms);
        exchange->reply(std::move(res));
      }).detach();
      return;
    }
    exchange->reply(std::move(res));
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<boost::beast::tcp_stream>> taken_;
  std::map<std::thread::id, std::size_t> threads_;
};

class RawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start();
    auto router = std::make_shared<http::Router>();
    router->route("/hello",
                  http::MethodRouter().get("hello", [](http::Request&) { return http::Response::text(200, "hello"); }));
    router->fallback("fallback",
                     [](http::Request& r) { return http::Response::text(404, "Cannot " + r.method + " " + r.path); });
    server_ = std::make_unique<http::Server>(runtime_, http::ServerOptions{}, router, std::make_shared<TestRaw>());
    server_->bind("127.0.0.1", "0");
    server_->start();
  }
  // Two I/O threads, which the "0101" test relies on. Declared before server_, so that the server
  // built on it is destroyed first.
  http::Runtime runtime_{http::RuntimeOptions{2, 2, 1}};
  std::unique_ptr<http::Server> server_;
};

TEST_F(RawTest, TakesItsPathsAndKeepsTheConnection) {
  Client c(server_->port());
  Reply r = c.request("GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: x\r\nOrigin: http://o\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "raw GET /socket.io/?EIO=4&transport=polling  from 127.0.0.1");
  // TestRaw sets no header but the content type, so the ones checked here come from the server
  // around it.
  EXPECT_EQ(r.headers.get("access-control-allow-origin").value_or(""), "http://o");
  EXPECT_TRUE(r.headers.has("vary"));
  EXPECT_TRUE(r.headers.has("date"));

  EXPECT_EQ(c.request("POST /socket.io HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc").body,
            "raw POST /socket.io abc from 127.0.0.1");
  EXPECT_EQ(c.request("GET /socket.io/later HTTP/1.1\r\nHost: x\r\n\r\n").body,
            "raw GET /socket.io/later  from 127.0.0.1");
  EXPECT_EQ(c.request("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
  EXPECT_EQ(c.request("GET /socket.iox HTTP/1.1\r\nHost: x\r\n\r\n").body, "Cannot GET /socket.iox");
}

TEST_F(RawTest, ConnectionsThatArriveOneAtATimeTakeTheIoThreadsInTurn) {
  // Earlier clients stay connected and each is answered before the next one connects, so the
  // connections arrive strictly one by one.
  std::vector<std::unique_ptr<Client>> clients;
  std::string threads;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(server_->port()));
    threads += clients.back()->request("GET /socket.io/thread HTTP/1.1\r\nHost: x\r\n\r\n").body;
  }
  EXPECT_EQ(threads, "0101");
}

TEST_F(RawTest, PreflightIsAnsweredBeforeTheRawHandler) {
  Client c(server_->port());
  Reply r = c.request("OPTIONS /socket.io/ HTTP/1.1\r\nHost: x\r\nOrigin: http://o\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  // Had TestRaw answered, the body would begin with "raw OPTIONS".
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers.get("access-control-allow-methods").value_or(""), "GET,HEAD,PUT,PATCH,POST,DELETE");
}

TEST_F(RawTest, BodyOverTheHandlersLimitIs413AndCloses) {
  Client c(server_->port());
  // 33 bytes are one more than body_limit() allows.
  Reply r = c.request("POST /socket.io/ HTTP/1.1\r\nHost: x\r\nContent-Length: 33\r\nOrigin: http://o\r\n\r\n" +
                      std::string(33, 'x'));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.headers.get("access-control-allow-origin").value_or(""), "http://o");
  EXPECT_TRUE(c.closed_within(20s));
}

TEST_F(RawTest, TakeStreamHandsOverTheConnectionWithLeftoverBytes) {
  Client c(server_->port());
  c.send("GET /socket.io/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\nEXTRA");
  EXPECT_EQ(c.read_for(300ms), "TAKEN:EXTRA");
}

TEST_F(RawTest, AnExchangeDroppedWithoutAnswerClosesTheConnection) {
  Client c(server_->port());
  c.send("GET /socket.io/drop HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.closed_within(20s));
}

}  // namespace

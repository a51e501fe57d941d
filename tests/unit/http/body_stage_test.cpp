// Bodies read only once the route's head stage has passed: a request refused on its head never
// has a large or chunked body read, and the connection then ends; per-route body limits refuse a
// longer body the way the server's limit does.
#include "http/server.h"
#include "test_client.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

namespace http = platform::http;
using http_test::Client;
using http_test::Reply;
using namespace std::chrono_literals;

namespace {

std::string state_name(http::BodyState s) {
  switch (s) {
    case http::BodyState::complete: return "complete";
    case http::BodyState::too_large: return "too_large";
    case http::BodyState::failed: return "failed";
  }
  return "?";
}

// "state|length" of the body as the rest of the route gets it.
http::Response describe_body(http::Request& r) {
  return http::Response::text(200, state_name(r.body_state) + "|" + std::to_string(r.body.size()));
}

// A head stage that lets every request on to its body.
http::HeadStart on_to_body(http::Request&) { return {{}, describe_body}; }

class BodyStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start();
    auto router = std::make_shared<http::Router>();
    // Refuses a request without an "authorization" field from its head, as a bearer check does.
    router->route("/guarded", http::MethodRouter().staged("POST", "guarded", [](http::Request& r) {
      if (!r.headers.has("authorization")) return http::HeadStart{http::Response::text(401, "no token"), {}};
      return on_to_body(r);
    }));
    router->route("/small", http::MethodRouter().staged("POST", "small", on_to_body, 8));
    router->route("/hello",
                  http::MethodRouter().get("hello", [](http::Request&) { return http::Response::text(200, "hi"); }));
    http::ServerOptions options;
    options.body_limit = 1 << 20;
    options.eager_body_limit = 1024;
    server_ = std::make_unique<http::Server>(runtime_, options, router);
    server_->bind("127.0.0.1", "0");
    server_->start();
  }

  unsigned short port() const { return server_->port(); }

  http::Runtime runtime_{http::RuntimeOptions{1, 2, 1}};
  std::unique_ptr<http::Server> server_;
};

std::string post_head(const std::string& path, const std::string& fields) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
}

const std::string kToken = "Authorization: Bearer t\r\n";
const std::string kChunked = "Transfer-Encoding: chunked\r\n";
const std::string kContinue = "Expect: 100-continue\r\n";

std::string length(std::size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

// Each request gets exactly its answer as the first thing on the connection; a kept connection
// then serves another request, a closed one ends with nothing more; another client is served
// after every case.
TEST_F(BodyStageTest, HeadStageAnswersAndHowTheConnectionEnds) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string body;
    bool closes;
  };
  const Case cases[] = {
      {"no token, a body announced far over the limit, a little sent",
       post_head("/guarded", length(300u << 20)) + std::string(1000, 'x'), 401, "no token", true},
      {"no token, a large announced body, a little sent",
       post_head("/guarded", length(500000)) + std::string(1000, 'x'), 401, "no token", true},
      {"no token, chunked, one chunk sent", post_head("/guarded", kChunked) + "5\r\nhello\r\n", 401, "no token", true},
      {"no token, waiting for 100 Continue", post_head("/guarded", length(5000) + kContinue), 401, "no token", true},
      {"no token, a small body read first", post_head("/guarded", length(10)) + std::string(10, 'x'), 401, "no token",
       false},
      {"token, a large body", post_head("/guarded", kToken + length(500000)) + std::string(500000, 'x'), 200,
       "complete|500000", false},
      {"token, chunked", post_head("/guarded", kToken + kChunked) + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
       "complete|5", false},
      {"token, announced past the limit", post_head("/guarded", kToken + length((1 << 20) + 1)), 200, "too_large|0",
       true},
      {"route limit: exactly", post_head("/small", length(8)) + "12345678", 200, "complete|8", false},
      {"route limit: one byte over", post_head("/small", length(9)) + "123456789", 200, "too_large|0", true},
      {"route limit: over, waiting for 100 Continue", post_head("/small", length(9) + kContinue), 200, "too_large|0",
       true},
      {"route limit: chunked within", post_head("/small", kChunked) + "8\r\n12345678\r\n0\r\n\r\n", 200, "complete|8",
       false},
      {"route limit: chunked over", post_head("/small", kChunked) + "8\r\n12345678\r\n1\r\n9\r\n0\r\n\r\n", 200,
       "too_large|0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    try {
      client.send(c.bytes);
    } catch (const std::runtime_error&) {
      // the server may have closed before taking all of a refused body
    }
    Reply r = client.read_reply();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.closes) {
      EXPECT_EQ(r.headers.get("connection").value_or(""), "close");
      EXPECT_TRUE(client.closed_within(3000ms));
    } else {
      EXPECT_EQ(client.request("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hi");
    }
    Client other(port());
    EXPECT_EQ(other.request("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hi");
  }
}

// "100 Continue" goes out once the head stage has passed, and the body then comes.
TEST_F(BodyStageTest, ContinueComesOnlyAfterTheHeadStage) {
  Client c(port());
  c.send(post_head("/guarded", kToken + length(5000) + kContinue));
  EXPECT_EQ(c.read_reply().status, 100);
  c.send(std::string(5000, 'y'));
  EXPECT_EQ(c.read_reply().body, "complete|5000");
  EXPECT_EQ(c.request("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hi");
}

}  // namespace

#include "httpclient/httpclient.h"

#include "support/loopback.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using test_support::ScriptedServer;
namespace http = platform::httpclient;

std::string url_of(const ScriptedServer& s, const char* path) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsTheWholeAnswer) {
  ScriptedServer server(
      {{0ms, "HTTP/1.1 202 Accepted\r\nX-One: 1\r\nx-two:  two words \r\nContent-Length: 4\r\n\r\nbody"}});
  http::Request request;
  request.method = "PUT";
  request.url = url_of(server, "/a?b=c");
  request.headers = {{"Content-Type", "application/json"}, {"X-Kovra", "yes"}};
  request.body = "{\"k\":1}";
  const http::Response response = http::send(request);
  EXPECT_EQ(response.status, 202);
  EXPECT_EQ(response.body, "body");
  EXPECT_EQ(response.header("x-one"), "1");
  EXPECT_EQ(response.header("X-TWO"), "two words");
  EXPECT_EQ(response.header("missing"), std::nullopt);
  const std::string sent = server.requests().at(0);
  EXPECT_EQ(sent.rfind("PUT /a?b=c HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("\r\nX-Kovra: yes\r\n"), std::string::npos);
  EXPECT_NE(sent.find("\r\nContent-Length: 7\r\n"), std::string::npos);
  EXPECT_EQ(sent.find("Expect:"), std::string::npos);
  EXPECT_EQ(sent.substr(sent.size() - 7), "{\"k\":1}");
}

TEST(HttpClient, ErrorStatusesAreAnswersAndFailuresAreErrors) {
  ScriptedServer server({{0ms, "HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\nno"}});
  http::Request request;
  request.url = url_of(server, "/");
  EXPECT_EQ(http::send(request).status, 500);

  struct Case {
    const char* what;
    std::vector<test_support::Step> script;
    std::chrono::milliseconds hold;
    std::chrono::milliseconds timeout;
    std::size_t max_body;
    http::Error::Kind kind;
  };
  const Case cases[] = {
      {"silence", {}, 3000ms, 300ms, 0, http::Error::Kind::timeout},
      {"too large",
       {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x')}},
       0ms,
       2000ms,
       10,
       http::Error::Kind::too_large},
  };
  for (const auto& c : cases) {
    ScriptedServer s(c.script, c.hold);
    http::Request r;
    r.url = url_of(s, "/");
    r.timeout = c.timeout;
    r.max_body_bytes = c.max_body;
    try {
      http::send(r);
      ADD_FAILURE() << c.what;
    } catch (const http::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
    }
  }
  http::Request refused;
  refused.url = "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/";
  try {
    http::send(refused);
    ADD_FAILURE() << "connected";
  } catch (const http::Error& e) {
    EXPECT_EQ(e.kind(), http::Error::Kind::connect) << e.what();
  }
  http::Request other_scheme;
  other_scheme.url = "file:///etc/passwd";
  EXPECT_THROW(http::send(other_scheme), http::Error);
}

// A pinned request connects to its address alone, whatever the URL's host is or resolves to, and
// still names that host.
TEST(HttpClient, APinnedRequestGoesToItsAddressOnly) {
  struct Case {
    const char* what;
    std::string host;  // of the URL; the listener is on 127.0.0.1
    const char* address;
    bool reaches;
  };
  const Case cases[] = {
      {"a name that does not resolve", "pinned.invalid", "127.0.0.1", true},
      {"another loopback address", "127.0.0.2", "127.0.0.1", true},
      {"the listener's own address elsewhere", "127.0.0.1", "127.0.0.2", false},
      {"an address that does not parse", "127.0.0.1", "localhost", false},
  };
  for (const auto& c : cases) {
    ScriptedServer server({{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
    http::Request request;
    request.url = "http://" + c.host + ":" + std::to_string(server.port()) + "/instance";
    request.connect_address = c.address;
    request.timeout = 5000ms;
    try {
      const http::Response response = http::send(request);
      EXPECT_TRUE(c.reaches) << c.what;
      EXPECT_EQ(response.body, "ok") << c.what;
      const std::string sent = server.requests().at(0);
      EXPECT_NE(sent.find("\r\nHost: " + c.host + ":" + std::to_string(server.port()) + "\r\n"), std::string::npos)
          << c.what << ": " << sent;
    } catch (const http::Error& e) {
      EXPECT_FALSE(c.reaches) << c.what << ": " << e.what();
      EXPECT_EQ(e.kind(), http::Error::Kind::connect) << c.what << ": " << e.what();
    }
  }
}

}  // namespace

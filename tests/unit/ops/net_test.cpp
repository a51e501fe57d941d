/*
 * Runs the local HTTP client, the health probe, the stop request and the public-address lookup
 * against scripted servers on 127.0.0.1. A script is a list of delays and raw bytes that the
 * server plays to its caller, while it records the request bytes and counts closed connections.
 * The tests mostly walk tables of cases, with a fresh server for each row that needs one, and
 * compare the parsed result with the row's expectation. Time limits are checked from both sides: a
 * call must end on its own when the peer stays open, and a refused connection must not use up its
 * limit.
 */
#include "ops/net.h"

#include "support/loopback.h"
#include "test_util.h"

#include <chrono>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using test_support::ScriptedServer;
using test_support::Step;
using Clock = std::chrono::steady_clock;

// Each header in the second argument must bring its own CRLF, because the CRLF added after it is
// the blank line that ends the head. With no headers the result is the status line, a blank line
// and the body.
std::string http(const std::string& status_line, const std::string& headers, const std::string& body) {
  return status_line + "\r\n" + headers + "\r\n" + body;
}

TEST(LocalControlClient, SendsTheExactRequest) {
  // Content-Length 11 is the exact size of {"ok":true}.
  ScriptedServer server({{0ms, http("HTTP/1.1 201 Created", "Content-Length: 11\r\n", "{\"ok\":true}")}});
  const auto answer =
      kovra::ops::http_request_local(server.port(), "POST", "/updates/stop", std::string("{\"token\":\"çx\"}"), 2000ms);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "{\"ok\":true}");
  const std::string port = std::to_string(server.port());
  // The count is asserted first because the next check indexes the first request, which would be
  // out of range if none had arrived.
  ASSERT_EQ(server.requests().size(), 1u);
  // Content-Length counts bytes, not characters: {"token":" is 10 bytes, ç is 2 in UTF-8, x is 1
  // and the closing "} is 2, which gives 15.
  EXPECT_EQ(
      server.requests()[0],
      "POST /updates/stop HTTP/1.1\r\nHost: 127.0.0.1:" + port +
          "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"token\":\"çx\"}");

  // With std::nullopt as the body, the request carries neither Content-Type nor Content-Length and
  // ends right after the blank line.
  ScriptedServer get({{0ms, http("HTTP/1.1 200 OK", "", "")}});
  ASSERT_TRUE(kovra::ops::http_request_local(get.port(), "GET", "/health", std::nullopt, 2000ms));
  EXPECT_EQ(get.requests()[0],
            "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(get.port()) + "\r\nConnection: close\r\n\r\n");
}

TEST(LocalControlClient, ReadsAnswersOfEveryShape) {
  struct Case {
    const char* what;
    std::vector<Step> script;
    // When false, the call must return no answer at all, and the row's status and body are
    // placeholders that are not compared.
    bool answered;
    int status;
    std::string body;
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  // In the chunked row sent in pieces, size A means 10 bytes, which arrive as 0123 and, 30 ms
  // later, 456789; size 3 then adds abc, and the trailer stays out of the body. Damaged chunking
  // keeps the whole chunks before the damage: 9 announced with only xy received leaves abc. A body
  // cut short of its Content-Length is still returned as far as it came, whereas a head without
  // its blank line or without a usable status gives no answer.
  const Case cases[] = {
      {"plain", {{0ms, http("HTTP/1.1 200 OK", "", "{\"status\":\"ok\"}")}}, true, 200, "{\"status\":\"ok\"}"},
      {"chunked", {{0ms, http("HTTP/1.1 200 OK", chunked, "7\r\n{\"a\":1}\r\n0\r\n\r\n")}}, true, 200, "{\"a\":1}"},
      {"chunked in pieces with upper-case sizes and a trailer",
       {{0ms, http("HTTP/1.1 200 OK", "TRANSFER-encoding: gzip, Chunked\r\n", "A\r\n0123")},
        {30ms, "456789\r\n3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n"}},
       true,
       200,
       "0123456789abc"},
      {"gzip is not chunked",
       {{0ms, http("HTTP/1.1 200 OK", "Transfer-Encoding: gzip\r\n", "7\r\n{}")}},
       true,
       200,
       "7\r\n{}"},
      {"chunk larger than what came",
       {{0ms, http("HTTP/1.1 200 OK", chunked, "3\r\nabc\r\n9\r\nxy")}},
       true,
       200,
       "abc"},
      {"bad size line", {{0ms, http("HTTP/1.1 200 OK", chunked, "2\r\nab\r\n-1\r\nzz\r\n")}}, true, 200, "ab"},
      {"status 500", {{0ms, http("HTTP/1.1 500 Internal", "", "x")}}, true, 500, "x"},
      {"no reason phrase", {{0ms, "HTTP/1.1    204\r\n\r\n"}}, true, 204, ""},
      {"invalid UTF-8 replaced", {{0ms, http("HTTP/1.1 200 OK", "", "a\xff")}}, true, 200, "a\xEF\xBF\xBD"},
      {"closed after the head", {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"st"}}, true, 200, "{\"st"},
      {"no blank line", {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"}}, false, 0, ""},
      {"status not a number", {{0ms, "HTTP/1.1 OK\r\n\r\n"}}, false, 0, ""},
      {"status too large", {{0ms, "HTTP/1.1 70000 Big\r\n\r\n"}}, false, 0, ""},
      {"only a status line word", {{0ms, "HTTP/1.1\r\n\r\n"}}, false, 0, ""},
      {"nothing at all", {}, false, 0, ""},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.script);
    const auto answer = kovra::ops::http_request_local(server.port(), "GET", "/health", std::nullopt, 2000ms);
    ASSERT_EQ(answer.has_value(), c.answered) << c.what;
    // Rows that expect no answer end here, since there is nothing to dereference.
    if (!answer) continue;
    EXPECT_EQ(answer->status, c.status) << c.what;
    EXPECT_EQ(answer->body, c.body) << c.what;
  }
}

TEST(LocalControlClient, TheTimeLimitBoundsTheWholeExchange) {
  // Every peer here holds its connection for a minute, so a call that returns while the peer
  // has closed nothing was ended by its own time limit, however busy the machine is.
  constexpr auto held = 60s;
  // Silence: nothing arrives within the limit.
  {
    // An empty script sends no bytes, so the client has no head to parse when its limit runs out.
    ScriptedServer server({}, held);
    const auto start = Clock::now();
    EXPECT_FALSE(kovra::ops::http_request_local(server.port(), "GET", "/health", std::nullopt, 300ms));
    // The lower bound shows that the call really waited; it sits 10 ms under the limit to leave
    // room for timer rounding.
    EXPECT_GE(Clock::now() - start, 290ms);
    EXPECT_EQ(server.closed(), 0) << "the call waited for the peer to close";
  }
  // A head in time and a body held back: the part that came in time is the answer.
  {
    // The head is complete, so the call has an answer to give at the deadline, although the second
    // step is not due for a minute.
    ScriptedServer server({{0ms, "HTTP/1.1 200 OK\r\n\r\n{\"status\""}, {held, ":\"ok\"}"}}, held);
    const auto answer = kovra::ops::http_request_local(server.port(), "GET", "/health", std::nullopt, 400ms);
    EXPECT_EQ(server.closed(), 0) << "the call waited for the held-back body";
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "{\"status\"");
  }
  // A peer that trickles bytes for a minute is cut off at the deadline.
  {
    std::vector<Step> trickle{{0ms, "HTTP/1.1 200 OK\r\n\r\n"}};
    // 3000 steps of 20 ms last 60 s, while a 300 ms limit leaves room for about 15 of them. A
    // limit that started again with each received byte would never run out here.
    for (int i = 0; i < 3000; ++i) trickle.push_back({20ms, "x"});
    ScriptedServer server(trickle, held);
    const auto answer = kovra::ops::http_request_local(server.port(), "GET", "/", std::nullopt, 300ms);
    EXPECT_EQ(server.closed(), 0) << "the call read the trickle to its end";
    ASSERT_TRUE(answer);
    // How many bytes get in before the deadline depends on the machine, so only the upper bound is
    // fixed.
    EXPECT_LT(answer->body.size(), 3000u);
  }
}

TEST(HealthProbe, AnswersOnlyForStatusOk) {
  struct Case {
    const char* body;
    const char* status_line;
    bool healthy;
  };
  // The body alone decides: a 500 answer with status "ok" is healthy, and a 200 answer is not when
  // the value is "OK", is not a string, stands under another key or is not in a JSON object.
  const Case cases[] = {
      {"{\"status\":\"ok\"}", "HTTP/1.1 200 OK", true},
      {"{\"status\":\"ok\",\"version\":\"1.0.9\"}", "HTTP/1.1 500 Oops", true},
      {"{\"status\":\"OK\"}", "HTTP/1.1 200 OK", false},
      {"{\"status\":true}", "HTTP/1.1 200 OK", false},
      {"{\"state\":\"ok\"}", "HTTP/1.1 200 OK", false},
      {"[\"ok\"]", "HTTP/1.1 200 OK", false},
      {"ok", "HTTP/1.1 200 OK", false},
      {"", "HTTP/1.1 200 OK", false},
  };
  for (const auto& c : cases) {
    ScriptedServer server({{0ms, http(c.status_line, "", c.body)}});
    EXPECT_EQ(kovra::ops::probe_health(server.port(), kovra::ops::HEALTH_PROBE_TIMEOUT), c.healthy) << c.body;
  }
}

TEST(HealthProbe, AClosedPortFailsAtOnce) {
  // At once: a refused connection is the answer, not the end of the time limit; each limit is
  // far longer than a refusal takes on a busy machine.
  auto start = Clock::now();
  EXPECT_FALSE(kovra::ops::probe_health(test_support::closed_port(), 20s));
  // Half of the 20 s limit, so a call that sat out its limit fails this check.
  EXPECT_LT(Clock::now() - start, 10s);
  start = Clock::now();
  EXPECT_FALSE(kovra::ops::http_request_local(test_support::closed_port(), "GET", "/", std::nullopt, 20s));
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(StopRequest, SendsTheTokenAndIgnoresTheAnswer) {
  EXPECT_EQ(kovra::ops::compute_stop_token(""), "");
  // HMAC-SHA256 over the fixed message, checked against an independent implementation.
  EXPECT_EQ(kovra::ops::compute_stop_token("secret"),
            "1c997dc435e3f180af361cea6d6d1715d64bf47071aa3d053961e247a04b3665");
  // A 100-byte key is longer than SHA-256's 64-byte block, so HMAC hashes the key first; this
  // covers that branch.
  EXPECT_EQ(kovra::ops::compute_stop_token(std::string(100, 'k')),
            "2ed4bde87dfc3a89e1b0e4bbd5434d9007faa40ccd9d68513aa30b27fcbe0286");
  // The secret enters the HMAC as its UTF-8 bytes, so ç counts as two.
  EXPECT_EQ(kovra::ops::compute_stop_token("çok gizli"),
            "b28485b31e5de200893f86398d60317aa91562dd2a3b760d89a5a7ef6c3ae12c");

  EXPECT_TRUE(kovra::ops::stop_token_matches("secret", kovra::ops::compute_stop_token("secret")));
  // The same digits in upper case do not match: tokens are compared as lower-case hex.
  EXPECT_FALSE(
      kovra::ops::stop_token_matches("secret", "1C9AEF3B5F81DD22A9CCC8A5E5A8CADC6F2801CC7573C62022E68E853758E485"));
  EXPECT_FALSE(kovra::ops::stop_token_matches("", ""));
  // A correct beginning is not enough; the whole token must match.
  EXPECT_FALSE(kovra::ops::stop_token_matches("secret", "1c99"));

  // Accepted or refused, the call returns without reporting the status to its caller.
  for (const char* status : {"HTTP/1.1 201 Created", "HTTP/1.1 403 Forbidden"}) {
    ScriptedServer server({{0ms, http(status, "", "{}")}});
    kovra::ops::request_api_stop(server.port(), "");
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string req = server.requests()[0];
    // The expected body is 12 bytes long, so this compares the end of the request with it.
    EXPECT_EQ(req.substr(req.size() - 12), "{\"token\":\"\"}");
  }
  ScriptedServer server({{0ms, http("HTTP/1.1 201 Created", "", "{}")}});
  kovra::ops::request_api_stop(server.port(), "secret");
  const std::string req = server.requests().at(0);
  // The leading blank line ties the match to the start of the body, so the token cannot be found
  // in a header instead.
  EXPECT_NE(req.find("\r\n\r\n{\"token\":\"1c997dc435e3f180af361cea6d6d1715d64bf47071aa3d053961e247a04b3665\"}"),
            std::string::npos);
  kovra::ops::request_api_stop(test_support::closed_port(), "secret");  // nothing listening: returns quietly
}

TEST(PublicAddress, ComesFromTheEnvironmentWhenSet) {
  struct Case {
    const char* value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"}, {"999.1.1.1", "999.1.1.1"},  {"2001:db8::1", "2001:db8::1"},
      {" 203.0.113.7", std::nullopt}, {"", std::nullopt},          {"example.org", std::nullopt},
      {"1.2.3", std::nullopt},        {"1.2.3.4.5", std::nullopt}, {"1234.1.1.1", std::nullopt},
      {"1.2.3.4\n", std::nullopt},
  };
  for (const auto& c : cases) {
    ops_test::ScopedEnv env("KOVRA_PUBLIC_IP", c.value);
    const auto start = Clock::now();
    EXPECT_EQ(kovra::ops::lookup_public_ip(), c.expected) << c.value;
    // The echo service is not asked: an answer from the environment comes well before the time
    // limit a lookup of the service would be given.
    EXPECT_LT(Clock::now() - start, kovra::ops::PUBLIC_IP_TIMEOUT / 2) << "the echo service must not be asked";
  }
}

TEST(PublicAddress, ReadsTheEchoServicesAnswer) {
  struct Case {
    const char* status_line;
    const char* body;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", "{\"ip\":\" 198.51.100.4 \"}", "198.51.100.4"},
      {"HTTP/1.1 200 OK", "{\"ip\":\"2001:db8::1\"}", "2001:db8::1"},
      {"HTTP/1.1 500 Internal", "{\"ip\":\"198.51.100.4\"}", "198.51.100.4"},
      {"HTTP/1.1 200 OK", "{\"ip\":5}", std::nullopt},
      {"HTTP/1.1 200 OK", "{\"ip\":\"host.example\"}", std::nullopt},
      {"HTTP/1.1 200 OK", "{\"address\":\"1.2.3.4\"}", std::nullopt},
      {"HTTP/1.1 200 OK", "[\"1.2.3.4\"]", std::nullopt},
      {"HTTP/1.1 200 OK", "1.2.3.4", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string body = c.body;
    ScriptedServer server(
        {{0ms, http(c.status_line, "Content-Length: " + std::to_string(body.size()) + "\r\n", body)}});
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    EXPECT_EQ(kovra::ops::lookup_public_ip_from(url, 2000ms), c.expected) << c.body;
    ASSERT_EQ(server.requests().size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test; it shows that
    // the lookup adds the format=json query to the URL's path.
    EXPECT_EQ(server.requests()[0].rfind("GET /?format=json HTTP/1.1\r\n", 0), 0u) << server.requests()[0];
  }
  EXPECT_EQ(kovra::ops::lookup_public_ip_from("http://127.0.0.1:" + std::to_string(test_support::closed_port()),
                                              2000ms),
            std::nullopt);

  // A silent service holding its connection for a minute: the lookup gives up on its own.
  ScriptedServer silent({}, 60s);
  EXPECT_EQ(kovra::ops::lookup_public_ip_from("http://127.0.0.1:" + std::to_string(silent.port()), 500ms),
            std::nullopt);
  EXPECT_EQ(silent.closed(), 0) << "the lookup waited for the service to close";
}

}  // namespace

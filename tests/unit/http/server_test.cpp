#include "http/server.h"

#include "http/file_stream.h"
#include "log/log.h"
#include "support/files.h"
#include "test_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace http = platform::http;
using http_test::Client;
using http_test::Reply;
using namespace std::chrono_literals;

namespace {

const char* state_name(http::BodyState s) {
  switch (s) {
    case http::BodyState::complete: return "complete";
    case http::BodyState::too_large: return "too_large";
    case http::BodyState::failed: return "failed";
  }
  return "?";
}

// The body's state, the reader's fault and the body, as the rest of a staged route gets them.
http::HeadStart echo_body(http::Request&) {
  return {{}, [](http::Request& r) {
            return http::Response::text(200, std::string(state_name(r.body_state)) + "|" + r.body_error + "|" + r.body);
          }};
}

std::shared_ptr<http::Router> test_router(const std::string& file_path) {
  auto router = std::make_shared<http::Router>();
  router->route("/hello", http::MethodRouter().get("hello", [](http::Request& r) {
    auto res = http::Response::text(200, "hello " + r.remote_ip);
    res.headers.add("Vary", "accept-encoding");
    return res;
  }));
  router->route("/echo", http::MethodRouter().staged("POST", "echo", echo_body));
  router->route("/file", http::MethodRouter().get("file", [file_path](http::Request&) {
    http::Response res;
    res.headers.set("content-type", "application/octet-stream");
    res.file = http::FileBody{file_path, 2, 5};
    return res;
  }));
  // "/range?START,LENGTH,BLOCK": the file opened by the handler (a missing file answers 500 "open").
  router->route("/range", http::MethodRouter().get("range", [file_path](http::Request& r) {
    std::uint64_t start = 0, length = 0;
    std::size_t block = 0;
    std::sscanf(r.query.c_str(), "%lu,%lu,%zu", &start, &length, &block);
    try {
      http::Response res;
      res.file = http::open_file_range_stream(r.has_query && r.query[0] == 'x' ? "/nonexistent/x" : file_path + ".big",
                                              start, length, block);
      return res;
    } catch (const std::system_error& e) {
      return http::Response::text(500, "open");
    }
  }));
  router->route("/length", http::MethodRouter()
                               .get("length", [](http::Request&) { return http::Response::text(200, "0123456789"); })
                               .head("length_head", [](http::Request&) {
                                 http::Response res;
                                 res.headers.set("content-length", "42");
                                 return res;
                               }));
  router->route("/big", http::MethodRouter().get("big", [](http::Request&) {
    return http::Response::text(200, std::string(8 << 20, 'b'));
  }));
  router->route("/throws", http::MethodRouter().get("throws", [](http::Request&) -> http::Response {
    throw std::runtime_error("boom");
  }));
  router->route("/close", http::MethodRouter().get("close", [](http::Request&) {
    auto res = http::Response::text(200, "bye");
    res.close = true;
    return res;
  }));
  router->fallback("fallback", [](http::Request& r) {
    return http::Response::text(404, "Cannot " + r.method + " " + r.path, "application/json");
  });
  return router;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::filesystem::temp_directory_path() / ("http_test_" + std::to_string(::getpid()) + ".bin");
    std::ofstream(file_) << "0123456789";
    {
      std::ofstream big(file_.string() + ".big", std::ios::binary);
      for (int i = 0; i < 300000; ++i) big.put(static_cast<char>(i * 7 % 251));
    }
    runtime_.start();
    serve(60s);
  }
  // Serves (again) with this header time-out. The usual one is long, so that a kept-alive
  // connection is never closed under a test that a busy machine holds up between requests.
  void serve(std::chrono::seconds header_timeout) {
    server_.reset();
    http::ServerOptions options;
    options.body_limit = 16;
    options.header_timeout = header_timeout;
    server_ = std::make_unique<http::Server>(runtime_, options, test_router(file_.string()));
    server_->bind("127.0.0.1", "0");
    server_->start();
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove(file_);
    std::filesystem::remove(file_.string() + ".big");
  }

  unsigned short port() const { return server_->port(); }

  http::Runtime runtime_{http::RuntimeOptions{2, 4, 2}};
  std::unique_ptr<http::Server> server_;
  std::filesystem::path file_;
};

// Lowers the soft descriptor limit to `spare` above the lowest free descriptor, opens loopback
// connections to `port` (one each `gap`) until no descriptor is left or 100 are open, runs
// `meanwhile`, and undoes it all.
void with_few_descriptors(unsigned short port, int spare, std::chrono::milliseconds gap,
                          const std::function<void()>& meanwhile) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int probe = ::dup(0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe + spare);
  ::close(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fds;
  while (fds.size() < 100) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    fds.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (gap > 0ms) std::this_thread::sleep_for(gap);
  }
  meanwhile();
  for (int fd : fds) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
}

// Waits until `holds()`; how long that took, or none when it still does not hold after `bound`.
std::optional<std::chrono::milliseconds> time_until(const std::function<bool()>& holds,
                                                    std::chrono::milliseconds bound) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (holds()) return took;
    if (took > bound) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// The server's log in a file of the test's own, read through a descriptor opened beforehand, so
// that it can be read while the process has no descriptor to spare.
class LogFile {
 public:
  explicit LogFile(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()) + ".log")) {
    EXPECT_TRUE(platform::log::to_file(path_.string()));
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~LogFile() {
    platform::log::to_stdout();
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  std::string text() const {
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// A server with one thread of each kind that answers GET /hello with "hi".
class HelloServer {
 public:
  explicit HelloServer(const http::ServerOptions& options) {
    runtime_.start();
    auto router = std::make_shared<http::Router>();
    router->route("/hello",
                  http::MethodRouter().get("hello", [](http::Request&) { return http::Response::text(200, "hi"); }));
    server_ = std::make_unique<http::Server>(runtime_, options, router);
    server_->bind("127.0.0.1", "0");
    server_->start();
  }

  unsigned short port() const { return server_->port(); }
  static std::string hello(Client& c) { return c.request("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body; }

 private:
  http::Runtime runtime_{http::RuntimeOptions{1, 1, 1}};
  std::unique_ptr<http::Server> server_;
};

std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Client c(port());
  Reply a = c.request("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello 127.0.0.1");
  EXPECT_TRUE(a.headers.has("date"));
  EXPECT_EQ(a.headers.get("content-length").value_or(""), "15");
  // pipelined: both requests in one write
  c.send(post("/echo", "abc") + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_reply().body, "complete||abc");
  EXPECT_EQ(c.read_reply().body, "hello 127.0.0.1");
  // an answer larger than the socket takes at once
  EXPECT_EQ(c.request("GET /big HTTP/1.1\r\nHost: x\r\n\r\n").body, std::string(8 << 20, 'b'));
  EXPECT_EQ(c.request("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  EXPECT_FALSE(c.closed_within(100ms));
}

// The listening socket's queue is the system's longest (the kernel caps a listener's backlog at
// net.core.somaxconn): a burst of connects beyond a short queue would be dropped at their SYN.
TEST_F(ServerTest, TheListenerQueuesAsManyConnectionsAsTheSystemAllows) {
  long somaxconn = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
  if (somaxconn <= 0) GTEST_SKIP() << "no /proc/sys/net/core/somaxconn";
  int listener = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in addr{};
    socklen_t addr_size = sizeof addr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_size) != 0 || addr.sin_family != AF_INET) continue;
    if (ntohs(addr.sin_port) == port()) listener = fd;
  }
  ASSERT_GE(listener, 0);
  tcp_info info{};
  socklen_t size = sizeof info;
  ASSERT_EQ(::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
  EXPECT_EQ(static_cast<long>(info.tcpi_sacked), somaxconn);  // a listener's tcpi_sacked: its backlog
}

TEST_F(ServerTest, ConnectionLifetimeFollowsTheRequest) {
  struct Case {
    const char* request;
    bool closes;
  };
  const Case cases[] = {
      {"GET /hello HTTP/1.0\r\n\r\n", true},
      {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true},
      {"GET /close HTTP/1.1\r\nHost: x\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(port());
    Reply r = client.request(c.request);
    EXPECT_EQ(r.status, 200);
    if (c.closes) {
      EXPECT_TRUE(client.closed_within(20s));
    } else {
      EXPECT_FALSE(client.closed_within(500ms));
    }
  }
}

TEST_F(ServerTest, HeadAnswersWithoutBodyButWithLength) {
  Client c(port());
  Reply r = c.request("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-length").value_or(""), "15");
  // a HEAD handler's own length stays; a file's length is announced without reading it
  EXPECT_EQ(c.request("HEAD /length HTTP/1.1\r\nHost: x\r\n\r\n", true).headers.get("content-length").value_or(""),
            "42");
  EXPECT_EQ(c.request("HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n", true).headers.get("content-length").value_or(""), "5");
  // nothing of a body was left on the connection
  EXPECT_EQ(c.request("GET /length HTTP/1.1\r\nHost: x\r\n\r\n").body, "0123456789");
}

TEST_F(ServerTest, FileBodySendsTheWindow) {
  Client c(port());
  Reply r = c.request("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "23456");
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/octet-stream");
}

TEST_F(ServerTest, FileRangeStreamSendsTheRangeInBlocks) {
  std::string all;
  for (int i = 0; i < 300000; ++i) all.push_back(static_cast<char>(i * 7 % 251));
  struct Case {
    std::uint64_t start, length;
    std::size_t block;
  };
  const Case cases[] = {
      {0, 300000, 65536},  // whole file, several blocks and a short last one
      {1, 131072, 65536},  // unaligned start, exact multiple of the block
      {299999, 1, 65536},  // the last byte
      {12345, 1000, 7},    // many small blocks
      {5, 0, 65536},       // empty range
  };
  Client c(port());
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.start) + "+" + std::to_string(k.length) + "/" + std::to_string(k.block));
    Reply r = c.request("GET /range?" + std::to_string(k.start) + "," + std::to_string(k.length) + "," +
                        std::to_string(k.block) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("content-length").value_or(""), std::to_string(k.length));
    EXPECT_TRUE(r.body == all.substr(k.start, k.length));
  }
  EXPECT_FALSE(c.closed_within(50ms));
  // the handler sees the open error
  EXPECT_EQ(c.request("GET /range?x HTTP/1.1\r\nHost: x\r\n\r\n").body, "open");
  // a range past the end of the file sends what there is, then closes: the length cannot be kept
  Client past(port());
  past.send("GET /range?299990,100,65536 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = past.read_for(2s);
  EXPECT_NE(got.find("Content-Length: 100\r\n"), std::string::npos) << got.substr(0, 200);
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), all.substr(299990));
}

TEST(InsertHeader, SetsOnlyValidValues) {
  const std::pair<std::string, bool> cases[] = {
      {"bytes 0-9/10", true},          {"a\tb", true},   {"caf\xc3\xa9", true}, {"", true}, {"a\r\nx: y", false},
      {std::string("a\0b", 3), false}, {"a\x7f", false}, {"\x1f", false},
  };
  for (const auto& [value, valid] : cases) {
    http::Headers h;
    h.set("content-range", "old");
    http::insert_header(h, "content-range", value);
    EXPECT_EQ(std::string(h.get("content-range").value_or("")), valid ? value : "old") << value;
    EXPECT_EQ(h.size(), 1u);
  }
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Client c(port());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  Reply cont = c.read_reply();
  EXPECT_EQ(cont.status, 100);
  c.send("hello");
  Reply r = c.read_reply();
  EXPECT_EQ(r.body, "complete||hello");
  EXPECT_FALSE(c.closed_within(100ms));
}

TEST_F(ServerTest, BodyLimit) {
  {
    SCOPED_TRACE("exactly the limit");
    Client c(port());
    EXPECT_EQ(c.request(post("/echo", std::string(16, 'a'))).body, "complete||" + std::string(16, 'a'));
    EXPECT_FALSE(c.closed_within(100ms));
  }
  {
    SCOPED_TRACE("declared length over the limit: no 100-continue, not read, closed");
    Client c(port());
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\nExpect: 100-continue\r\n\r\n");
    Reply r = c.read_reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "too_large||");
    EXPECT_EQ(r.headers.get("connection").value_or(""), "close");
    EXPECT_TRUE(c.closed_within(20s));
  }
  {
    SCOPED_TRACE("body sent along with a declared length over the limit");
    Client c(port());
    Reply r = c.request(post("/echo", std::string(4000, 'z')));
    EXPECT_EQ(r.body, "too_large||");
    EXPECT_TRUE(c.closed_within(20s));
  }
  {
    SCOPED_TRACE("chunked body over the limit");
    Client c(port());
    Reply r = c.request("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n");
    EXPECT_EQ(r.body, "too_large||");
    EXPECT_TRUE(c.closed_within(20s));
  }
  {
    SCOPED_TRACE("chunked body within the limit");
    Client c(port());
    Reply r = c.request("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(r.body, "complete||abcde");
    EXPECT_FALSE(c.closed_within(100ms));
  }
  {
    SCOPED_TRACE("broken chunked body");
    Client c(port());
    Reply r = c.request("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    EXPECT_EQ(r.body.rfind("failed|", 0), 0u) << r.body;
    EXPECT_GT(r.body.size(), std::string("failed||").size()) << "a cause is given";
    EXPECT_TRUE(c.closed_within(20s));
  }
}

TEST_F(ServerTest, CorsOnAnswersErrorsAndPreflights) {
  Client c(port());
  Reply ok = c.request("GET /hello HTTP/1.1\r\nHost: x\r\nOrigin: http://app.example\r\n\r\n");
  EXPECT_EQ(ok.headers.get("access-control-allow-origin").value_or(""), "http://app.example");
  EXPECT_EQ(ok.headers.get_all("vary"),
            (std::vector<std::string_view>{"accept-encoding",
                                           "origin, access-control-request-method, access-control-request-headers"}));

  Reply no_origin = c.request("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(no_origin.headers.has("access-control-allow-origin"));
  EXPECT_TRUE(no_origin.headers.has("vary"));

  Reply not_allowed = c.request("DELETE /hello HTTP/1.1\r\nHost: x\r\nOrigin: http://o\r\n\r\n");
  EXPECT_EQ(not_allowed.status, 405);
  EXPECT_EQ(not_allowed.body, "");
  EXPECT_EQ(not_allowed.headers.get("allow").value_or(""), "GET,HEAD");
  EXPECT_EQ(not_allowed.headers.get("access-control-allow-origin").value_or(""), "http://o");

  Reply missing = c.request("GET /nope HTTP/1.1\r\nHost: x\r\nOrigin: http://o\r\n\r\n");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.get("access-control-allow-origin").value_or(""), "http://o");

  for (const char* path : {"/hello", "/nope", "/"}) {
    SCOPED_TRACE(path);
    Reply pre = c.request(std::string("OPTIONS ") + path +
                          " HTTP/1.1\r\nHost: x\r\nOrigin: http://o\r\n"
                          "Access-Control-Request-Headers: content-type,authorization\r\n\r\n");
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.headers.get("access-control-allow-methods").value_or(""), "GET,HEAD,PUT,PATCH,POST,DELETE");
    EXPECT_EQ(pre.headers.get("access-control-allow-headers").value_or(""), "content-type,authorization");
    EXPECT_EQ(pre.headers.get("access-control-allow-origin").value_or(""), "http://o");
    for (const char* never : {"access-control-allow-credentials", "access-control-expose-headers",
                              "access-control-max-age", "access-control-allow-private-network", "allow"}) {
      EXPECT_FALSE(pre.headers.has(never)) << never;
    }
  }
  Reply bare = c.request("OPTIONS /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bare.status, 200);
  EXPECT_FALSE(bare.headers.has("access-control-allow-headers"));
  EXPECT_FALSE(bare.headers.has("access-control-allow-origin"));
}

TEST_F(ServerTest, FallbackSeesMethodAndPathAsReceived) {
  struct Case {
    const char* request_line;
    const char* message;
  };
  const Case cases[] = {
      {"GET /nope?x=1 HTTP/1.1", "Cannot GET /nope"},
      {"GET /a%20b/c?q HTTP/1.1", "Cannot GET /a%20b/c"},
      {"PURGE /x HTTP/1.1", "Cannot PURGE /x"},
      {"GET /health/ HTTP/1.1", "Cannot GET /health/"},
      {"GET ?x=1 HTTP/1.1", nullptr},  // not a valid target: the server refuses it
      {"GET example.com:80 HTTP/1.1", nullptr},
      {"GET http://example.com?x HTTP/1.1", "Cannot GET /"},
      {"DELETE / HTTP/1.1", "Cannot DELETE /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line);
    Client client(port());
    Reply r = client.request(std::string(c.request_line) + "\r\nHost: x\r\n\r\n");
    if (c.message) {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, c.message);
    } else {
      EXPECT_EQ(r.status, 400);
    }
  }
}

TEST_F(ServerTest, HandlerFailureIs500AndServingGoesOn) {
  Client c(port());
  Reply r = c.request("GET /throws HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(c.request("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
}

TEST_F(ServerTest, APeerThatGoesAwayMidAnswerDoesNotEndTheProcess) {
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string req = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::this_thread::sleep_for(20ms);
    if (i % 2 == 1) {
      linger hard{1, 0};  // close with a reset while the answer is being written
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd);
  }
  std::this_thread::sleep_for(100ms);
  Client c(port());
  EXPECT_EQ(c.request("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
}

TEST_F(ServerTest, MalformedOrOversizedHeadsAreRefused) {
  {
    Client c(port());
    Reply r = c.request("NOT A REQUEST\r\n\r\n");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(c.closed_within(20s));
  }
  {
    Client c(port());
    Reply r = c.request("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(500 * 1024, 'a') + "\r\n\r\n");
    EXPECT_EQ(r.status, 431);
  }
}

// Requests whose framing RFC 9112 does not let a server trust: 400 and the connection closed, so
// that nothing after the head is read as another request. Each case ends with another client
// answered.
TEST_F(ServerTest, HostileFramingIsRefusedAndServingGoesOn) {
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"identity coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, 400},
      {"chunked, then identity",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled, 400},
      {"xchunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled, 400},
      {"gzip alone", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
      {"empty coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n" + smuggled, 400},
      {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"chunked twice",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"coding and length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"length and coding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", 400},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"length not a number", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3x\r\n\r\nabc", 400},
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n" + smuggled, 400},
      {"two Hosts", "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled, 400},
      {"two Hosts in HTTP/1.0", "GET /hello HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 200},
      {"head too long", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(500 * 1024, 'a') + "\r\n\r\n", 431},
      {"one field longer than a field can be",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"a long field after short ones",
       "GET /hello HTTP/1.1\r\nHost: x\r\nA: b\r\nX-Big: " + std::string(65534, 'a') + "\r\n\r\n", 431},
      {"not HTTP", "NOT A REQUEST\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client hostile(port());
    hostile.send(c.bytes);
    Reply r = hostile.read_reply();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("connection").value_or(""), "close");
    EXPECT_EQ(hostile.read_for(1500ms), "") << "nothing more is answered on that connection";
    Client other(port());
    EXPECT_EQ(other.request("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  }
  // HTTP/1.0 needs no Host
  Client c(port());
  EXPECT_EQ(c.request("GET /hello HTTP/1.0\r\n\r\n").status, 200);
}

TEST_F(ServerTest, IdleConnectionsCloseAfterTheHeaderTimeout) {
  serve(1s);
  Client idle(port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closed_within(20s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);

  Client slow(port());
  slow.send("GET /hello HTTP/1.1\r\n");
  EXPECT_TRUE(slow.closed_within(20s));

  // keep-alive waits count as well
  Client kept(port());
  EXPECT_EQ(kept.request("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  EXPECT_TRUE(kept.closed_within(20s));
}

TEST_F(ServerTest, HandleRunsCorsAndRouterWithoutNetwork) {
  http::Request req;
  req.method = "OPTIONS";
  req.path = "/hello";
  req.headers.add("Origin", "http://o");
  http::Response pre = server_->handle(req);
  EXPECT_EQ(pre.status, 200u);
  EXPECT_EQ(pre.headers.get("access-control-allow-origin").value_or(""), "http://o");

  req.method = "GET";
  http::Response get = server_->handle(req);
  EXPECT_EQ(get.body, "hello ");
  EXPECT_EQ(get.headers.get_all("vary").size(), 2u);
}

TEST(ServerDispatch, NonBlockingAnswersDoNotWaitForBusyWorkers) {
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

  Client slow(server.port());
  slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  // the only worker is taken: these are answered on the I/O thread meanwhile
  Client other(server.port());
  EXPECT_EQ(other.request("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n").body, "quick");
  EXPECT_EQ(other.request("GET /missing HTTP/1.1\r\nHost: x\r\n\r\n").body, "Cannot GET /missing");
  EXPECT_EQ(other.request("POST /pool HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n").status, 405);
  EXPECT_EQ(other.request("OPTIONS /pool HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  // a pool handler waits for the worker
  other.send("GET /pool HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(other.read_for(200ms), "");
  release.set_value();
  EXPECT_EQ(slow.read_reply().body, "slow");
  EXPECT_EQ(other.read_reply().body, "pool");
}

// Work kept by run_after_answer runs once the answer is out: here it waits for the client to
// have read that answer, which it could never do if the work came first.
TEST(ServerAfterAnswer, KeptWorkRunsOnceTheAnswerIsOut) {
  http::Runtime runtime(http::RuntimeOptions{1, 1, 1});
  runtime.start();
  std::promise<void> read;
  std::shared_future<void> was_read = read.get_future().share();
  std::promise<std::string> outcome;
  auto router = std::make_shared<http::Router>();
  router->route("/after", http::MethodRouter().get("after", [&](http::Request&) {
    const bool kept = http::run_after_answer([&] {
      outcome.set_value(was_read.wait_for(30s) == std::future_status::ready ? "after the answer" : "before it");
    });
    return http::Response::text(200, kept ? "kept" : "not kept");
  }));
  router->route("/fails", http::MethodRouter().get("fails", [&](http::Request&) -> http::Response {
    http::run_after_answer([&] { outcome.set_value("after the failure"); });
    throw std::runtime_error("boom");
  }));
  router->route("/inline", http::MethodRouter().on(
                               "GET", "inline",
                               [](http::Request&) {
                                 return http::Response::text(200, http::run_after_answer([] {}) ? "kept" : "not kept");
                               },
                               /*nonblocking=*/true));
  http::Server server(runtime, {}, router);
  server.bind("127.0.0.1", "0");
  server.start();

  Client c(server.port());
  auto done = outcome.get_future();
  EXPECT_EQ(c.request("GET /after HTTP/1.1\r\nHost: x\r\n\r\n").body, "kept");
  read.set_value();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(done.get(), "after the answer");

  outcome = std::promise<std::string>();
  done = outcome.get_future();
  EXPECT_EQ(c.request("GET /fails HTTP/1.1\r\nHost: x\r\n\r\n").status, 500);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(done.get(), "after the failure");
  // Outside a handler of the worker pool nothing is kept.
  EXPECT_EQ(c.request("GET /inline HTTP/1.1\r\nHost: x\r\n\r\n").body, "not kept");
  EXPECT_FALSE(http::run_after_answer([] {}));
}

TEST(ServerAccept, AFailedAcceptIsLoggedAndAcceptingResumes) {
  http::ServerOptions options;
  options.log_target = "accept_test";
  options.descriptor_reserve = 0;  // no pause before the limit: accepting itself fails
  HelloServer server(options);
  const LogFile log("accept_test");

  // Leave the process almost no descriptors: connections reach the listen queue, but the server
  // cannot accept them, until it has said so.
  with_few_descriptors(server.port(), 4, 0ms, [&] {
    EXPECT_TRUE(time_until([&] { return log.has("accept_test: accept error: Too many open files"); }, 30s))
        << log.text();
  });
  // Accepting resumes (a second after the failure) and the queued connections are served.
  Client c(server.port());
  EXPECT_EQ(HelloServer::hello(c), "hi");
}

// A body must keep coming: one that stalls, or trickles in more slowly than the minimum rate,
// fails and its connection closes without an answer, while other clients are answered; one that
// comes at the rate may take longer than the time-out in all.
TEST(ServerBody, StalledOrTricklingBodiesFail) {
  http::Runtime runtime(http::RuntimeOptions{1, 2, 1});
  runtime.start();
  auto router = std::make_shared<http::Router>();
  std::atomic<int> handled{0};
  router->route("/echo", http::MethodRouter().post("echo", [&](http::Request& r) {
    ++handled;
    return http::Response::text(200, r.body);
  }));
  router->route("/hello",
                http::MethodRouter().get("hello", [](http::Request&) { return http::Response::text(200, "hi"); }));
  http::ServerOptions options;
  options.body_timeout = 1s;
  options.body_min_rate = 100;
  http::Server server(runtime, options, router);
  server.bind("127.0.0.1", "0");
  server.start();
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";

  struct Case {
    const char* name;
    int bytes_per_tick;  // every 100 ms
  };
  for (const Case& c : {Case{"stalled", 0}, Case{"10 bytes a second", 1}}) {
    SCOPED_TRACE(c.name);
    Client slow(server.port());
    const auto start = std::chrono::steady_clock::now();
    slow.send(head + "x");
    bool closed = false;
    // Closed after the time-out and well within ten times it; a tick may run late on a busy
    // machine, so the ticks are bounded by the clock, not counted.
    for (int tick = 0; std::chrono::steady_clock::now() - start < 10s && !closed; ++tick) {
      closed = slow.closed_within(100ms);
      if (!closed && c.bytes_per_tick > 0) {
        try {
          slow.send(std::string(static_cast<std::size_t>(c.bytes_per_tick), 'x'));
        } catch (const std::runtime_error&) {
          closed = true;
        }
      }
      if (tick == 3) {
        Client other(server.port());
        EXPECT_EQ(other.request("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hi");
      }
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  }
  EXPECT_EQ(handled, 0) << "a failed body reaches no handler";

  // 300 bytes at 200 bytes a second: longer than the time-out, fast enough for the rate
  Client steady(server.port());
  steady.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 300\r\n\r\n");
  for (int i = 0; i < 15; ++i) {
    steady.send(std::string(20, 'a'));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(steady.read_reply().body, std::string(300, 'a'));
}

// A declared body far larger than one read of the socket is read whole and in order, at the limit
// too, and nothing past its end: a request sent right behind it is answered next. One that ends
// early fails with the parser's cause.
TEST(ServerBody, LargeDeclaredBodiesAreReadWholeAndNoFurther) {
  http::Runtime runtime(http::RuntimeOptions{1, 2, 1});
  runtime.start();
  auto router = std::make_shared<http::Router>();
  router->route("/echo", http::MethodRouter().staged("POST", "echo", echo_body));
  router->route("/hello",
                http::MethodRouter().get("hello", [](http::Request&) { return http::Response::text(200, "hi"); }));
  constexpr std::size_t kLimit = 5 << 20;
  http::ServerOptions options;
  options.body_limit = kLimit;
  http::Server server(runtime, options, router);
  server.bind("127.0.0.1", "0");
  server.start();
  // Bytes that differ from their neighbours, so that a piece out of place shows.
  auto pattern = [](std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return text;
  };
  for (const std::size_t size : {std::size_t{70000}, std::size_t{(1 << 20) + 1}, std::size_t{3 << 20}, kLimit}) {
    SCOPED_TRACE(size);
    const std::string body = pattern(size);
    Client c(server.port());
    c.send(post("/echo", body) + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.read_reply().body == "complete||" + body) << "the body comes back as sent";
    EXPECT_EQ(c.read_reply().body, "hi");
    EXPECT_FALSE(c.closed_within(100ms));
  }
  {
    SCOPED_TRACE("the sender stops halfway");
    Client c(server.port());
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kLimit) + "\r\n\r\n" +
           pattern(kLimit / 2));
    c.finish_sending();
    EXPECT_EQ(c.read_reply().body, "failed|partial message|");
    EXPECT_TRUE(c.closed_within(20s));
  }
}

// Near the descriptor limit the server stops taking new connections instead of failing accept
// after accept, keeps serving the connections it has, and takes new ones once descriptors free.
TEST(ServerAccept, AcceptingPausesNearTheDescriptorLimit) {
  http::ServerOptions options;
  options.log_target = "limit_test";
  options.descriptor_reserve = 16;
  HelloServer server(options);
  Client kept(server.port());
  EXPECT_EQ(HelloServer::hello(kept), "hi");
  const LogFile log("limit_test");

  with_few_descriptors(server.port(), 60, 2ms, [&] {
    EXPECT_TRUE(time_until([&] { return log.has("limit_test: few file descriptors left: accepting paused"); }, 30s))
        << log.text();
    // the connection that was there before is still served
    EXPECT_EQ(HelloServer::hello(kept), "hi");
  });
  // Once descriptors are free again a new connection is taken and served.
  Client late(server.port());
  EXPECT_EQ(HelloServer::hello(late), "hi");
  EXPECT_TRUE(log.has("limit_test: accepting resumed")) << log.text();
  EXPECT_FALSE(log.has("accept error")) << log.text();
}

// Connections that pile up in the listen queue before the server accepts any are all taken and
// served, those that went away meanwhile among them.
TEST(ServerAccept, ConnectionsQueuedBeforeAcceptingAreAllServed) {
  http::Runtime runtime(http::RuntimeOptions{2, 1, 1});
  runtime.start();
  auto router = std::make_shared<http::Router>();
  router->route("/n", http::MethodRouter().on(
                          "GET", "n", [](http::Request& r) { return http::Response::text(200, r.query); },
                          /*nonblocking=*/true));
  http::Server server(runtime, {}, router);
  server.bind("127.0.0.1", "0");

  // within the listen queue's length, so every connect completes before anything is accepted
  constexpr int kQueued = 100;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kQueued; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->send("GET /n?" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (int i = 0; i < kQueued; i += 3) clients[static_cast<std::size_t>(i)].reset();
  server.start();
  for (int i = 0; i < kQueued; ++i) {
    if (!clients[static_cast<std::size_t>(i)]) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(clients[static_cast<std::size_t>(i)]->read_reply().body, std::to_string(i));
  }
  Client late(server.port());
  EXPECT_EQ(late.request("GET /n?late HTTP/1.1\r\nHost: x\r\n\r\n").body, "late");
}

TEST(ServerBind, RefusesBadPortsAndUsedAddresses) {
  http::Runtime runtime(http::RuntimeOptions{1, 1, 1});
  runtime.start();
  auto router = std::make_shared<http::Router>();

  for (const char* bad : {"abc", "70000", "-1", "", "65536", "+80", "80 "}) {
    SCOPED_TRACE(bad);
    http::Server s(runtime, {}, router);
    try {
      s.bind("127.0.0.1", bad);
      ADD_FAILURE() << "bound";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid port value");
    }
  }

  http::Server first(runtime, {}, router);
  first.bind("127.0.0.1", "0");
  ASSERT_NE(first.port(), 0);
  first.start();
  {
    http::Server second(runtime, {}, router);
    try {
      second.bind("127.0.0.1", std::to_string(first.port()));
      ADD_FAILURE() << "bound a used port";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Address already in use");
    }
  }

  http::Server named(runtime, {}, router);
  named.bind("localhost", "0");
  EXPECT_NE(named.port(), 0);

  http::Server v6(runtime, {}, router);
  try {
    v6.bind("[::1]", "0");
    EXPECT_NE(v6.port(), 0);
  } catch (const std::runtime_error& e) {
    GTEST_LOG_(INFO) << "no IPv6 loopback here: " << e.what();
  }

  http::Server unknown(runtime, {}, router);
  EXPECT_THROW(unknown.bind("no-such-host.invalid", "0"), std::runtime_error);
}

// The descriptors of this process that are the two ends of connections to `port`: the clients'
// sockets (their peer is the port) and the server's connections (bound to it, not listening).
// Anything else the process holds (a sanitizer's pipe, a runtime's event descriptor, a file) is
// no part of the count.
std::size_t connection_ends(unsigned short port) {
  const auto port_of = [](const sockaddr_storage& a) -> int {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
  };
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;  // no socket
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening) continue;
    // (The server's end is known by its own address: a reset connection has no peer any more.)
    if (port_of(local) == port ||
        (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0 && port_of(peer) == port)) {
      ++n;
    }
  }
  return n;
}

// A client that closes a connection on which no request is under way frees the server's side at
// once, long before the head time-out: before its first byte, within the HTTP/2 preface (also
// after a first line that is a whole HTTP/1.1 head), between two requests of a kept-alive
// connection, and on an idle HTTP/2 connection.
TEST(ServerIdle, APeerThatClosesAnIdleConnectionFreesItAtOnce) {
  http::ServerOptions options;
  options.header_timeout = 60s;
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string empty_settings("\0\0\0\x04\0\0\0\0\0", 9);
  struct Case {
    const char* name;
    std::function<void(Client&)> open;
    bool held = true;  // the server keeps its side open until the client leaves
  };
  const Case cases[] = {
      {"nothing sent", [](Client&) {}},
      {"part of the HTTP/2 preface", [&](Client& c) { c.send(preface.substr(0, 16)); }},
      // a whole HTTP/1.1 head, which the HTTP/1.1 reader refuses though the client has ended
      {"the preface's first line, then the end of the stream",
       [&](Client& c) {
         c.send(preface.substr(0, 18));
         c.finish_sending();
         EXPECT_EQ(c.read_reply().status, 400);
       },
       false},
      {"after an answered request", [](Client& c) { EXPECT_EQ(HelloServer::hello(c), "hi"); }},
      {"idle HTTP/2 connection",
       [&](Client& c) {
         c.send(preface + empty_settings);
         EXPECT_FALSE(c.read_some().empty()) << "the server's settings";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelloServer server(options);
    const auto ends = [&] { return connection_ends(server.port()); };
    {
      std::vector<std::unique_ptr<Client>> clients;
      for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<Client>(server.port()));
        c.open(*clients.back());
      }
      // the server has taken every connection before the clients leave
      if (c.held) {
        ASSERT_TRUE(time_until([&] { return ends() == 40; }, 10s)) << ends() << " ends of connections";
      }
    }
    EXPECT_TRUE(time_until([&] { return ends() == 0; }, 10s)) << ends() << " ends of connections held";
  }
}

// A burst of connections that open and close at once pauses accepting near the descriptor limit;
// once the clients have gone, their connections are freed and accepting resumes, so that a new
// request is answered long before the head time-out. The server keeps so many descriptors in
// reserve that neither it nor the clients ever run out.
TEST(ServerIdle, AcceptingResumesOnceABurstOfClosedConnectionsIsGone) {
  const auto log_file = std::filesystem::temp_directory_path() / ("burst_test_" + std::to_string(::getpid()) + ".log");
  ASSERT_TRUE(platform::log::to_file(log_file.string()));
  const auto logged = [&](const std::string& line) {
    std::ifstream in(log_file);
    return std::string(std::istreambuf_iterator<char>(in), {}).find("burst_test: " + line) != std::string::npos;
  };
  http::ServerOptions options;
  options.log_target = "burst_test";
  options.header_timeout = 60s;
  options.descriptor_reserve = 300;
  HelloServer server(options);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // The server pauses once it has taken about 30 of the burst's 100 connections.
  const auto all_open = static_cast<rlim_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
  low.rlim_cur = all_open + 100 + 30 + options.descriptor_reserve;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    std::vector<std::unique_ptr<Client>> burst;
    for (int i = 0; i < 100; ++i) burst.push_back(std::make_unique<Client>(server.port()));
    EXPECT_TRUE(time_until([&] { return logged("few file descriptors left: accepting paused"); }, 10s));
  }
  const auto answered = time_until(
      [&] {
        Client c(server.port());
        c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        return c.read_for(500ms).ends_with("hi");
      },
      10s);
  EXPECT_TRUE(answered) << "a new request is answered";
  EXPECT_TRUE(logged("accepting resumed"));
  const auto ends = [&] { return connection_ends(server.port()); };
  EXPECT_TRUE(time_until([&] { return ends() == 0; }, 10s)) << ends() << " ends of connections held";
  ::setrlimit(RLIMIT_NOFILE, &old);
  platform::log::to_stdout();
  std::filesystem::remove(log_file);
}

}  // namespace

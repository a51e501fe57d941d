// File answers over HTTP/1.1 and HTTP/2, compared byte for byte with the files: empty and
// one-byte files, ranges up to the last byte, bodies larger than the socket buffers, a reader
// that stalls and then reads on, and a file that shrinks while it is sent.
#include "h2_client.h"
#include "http/file_stream.h"
#include "http/server.h"
#include "support/files.h"
#include "test_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace http = platform::http;
namespace fs = std::filesystem;
using http_test::Client;
using namespace http_test::h2;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kBig = 6u << 20;  // well past what the socket buffers hold
constexpr std::size_t kShrinking = 32u << 20;

std::string pattern(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed + (i >> 12)) % 251);
  return out;
}

class FileAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("file_answer_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    contents_["empty"] = "";
    contents_["one"] = "x";
    contents_["big"] = pattern(kBig, 7);
    contents_["shrinking"] = pattern(kShrinking, 3);
    for (const auto& [name, bytes] : contents_) std::ofstream(dir_ / name, std::ios::binary) << bytes;
    runtime_.start();
    auto router = std::make_shared<http::Router>();
    // "/open/NAME?START,LENGTH": opened by the handler; "/lazy/NAME?START,LENGTH": by the server.
    for (const bool opened : {true, false}) {
      router->route(opened ? "/open/{name}" : "/lazy/{name}", http::MethodRouter().get("file", [dir = dir_, opened](
                                                                                                   http::Request& r) {
        unsigned long long start = 0, length = 0;
        std::sscanf(r.query.c_str(), "%llu,%llu", &start, &length);
        http::Response res;
        res.headers.set("content-type", "application/octet-stream");
        const std::string path = (dir / r.param("name").value_or("")).string();
        res.file = opened ? http::open_file_range_stream(path, start, length) : http::FileBody{path, start, length};
        return res;
      }));
    }
    router_ = router;
    server_ = std::make_unique<http::Server>(runtime_, http::ServerOptions{}, router);
    server_->bind("127.0.0.1", "0");
    server_->start();
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  static std::string target(const std::string& route, const std::string& name, std::size_t start, std::size_t length) {
    return "/" + route + "/" + name + "?" + std::to_string(start) + "," + std::to_string(length);
  }
  static std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

  http::Runtime runtime_{http::RuntimeOptions{2, 4, 2}};
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  fs::path dir_;
  std::map<std::string, std::string> contents_;
};

struct Case {
  const char* route;
  const char* file;
  std::size_t start, length;
};

const Case kCases[] = {
    {"open", "empty", 0, 0},
    {"open", "one", 0, 1},
    {"lazy", "one", 0, 1},
    {"open", "big", 0, kBig},                 // the whole file
    {"open", "big", kBig - 1, 1},             // the last byte alone
    {"open", "big", kBig - 70000, 70000},     // a range that ends at the last byte
    {"lazy", "big", 12345, (3u << 20) + 17},  // unaligned inside the file
    {"open", "big", 4096, 0},                 // an empty range
};

TEST_F(FileAnswerTest, Http1BodiesMatchTheFiles) {
  Client c(server_->port());
  for (const Case& k : kCases) {
    SCOPED_TRACE(target(k.route, k.file, k.start, k.length));
    http_test::Reply r = c.request(get(target(k.route, k.file, k.start, k.length)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("content-length").value_or(""), std::to_string(k.length));
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/octet-stream");
    EXPECT_TRUE(r.body == contents_[k.file].substr(k.start, k.length));
  }
  EXPECT_FALSE(c.closed_within(50ms)) << "every answer kept the connection";
}

TEST_F(FileAnswerTest, Http2BodiesMatchTheFiles) {
  H2Client c(server_->port());
  c.open_windows();
  std::string requests;
  std::uint32_t id = 1;
  for (const Case& k : kCases) {
    requests += frame(HEADERS, END_HEADERS | END_STREAM, id, head("GET", target(k.route, k.file, k.start, k.length)));
    id += 2;
  }
  c.send(requests);
  id = 1;
  for (const Case& k : kCases) {
    SCOPED_TRACE(target(k.route, k.file, k.start, k.length));
    Answer& a = c.read_stream(id);
    id += 2;
    EXPECT_TRUE(a.ended);
    EXPECT_EQ(a.reset, ~0u);
    EXPECT_EQ(a.headers[":status"], "200");
    EXPECT_EQ(a.headers["content-length"], std::to_string(k.length));
    EXPECT_TRUE(a.body == contents_[k.file].substr(k.start, k.length));
  }
}

// The reader stops reading while a large body is under way (its small receive buffer fills at
// once), then reads on: the body arrives whole and the connection serves the next request.
TEST_F(FileAnswerTest, StalledReaderGetsTheWholeBodyWhenItResumes) {
  const std::string& big = contents_["big"];
  {
    Client c(server_->port(), 4096);
    c.send(get(target("open", "big", 0, kBig)));
    std::this_thread::sleep_for(300ms);
    http_test::Reply r = c.request("");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == big);
    EXPECT_EQ(c.request(get(target("open", "one", 0, 1))).body, "x");
  }
  {
    H2Client c(server_->port(), 4096);
    c.open_windows();
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, head("GET", target("lazy", "big", 0, kBig))));
    std::this_thread::sleep_for(300ms);
    Answer& a = c.read_stream(1);
    EXPECT_TRUE(a.ended);
    EXPECT_TRUE(a.body == big);
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 3, head("GET", target("open", "one", 0, 1))));
    EXPECT_EQ(c.read_stream(3).body, "x");
  }
}

// The file is cut short after the answer has begun: what arrives is the file's first bytes and
// less than the declared length, and then the answer ends: HTTP/1.1 closes the connection,
// HTTP/2 resets the stream.
TEST_F(FileAnswerTest, FileThatShrinksWhileSentEndsTheAnswer) {
  const std::string& original = contents_["shrinking"];
  const fs::path path = dir_ / "shrinking";
  constexpr std::size_t kCut = 1u << 20;
  {
    Client c(server_->port(), 4096);
    c.send(get(target("open", "shrinking", 0, kShrinking)));
    std::string got;
    for (int i = 0; i < 100 && got.find("\r\n\r\n") == std::string::npos; ++i) got += c.read_some();
    ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
    fs::resize_file(path, kCut);
    got += c.read_for(20s);  // until the server closes
    const std::string body = got.substr(got.find("\r\n\r\n") + 4);
    EXPECT_NE(got.find("Content-Length: " + std::to_string(kShrinking) + "\r\n"), std::string::npos);
    EXPECT_LT(body.size(), kShrinking);
    // Bytes already handed to the kernel are sent from the file's pages: past the new end of the
    // file they may have been zeroed by the truncation, but they are never other bytes.
    EXPECT_TRUE(body.substr(0, kCut) == original.substr(0, std::min(body.size(), kCut))) << "the file's own bytes";
    std::size_t foreign = 0;
    for (std::size_t i = kCut; i < body.size(); ++i) foreign += body[i] != original[i] && body[i] != '\0';
    EXPECT_EQ(foreign, 0u);
  }
  std::ofstream(path, std::ios::binary) << original;
  {
    H2Client c(server_->port(), 4096);
    c.open_windows();
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, head("GET", target("open", "shrinking", 0, kShrinking))));
    for (int i = 0; i < 100 && c.answers[1].headers.empty(); ++i) c.read(0ms);
    ASSERT_FALSE(c.answers[1].headers.empty());
    fs::resize_file(path, kCut);
    Answer& a = c.read_stream(1);
    EXPECT_FALSE(a.ended);
    EXPECT_EQ(a.reset, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
    EXPECT_LT(a.body.size(), kShrinking);
    EXPECT_TRUE(a.body == original.substr(0, a.body.size()));
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 3, head("GET", target("open", "one", 0, 1))));
    EXPECT_EQ(c.read_stream(3).body, "x") << "the connection goes on";
  }
}

// The descriptors of the process: the server's and this client's sockets and files.
std::size_t open_descriptors() { return test_support::open_sockets_and_files(); }

// A reader that takes nothing loses its answer after the send time-out, and with it the file:
// HTTP/1.1 closes the connection; HTTP/2 resets the stream whose window stays shut, keeps only a
// few of a connection's files open at once, and serves the connection on.
TEST_F(FileAnswerTest, ReaderThatTakesNothingIsCutOffAfterTheSendTimeout) {
  http::ServerOptions options;
  options.send_timeout = 1s;
  http::Server server(runtime_, options, router_);
  server.bind("127.0.0.1", "0");
  server.start();
  {
    Client c(server.port(), 4096);
    c.send(get(target("open", "big", 0, kBig)));
    std::this_thread::sleep_for(2500ms);  // past the time-out, taking nothing
    const std::string got = c.read_for(20s);
    EXPECT_NE(got.find("200 OK"), std::string::npos);
    EXPECT_LT(got.size(), kBig) << "the connection was closed before the whole body went";
  }
  {
    H2Client c(server.port());
    const std::string shut{0, 4, 0, 0, 0, 0};  // SETTINGS_INITIAL_WINDOW_SIZE 0
    c.send(frame(SETTINGS, 0, 0, shut));
    c.read(100ms);
    const std::size_t before = open_descriptors();
    constexpr std::uint32_t kStreams = 40;
    std::string requests;
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      requests += frame(HEADERS, END_HEADERS | END_STREAM, 2 * i + 1, head("GET", target("open", "one", 0, 1)));
    }
    c.send(requests);
    const auto answered = [&c] {
      std::size_t n = 0;
      for (auto& [id, a] : c.answers) n += a.headers.empty() ? 0 : 1;
      return n;
    };
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         answered() < 16 && std::chrono::steady_clock::now() < until;) {
      c.read(50ms);
    }
    c.read(200ms);
    EXPECT_GE(answered(), 1u);
    // 16 files being sent, and what the handlers that ran meanwhile opened (at most 8)
    EXPECT_LE(open_descriptors(), before + 16 + 8) << "files held open for a connection that takes nothing";
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      SCOPED_TRACE(2 * i + 1);
      Answer& a = c.read_stream(2 * i + 1, 30s);
      EXPECT_EQ(a.reset, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
      EXPECT_TRUE(a.body.empty());
    }
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 2 * kStreams + 1, head("GET", target("open", "empty", 0, 0))));
    Answer& empty = c.read_stream(2 * kStreams + 1);
    EXPECT_TRUE(empty.ended) << "the connection goes on";
    EXPECT_EQ(empty.headers[":status"], "200");
  }
  {
    // Open windows, but a socket that takes nothing: the connection is closed.
    H2Client c(server.port(), 4096);
    c.open_windows();
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, head("GET", target("open", "big", 0, kBig))));
    std::this_thread::sleep_for(2500ms);  // past the time-out, taking nothing
    c.read(20s);
    EXPECT_FALSE(c.answers[1].ended);
    EXPECT_LT(c.answers[1].body.size(), kBig);
  }
}

// The process-wide bound on open answer files: beyond it nothing is opened, and a file that closes
// makes room again; 0 lifts the bound.
TEST(AnswerFileBound, OpensNoFileBeyondTheBoundUntilOneCloses) {
  const fs::path file = fs::temp_directory_path() / ("answer_file_bound_" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << "abc";
  const std::string path = file.string();
  http::limit_answer_files(2);
  {
    http::FileBody first = http::open_file_range_stream(path, 0, 3);
    http::FileBody second = http::open_file_range_stream(path, 1, 2);
    EXPECT_THROW(http::open_file_range_stream(path, 0, 3), http::AnswerFilesBusy);
    first = http::FileBody{};
    EXPECT_NO_THROW(first = http::open_file_range_stream(path, 0, 3));
    EXPECT_THROW(http::open_file_range_stream(path, 0, 3), http::AnswerFilesBusy);
  }
  EXPECT_NO_THROW({
    http::FileBody a = http::open_file_range_stream(path, 0, 3);
    http::FileBody b = http::open_file_range_stream(path, 0, 3);
  });
  http::limit_answer_files(0);
  {
    std::vector<http::FileBody> many;
    for (int i = 0; i < 8; ++i) many.push_back(http::open_file_range_stream(path, 0, 3));
  }
  fs::remove(file);
}

// Callers that open at once, each open slow (a FIFO opens only once a writer comes): a slot is
// taken before the open, so as many callers as the bound opens at most; the rest are refused at
// once, while the others still wait in their opens. A file closed and opened again takes a slot
// anew, and a closed one leaves its slot to others.
TEST(AnswerFileBound, SlowOpensNeverPassTheBoundTogether) {
  const fs::path fifo = fs::temp_directory_path() / ("answer_file_fifo_" + std::to_string(::getpid()));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  constexpr int kBound = 4;
  constexpr int kCallers = 16;
  http::limit_answer_files(kBound);
  std::atomic<int> refused{0};
  std::vector<http::FileBody> opened(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      try {
        opened[i] = http::open_file_range_stream(fifo.string(), 0, 1);
      } catch (const http::AnswerFilesBusy&) {
        ++refused;
      }
    });
  }
  // Those over the bound are refused without waiting for the writer; a fault lets every caller
  // into its open, and the writer below then lets them all through.
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       refused < kCallers - kBound && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  for (auto& t : callers) t.join();
  ::close(writer);
  const auto open_count = std::count_if(opened.begin(), opened.end(), [](const auto& f) { return f.opened; });
  EXPECT_EQ(open_count, kBound);
  EXPECT_EQ(refused, kCallers - kBound);
  opened.clear();

  const fs::path file = fs::temp_directory_path() / ("answer_file_again_" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << "abcdef";
  {
    http::FileBody first = http::open_file_range_stream(file.string(), 2, 4);
    first.opened->close();
    std::vector<http::FileBody> others;
    for (int i = 0; i < kBound; ++i) others.push_back(http::open_file_range_stream(file.string(), 0, 1));
    EXPECT_FALSE(first.opened->reopen()) << "every slot taken";
    EXPECT_FALSE(first.opened->is_open());
    others.pop_back();
    ASSERT_TRUE(first.opened->reopen());
    EXPECT_THROW(http::open_file_range_stream(file.string(), 0, 1), http::AnswerFilesBusy);
    char got[4] = {};
    std::error_code ec;
    EXPECT_EQ(first.opened->read(got, sizeof got, ec), 4u);
    EXPECT_EQ(std::string(got, 4), "cdef") << "read on where it was";
  }
  {
    // A file replaced under its name is not taken for the one that was answered (the new one may
    // have the inode of the old, which nothing held).
    http::FileBody body = http::open_file_range_stream(file.string(), 0, 6);
    body.opened->close();
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << "ghijklmn";
    EXPECT_THROW(body.opened->reopen(), std::system_error);
    EXPECT_NO_THROW({
      std::vector<http::FileBody> all;
      for (int i = 0; i < kBound; ++i) all.push_back(http::open_file_range_stream(file.string(), 0, 1));
    }) << "the refused reopen kept no slot";
  }
  http::limit_answer_files(0);
  fs::remove(file);
  fs::remove(fifo);
}

}  // namespace

namespace {

// How many descriptors of this process are open on `file`.
std::size_t descriptors_on(const fs::path& file) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(entry.path(), link_ec);
    n += !link_ec && target == file;
  }
  return n;
}

// Waits until `holds` is true, for a generous while: whether it came.
template <class Holds>
bool eventually(Holds holds) {
  for (const auto until = std::chrono::steady_clock::now() + 20s; !holds();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Reads until the head of the answer has come; the head's status and the body bytes read with it.
std::pair<int, std::string> head_of(Client& c) {
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    const std::string more = c.read_some();
    if (more.empty()) return {0, got};
    got += more;
  }
  return {std::stoi(got.substr(9, 3)), got.substr(got.find("\r\n\r\n") + 4)};
}

}  // namespace

// An HTTP/1.1 answer whose reader stops taking it holds no answer file while its socket is full:
// more such readers than the budget has files (whole files and ranges) leave the other clients
// their downloads, and each one's answer goes on where it was once it reads again, from a file
// opened anew. A reader that reads on while every file is taken waits for one without losing its
// place; a file replaced meanwhile ends its answer short.
TEST(AnswerFileBound, StalledHttp1ReadersHoldNoAnswerFile) {
  const fs::path dir = fs::temp_directory_path() / ("h1_stall_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string content = pattern(8u << 20, 5);  // well past what the socket buffers hold
  for (const char* name : {"file", "replaced"}) std::ofstream(dir / name, std::ios::binary) << content;
  http::Runtime runtime(http::RuntimeOptions{2, 4, 1});
  runtime.start();
  auto router = std::make_shared<http::Router>();
  // "/NAME?FROM": the file from byte FROM on, opened by the handler.
  router->route("/{name}", http::MethodRouter().get("file", [dir](http::Request& r) {
    const std::string path = (dir / r.param("name").value_or("")).string();
    const std::uint64_t from = r.has_query ? std::stoull(r.query) : 0;
    http::Response res;
    res.file = http::open_file_range_stream(path, from, fs::file_size(path) - from);
    return res;
  }));
  http::ServerOptions options;
  options.busy_answer = http::Response::text(503, "busy");
  constexpr int kBudget = 3;
  http::limit_answer_files(kBudget);
  auto server = std::make_unique<http::Server>(runtime, options, router);
  server->bind("127.0.0.1", "0");
  server->start();
  const auto get = [](const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
  const fs::path file = dir / "file";

  // Twice the budget of readers, one after another, each taking the head and then nothing.
  struct Stalled {
    std::unique_ptr<Client> client;
    std::size_t from;
    std::string body;  // read so far
  };
  std::vector<Stalled> stalled;
  for (int i = 0; i < 2 * kBudget; ++i) {
    SCOPED_TRACE(i);
    const std::size_t from = i % 2 == 0 ? 0 : 1000003 * i;
    Stalled s{std::make_unique<Client>(server->port(), 4096), from, {}};
    s.client->send(get(from == 0 ? "/file" : "/file?" + std::to_string(from)));
    auto [status, body] = head_of(*s.client);
    EXPECT_EQ(status, 200);
    s.body = std::move(body);
    EXPECT_TRUE(eventually([&] { return descriptors_on(file) == 0; })) << "the file of a full socket is closed";
    stalled.push_back(std::move(s));
  }
  {
    Client other(server->port());
    const auto got = other.request(get("/file?5"));
    EXPECT_EQ(got.status, 200) << "another client meanwhile";
    EXPECT_TRUE(got.body == content.substr(5)) << got.body.size() << " bytes";
  }

  // Every file taken elsewhere: the first reader reads what its socket holds, and no more until
  // a file is free; then the rest of its answer.
  std::vector<http::FileBody> taken;
  for (int i = 0; i < kBudget; ++i) taken.push_back(http::open_file_range_stream(file.string(), 0, 1));
  Stalled& first = stalled.front();
  first.body += first.client->read_for(500ms);
  EXPECT_LT(first.body.size(), content.size()) << "no file was free";
  EXPECT_TRUE(first.body == content.substr(0, first.body.size()));
  taken.pop_back();
  while (first.body.size() < content.size()) {
    const std::string more = first.client->read_some();
    if (more.empty()) break;
    first.body += more;
  }
  EXPECT_TRUE(first.body == content) << first.body.size() << " bytes once a file was free";
  taken.clear();

  // Each of the others gets the rest of its answer, where it was; the connection serves on.
  for (std::size_t i = 1; i < stalled.size(); ++i) {
    SCOPED_TRACE(i);
    Stalled& s = stalled[i];
    const std::string want = content.substr(s.from);
    while (s.body.size() < want.size()) {
      const std::string more = s.client->read_some();
      if (more.empty()) break;
      s.body += more;
    }
    EXPECT_TRUE(s.body == want) << s.body.size() << " of " << want.size() << " bytes";
  }
  EXPECT_EQ(stalled.back().client->request(get("/file?" + std::to_string(content.size() - 3))).body,
            content.substr(content.size() - 3));
  stalled.clear();

  // A file replaced while its reader stalls: the answer ends short, with the old file's bytes.
  {
    Client c(server->port(), 4096);
    c.send(get("/replaced"));
    auto [status, body] = head_of(c);
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(eventually([&] { return descriptors_on(dir / "replaced") == 0; }));
    fs::remove(dir / "replaced");
    std::ofstream(dir / "replaced", std::ios::binary) << pattern(content.size(), 9);
    body += c.read_for(20s);  // until the server closes
    EXPECT_LT(body.size(), content.size());
    EXPECT_TRUE(body == content.substr(0, body.size()));
  }
  server.reset();
  http::limit_answer_files(0);
  fs::remove_all(dir);
}

/*
 * Drives the updater's download, feed check and cache handling against real sockets and files.
 * Most tests start a loopback server with scripted answers, build a core that points at it, and
 * then compare the returned result, the emitted events, the requests the server recorded and the
 * bytes left on disk. Where no request may succeed, the core gets a closed port instead, so any
 * attempt to connect shows up as a network error. Every test works in its own temporary directory,
 * which doubles as the updater's cache.
 */
#include "support/files.h"
#include "support/loopback.h"
#include "updater/engine.h"
#include "updater/hash.h"
#include "updater/updater.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

using namespace kovra::updater;
using namespace std::chrono_literals;
using test_support::ScriptedServer;
using test_support::Step;
using test_support::TempDir;
namespace fs = std::filesystem;

// Builds a core of version 1.0.9 whose feed is the loopback port. The listener keeps the raw
// events pointer, so the vector must outlive the core; callers declare it first. Without a vector
// the listener stays empty.
std::shared_ptr<UpdaterCore> make_core(std::uint16_t port, const fs::path& cache,
                                       std::vector<UpdaterEvent>* events = nullptr,
                                       std::chrono::milliseconds wait = 5000ms) {
  UpdaterSettings s;
  // The closing slash makes file names resolve below this directory; without it, URL resolution
  // would replace the last segment.
  s.feed_url = "http://127.0.0.1:" + std::to_string(port) + "/updates/server/";
  s.current_version = "1.0.9";
  s.cache_dir = cache;
  s.request_timeout = wait;
  Listener listener;
  if (events) listener = [events](const UpdaterEvent& e) { events->push_back(e); };
  return std::get<0>(create_updater(s, listener));
}

// Resolves a name against the core's feed as an offered file. The digest "x" can match no content,
// yet downloads with it succeed below, so download_with_resume leaves checking the digest to
// others. Without a size, the updater has only the answer's own headers to go by.
ResolvedUpdateFile file_at(const UpdaterCore& core, const std::string& name, std::optional<std::uint64_t> size = {}) {
  UpdateFileInfo info;
  info.url = name;
  info.sha512 = "x";
  info.size = size;
  return {info, std::get<Url>(new_url_from_base(name, core.feed_base_url, false))};
}

// Joins a whole HTTP answer. Every header line passed in must bring its own CRLF, because the
// Connection line follows directly; an empty string adds no header.
std::string answer(const std::string& status_line, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\n" + headers + "Connection: close\r\n\r\n" + body;
}

// The leading CRLF ties the match to the start of a header line, so the same text inside a URL or
// another value does not count.
bool has_range(const std::string& request) { return request.find("\r\nRange: bytes=") != std::string::npos; }

TEST(UpdaterResume, AContinuationMustProveItsStartOrTheFileStartsOver) {
  const std::string body(4000, 'n');
  // Three answers that do not prove the part starts at byte 1000: one starts at 0, one spells the
  // unit with a capital letter, and one has no Content-Range at all.
  const std::string ranges[] = {"Content-Range: bytes 0-4999/5000\r\n", "Content-Range: Bytes 1000-4999/5000\r\n", ""};
  for (const auto& range : ranges) {
    // The single scripted step answers both requests, so the retry without Range gets the same 206
    // again.
    ScriptedServer server({{0ms, answer("206 Partial Content", range + "Content-Length: 4000\r\n", body)}});
    TempDir dir;
    auto core = make_core(server.port(), dir.path());
    const fs::path temp = dir / "temp-a.exe";
    test_support::write_file(temp, std::string(1000, 'o'));
    // No error is returned although the first answer was rejected: starting over happens inside
    // this one call. The 1000 old bytes must be gone afterwards, leaving 4000 and not 5000.
    EXPECT_EQ(download_with_resume(*core, file_at(*core, "a.exe"), temp, 1000), std::nullopt) << range;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << range;
    EXPECT_NE(requests[0].find("\r\nRange: bytes=1000-\r\n"), std::string::npos);
    EXPECT_FALSE(has_range(requests[1]));
    EXPECT_EQ(test_support::read_file(temp), body);  // the plain request's 206 fills the file from byte 0
  }
}

TEST(UpdaterResume, AProvenContinuationIsAppendedAndCounted) {
  ScriptedServer server(
      {{0ms, answer("206 Partial Content", "Content-Range: bytes 1000-4999/5000\r\nContent-Length: 4000\r\n",
                    std::string(4000, 'n'))}});
  TempDir dir;
  std::vector<UpdaterEvent> events;
  auto core = make_core(server.port(), dir.path(), &events);
  const fs::path temp = dir / "temp-a.exe";
  test_support::write_file(temp, std::string(1000, 'o'));
  EXPECT_EQ(download_with_resume(*core, file_at(*core, "a.exe", 5000), temp, 1000), std::nullopt);
  // The old bytes come first and stay untouched, and the 4000 new ones follow, which makes the
  // offered size of 5000.
  EXPECT_EQ(test_support::read_file(temp), std::string(1000, 'o') + std::string(4000, 'n'));
  ASSERT_EQ(events.size(), 1u);  // faster than a second: only the closing report
  // Progress covers the whole file and not just this transfer: 1000 bytes already on disk plus
  // 4000 received give 5000 of 5000, exactly 100 percent.
  const auto& p = std::get<DownloadProgress>(events[0]).progress;
  EXPECT_EQ(p.total, 5000u);
  EXPECT_EQ(p.transferred, 5000u);
  EXPECT_EQ(p.percent, 100.0);
}

// Each row scripts one way a transfer can fail and states what it leaves behind. The temporary
// file always starts as "old", three bytes, so an offset of 3 asks to continue it and an offset of
// 0 asks for the whole file. Bytes that arrived before a failure stay on disk, as in "12345". A
// 404 leaves the old file alone, while a 416 to a range empties it and sends a second, plain
// request.
TEST(UpdaterResume, FailuresOfOneTransfer) {
  const struct {
    const char* what;
    std::vector<Step> script;
    std::chrono::milliseconds hold;
    std::uint64_t offset;
    std::string message_start;
    ErrorKind kind;
    std::string left;  // the temporary file afterwards
    std::size_t requests;
  } cases[] = {
      {"short body",
       {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345"}},
       0ms,
       0,
       "net::ERR_CONTENT_LENGTH_MISMATCH: http://",
       ErrorKind::Network,
       "12345",
       1},
      // An answer 416 to a request without Range cannot be cured by starting over.
      {"416 without Range",
       {{0ms, answer("416 Range Not Satisfiable", "Content-Length: 0\r\n", "")}},
       0ms,
       0,
       "Cannot download \"http://",
       ErrorKind::HttpStatus,
       "old",
       1},
      {"416 to a range",
       {{0ms, answer("416 Range Not Satisfiable", "Content-Length: 0\r\n", "")}},
       0ms,
       3,
       "Cannot download \"http://",
       ErrorKind::HttpStatus,
       "",
       2},
      {"stall in the body",
       {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12"}},
       4000ms,
       0,
       "net::ERR_TIMED_OUT (ETIMEDOUT): http://",
       ErrorKind::Network,
       "12",
       1},
      {"stall before the answer",
       {},
       4000ms,
       0,
       "net::ERR_TIMED_OUT (ETIMEDOUT): http://",
       ErrorKind::Network,
       "old",
       1},
      {"404",
       {{0ms, answer("404 Not Found", "Content-Length: 0\r\n", "")}},
       0ms,
       3,
       "Cannot download \"http://",
       ErrorKind::HttpStatus,
       "old",
       1},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.script, c.hold);
    TempDir dir;
    // The timeout of 1000 ms must stay well below the 4000 ms hold of the stalling rows; otherwise
    // the server would let go first and the error would not be a timeout.
    auto core = make_core(server.port(), dir.path(), nullptr, 1000ms);
    const fs::path temp = dir / "temp-a.exe";
    test_support::write_file(temp, "old");
    const auto e = download_with_resume(*core, file_at(*core, "a.exe"), temp, c.offset);
    ASSERT_TRUE(e.has_value()) << c.what;
    // rfind with position 0 looks only at the start of the string, which makes it a prefix test.
    // The rest of the message holds the URL with a port that changes from run to run.
    EXPECT_EQ(e->message.rfind(c.message_start, 0), 0u) << c.what << ": " << e->message;
    EXPECT_EQ(e->kind, c.kind) << c.what;
    EXPECT_EQ(test_support::read_file(temp), c.left) << c.what;
    EXPECT_EQ(server.requests().size(), c.requests) << c.what;
  }
  // The 416 message in full.
  ScriptedServer server({{0ms, answer("416 Range Not Satisfiable", "Content-Length: 0\r\n", "")}});
  TempDir dir;
  auto core = make_core(server.port(), dir.path());
  const auto file = file_at(*core, "a.exe");
  // Compares the complete error, including the quoted URL, the reason phrase and the numeric
  // status, which the table above does not cover.
  EXPECT_EQ(download_with_resume(*core, file, dir / "t", 0),
            make_error(ErrorKind::HttpStatus,
                       "Cannot download \"" + file.url.href + "\", status 416: Range Not Satisfiable", 416));
}

TEST(UpdaterResume, AFileAlreadyCompleteNeedsNoRequest) {
  TempDir dir;
  std::vector<UpdaterEvent> events;
  // Nothing listens on this port, so a result without error proves that no connection was needed.
  auto core = make_core(test_support::closed_port(), dir.path(), &events);
  const fs::path temp = dir / "temp-a.exe";
  test_support::write_file(temp, "12345");
  EXPECT_EQ(download_with_resume(*core, file_at(*core, "a.exe", 5), temp, 5), std::nullopt);
  // A closing progress report is still sent although nothing was transferred, so listeners see the
  // file reach 100 percent.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<DownloadProgress>(events[0]).progress, (ProgressInfo{5, 0, 5, 100.0, 5000}));
}

// Each answer must fail the check with a message that suits it. A 404 is reported as a missing
// channel file, other statuses as a plain HttpError. The reason phrase comes from the updater's
// own table and not from the server: 599 is reported as unknown although the server sent
// "Whatever". An empty body with status 200 is a parse error and carries status 0.
TEST(UpdaterCheck, AnswersOfTheFeed) {
  const struct {
    const char* what;
    std::string script;
    std::string message;  // after the URL's start
    ErrorKind kind;
    std::uint16_t status;
  } cases[] = {
      {"404", answer("404 Not Found", "Content-Length: 0\r\n", ""),
       "Cannot find channel \"latest.yml\" update info: HttpError: 404 Not Found (", ErrorKind::HttpStatus, 404},
      {"500", answer("500 Internal Server Error", "Content-Length: 0\r\n", ""),
       "HttpError: 500 Internal Server Error (", ErrorKind::HttpStatus, 500},
      {"599", answer("599 Whatever", "Content-Length: 0\r\n", ""), "HttpError: 599 <unknown status code> (",
       ErrorKind::HttpStatus, 599},
      {"empty", answer("200 OK", "Content-Length: 0\r\n", ""), "Cannot parse update info from latest.yml: boş içerik (",
       ErrorKind::Parse, 0},
  };
  for (const auto& c : cases) {
    ScriptedServer server({{0ms, c.script}});
    TempDir dir;
    std::vector<UpdaterEvent> events;
    auto core = make_core(server.port(), dir.path(), &events);
    const auto r = fetch_update_info(*core);
    ASSERT_TRUE(std::holds_alternative<UpdaterError>(r)) << c.what;
    const auto& e = std::get<UpdaterError>(r);
    // The message is checked in three pieces, its start, its closing bracket and the feed URL,
    // because the port and the noCache value differ on each run.
    EXPECT_EQ(e.message.rfind(c.message, 0), 0u) << e.message;
    EXPECT_EQ(e.message.back(), ')');
    EXPECT_NE(e.message.find("/updates/server/latest.yml?noCache="), std::string::npos) << e.message;
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.status, c.status);
    // Must hold before the events are indexed. The listener gets the start of the check first and
    // then the same error that the caller receives.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<CheckingForUpdate>(events[0]));
    EXPECT_EQ(std::get<ErrorEvent>(events[1]).error, e);
    EXPECT_EQ(server.requests().size(), 1u);  // an answer is never retried
    EXPECT_NE(server.requests()[0].find("\r\nUser-Agent: kovra-updater/1.0.9\r\n"), std::string::npos);
  }
}

TEST(UpdaterCheck, ABodyInAnotherEncodingIsReadAsText) {
  // "version: 1.0.10" in UTF-16LE with its byte-order mark, and in Latin-1 with a named charset.
  std::string utf16 = "\xFF\xFE";
  // Widens ASCII to UTF-16LE by putting a zero byte after each character. The body then contains
  // NULs, so its length has to come from size().
  for (const char c : std::string("version: 1.0.10\nreleaseName: x\n")) {
    utf16 += c;
    utf16 += '\0';
  }
  const std::string latin1 = "version: 1.0.10\nreleaseName: caf\xE9\n";
  const struct {
    std::string script;
    std::string release_name;
  } cases[] = {
      {answer("200 OK", "Content-Length: " + std::to_string(utf16.size()) + "\r\n", utf16), "x"},
      {answer("200 OK",
              "Content-Type: text/yaml; charset=ISO-8859-1\r\nContent-Length: " + std::to_string(latin1.size()) +
                  "\r\n",
              latin1),
       "caf\xC3\xA9"},
  };
  // The first answer names no charset, so only the byte-order mark reveals its encoding. In the
  // second the charset header decides, and the single byte E9 must come out as the two UTF-8 bytes
  // C3 A9.
  for (const auto& c : cases) {
    ScriptedServer server({{0ms, c.script}});
    TempDir dir;
    auto core = make_core(server.port(), dir.path());
    const auto r = fetch_update_info(*core);
    ASSERT_TRUE(std::holds_alternative<UpdateCheckResult>(r));
    // Version parts compare as numbers: 10 is above 9, whereas a comparison as text would put
    // "1.0.10" before "1.0.9".
    EXPECT_TRUE(std::get<UpdateCheckResult>(r).is_update_available);
    EXPECT_EQ(std::get<UpdateCheckResult>(r).update_info.releaseName, c.release_name);
  }
}

TEST(UpdaterCheck, RefusedConnectionsAreTriedFourTimesAndLeaveNoMessage) {
  TempDir dir;
  UpdaterOptions options;
  options.current_version = "1.0.9";
  options.cache_dir = dir.path();
  options.port = test_support::closed_port();
  // Far longer than the test runs, so the snapshots seen belong to a single check.
  options.interval = std::chrono::hours(1);
  std::mutex m;
  std::vector<EngineSnapshot> seen;
  // The callback refers to m and seen, which are declared before the engine and are therefore
  // destroyed after it. The lock keeps the snapshots consistent between the callback and the
  // polling loop.
  options.on_change = [&](const EngineSnapshot& s) {
    std::lock_guard lock(m);
    seen.push_back(s);
  };
  const auto started = std::chrono::steady_clock::now();
  auto engine = std::get<0>(start_server_updater(options));
  for (;;) {
    {
      // Held only for this look at the list. Sleeping with the lock held would block the callback
      // from adding the snapshot being waited for.
      std::lock_guard lock(m);
      if (seen.size() >= 2) break;
    }
    // Bounds the wait, so an engine that never reports back fails the test instead of hanging it.
    ASSERT_LT(std::chrono::steady_clock::now() - started, 15s);
    std::this_thread::sleep_for(20ms);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  // The waits add up to 3 s; the lower bound leaves 100 ms for timer inaccuracy, and a skipped
  // retry would fall well below it.
  EXPECT_GE(took, 2900ms);  // waits of 0, 1 and 2 s between the four attempts
  EXPECT_LT(took, 8s);
  std::lock_guard lock(m);
  EXPECT_EQ(seen[0].state, EngineState::checking);
  EXPECT_EQ(seen[1].state, EngineState::idle);
  EXPECT_EQ(seen[1].message, "");

  // The engine went back to idle with an empty message, so the core is asked directly to show that
  // the failure itself does carry a kind and a text.
  auto core = make_core(options.port, dir.path());
  const auto e = std::get<UpdaterError>(fetch_channel_info(*core));
  EXPECT_EQ(e.kind, ErrorKind::Network);
  EXPECT_EQ(e.message.rfind("net::ERR_CONNECTION_REFUSED (ECONNREFUSED): http://127.0.0.1:", 0), 0u) << e.message;
}

// The writers put out fixed key order, with null for an absent value and quotes escaped. The
// reader of cached info tolerates byte-order marks, white space and unknown keys, but refuses
// duplicate keys, wrong types and trailing text. A missing or null fileName is valid and reads as
// absent; a missing admin flag reads as false.
TEST(UpdaterCacheFiles, StrictReadersOfTheStateFiles) {
  EXPECT_EQ(write_cached_info({"Setup.exe", std::nullopt, true}),
            "{\"fileName\":\"Setup.exe\",\"sha512\":null,\"isAdminRightsRequired\":true}");
  EXPECT_EQ(write_partial_marker({"a \"b\".exe", "x", std::nullopt}),
            "{\"url\":\"a \\\"b\\\".exe\",\"sha512\":\"x\",\"sha2\":null}");
  const struct {
    std::string text;
    bool valid;
    std::optional<std::string> file_name;
    bool admin;
  } infos[] = {
      {"{\"fileName\":\"a.exe\",\"sha512\":\"x\",\"isAdminRightsRequired\":true}", true, "a.exe", true},
      {"\xEF\xBB\xBF\xEF\xBB\xBF { \"fileName\" : \"a.exe\" }\n", true, "a.exe", false},
      {"{\"other\":[1,{}],\"fileName\":null}", true, std::nullopt, false},
      {"{}", true, std::nullopt, false},
      {"{\"fileName\":\"a\",\"fileName\":\"b\"}", false, {}, false},
      {"{\"isAdminRightsRequired\":\"true\"}", false, {}, false},
      {"{\"fileName\":1}", false, {}, false},
      {"{} x", false, {}, false},
      {"[]", false, {}, false},
      {"", false, {}, false},
  };
  for (const auto& c : infos) {
    const auto r = read_cached_info(c.text);
    // Stops the test on a mismatch, so r is read below only when it holds a value.
    ASSERT_EQ(r.has_value(), c.valid) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->fileName, c.file_name) << c.text;
    EXPECT_EQ(r->isAdminRightsRequired, c.admin) << c.text;
  }
  EXPECT_EQ(read_partial_marker("{\"sha512\":null}"), std::nullopt);  // the url is required
  // Unlike the reader of cached info, this one refuses a byte-order mark.
  EXPECT_EQ(read_partial_marker("\xEF\xBB\xBF{\"url\":\"a\"}"), std::nullopt);
  EXPECT_EQ(read_partial_marker("{\"url\":\"a\",\"x\":true}"), (PartialMarker{"a", std::nullopt, std::nullopt}));
}

TEST(UpdaterCacheFiles, EmptyDirRemovesLinksNotWhatTheyPointTo) {
  TempDir dir;
  const fs::path pending = dir / "pending";
  const fs::path elsewhere = dir / "elsewhere";
  test_support::write_file(pending / "file", "1");
  test_support::write_file(pending / "sub" / "deep", "2");
  test_support::write_file(elsewhere / "keep", "3");
  // The link points out of the folder to be emptied. Following it would delete "keep", so that
  // file is the witness that only the link was removed.
  fs::create_directory_symlink(elsewhere, pending / "link");
  empty_dir(pending);
  EXPECT_TRUE(fs::is_empty(pending));
  EXPECT_EQ(test_support::read_file(elsewhere / "keep"), "3");
  empty_dir(dir / "missing");  // nothing to report
}

// The cached installer is taken only if the record parses, its digest equals the offered one and
// the file on disk still has that digest. Each of the other rows breaks just one of these
// conditions. The unrelated temp-Other.exe shows whether the pending folder was emptied, which
// happens in every case but reuse.
TEST(UpdaterCacheFiles, AnEarlierRunsInstallerIsReusedOnlyWhenItsRecordAndDigestHold) {
  const std::string installer = "installer bytes";
  TempDir dir;
  // The right digest is whatever verify_checksum computes; take it from its mismatch text.
  test_support::write_file(dir / "probe", installer);
  const auto probe = verify_checksum(dir / "probe", "?", std::nullopt);
  // Takes the text after the last space, so this relies on the mismatch message ending with the
  // computed digest.
  const std::string digest = probe->message.substr(probe->message.rfind(' ') + 1);

  UpdateInfo info;
  info.version = "1.0.10";
  UpdateFileInfo f;
  f.url = "Setup-1.0.10.exe";
  f.sha512 = digest;
  info.files = {f};
  const fs::path pending = dir / "pending";
  const struct {
    const char* what;
    std::string cached_info;
    bool intact;
    bool reused;
    bool emptied;
  } cases[] = {
      {"reused",
       "\xEF\xBB\xBF{\"fileName\":\"Setup-1.0.10.exe\",\"sha512\":\"" + digest + "\",\"isAdminRightsRequired\":true}",
       true, true, false},
      {"another offer", "{\"fileName\":\"Setup-1.0.10.exe\",\"sha512\":\"old\",\"isAdminRightsRequired\":false}", true,
       false, true},
      {"not JSON", "{", true, false, true},
      {"changed installer", "{\"fileName\":\"Setup-1.0.10.exe\",\"sha512\":\"" + digest + "\"}", false, false, true},
  };
  for (const auto& c : cases) {
    // Rebuilt for each row, since a failing row empties the folder.
    fs::remove_all(pending);
    test_support::write_file(pending / "update-info.json", c.cached_info);
    test_support::write_file(pending / "Setup-1.0.10.exe", c.intact ? installer : installer + "!");
    test_support::write_file(pending / "temp-Other.exe", "partial");
    // A new core for each row, because a core remembers its finished download and could otherwise
    // answer from that memory instead of the files. The closed port turns any real download into a
    // network error.
    auto fresh = make_core(test_support::closed_port(), dir.path());
    const auto r = download_update_files(*fresh, info);
    if (c.reused) {
      ASSERT_TRUE(std::holds_alternative<DownloadedUpdate>(r)) << c.what;
      const auto& d = std::get<DownloadedUpdate>(r);
      EXPECT_TRUE(d.from_cache);
      // The offer built above sets no such flag; true comes from the cached record.
      EXPECT_TRUE(d.is_admin_rights_required);
      EXPECT_EQ(d.resumed_from, 0u);
      EXPECT_EQ(d.file, pending / "Setup-1.0.10.exe");
      // A second download in the same run is answered from the core's record.
      EXPECT_TRUE(std::get<DownloadedUpdate>(download_update_files(*fresh, info)).from_cache);
    } else {
      ASSERT_TRUE(std::holds_alternative<UpdaterError>(r)) << c.what;  // the download itself finds no server
      EXPECT_EQ(std::get<UpdaterError>(r).kind, ErrorKind::Network) << c.what;
    }
    EXPECT_EQ(fs::exists(pending / "temp-Other.exe"), !c.emptied) << c.what;
    EXPECT_EQ(fs::exists(pending / "Setup-1.0.10.exe"), !c.emptied) << c.what;
  }
}

}  // namespace

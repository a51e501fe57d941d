// Client updates: the update feed, the update-folder watcher and the local stop route.
#include "access/route_table.h"
#include "core/body.h"
#include "core/error.h"
#include "core/header_text.h"
#include "core/js.h"
#include "core/pattern.h"
#include "core/response.h"
#include "core/trim.h"
#include "http/file_stream.h"
#include "http/runtime.h"
#include "log/log.h"
#include "ops/net.h"
#include "ops/read_file.h"
#include "stream/cluster.h"
#include "stream/emit.h"
#include "text/utf8.h"
#include "updates/update_rules.h"
#include "updates/updates.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>

namespace kovra {

namespace fs = std::filesystem;
using platform::http::insert_header;
using platform::http::open_file_range_stream;

namespace {

// The stop handler compares with "greater than", so a body of exactly 1,048,576 bytes still
// passes.
constexpr std::size_t STOP_BODY_LIMIT = 1048576;
// The pause between the end of one watcher pass and the start of the next, not a fixed rate: a
// slow pass pushes the following one back.
constexpr auto WATCH_PERIOD = std::chrono::seconds(5);

ApiError file_not_found() { return api_error(404, "NOT_FOUND", "Dosya bulunamadı."); }
ApiError no_update() { return api_error(404, "NO_UPDATE", "Yayınlanmış sürüm yok."); }

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size is compared first because the subtraction is unsigned and would wrap for a text
  // shorter than the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The "range" header when every byte of it is visible ASCII or a TAB, else the empty text.
std::string_view feed_range_header(const http::Headers& headers) {
  const auto value = headers.get("range");
  if (!value) return {};
  return is_visible_ascii_or_tab(*value) ? *value : std::string_view();
}

// A file of the feed, whole or one range of it. Lists, blanks and other units give the whole file.
http::Response serve_update_file(const fs::path& file, std::uint64_t size, std::string_view name,
                                 const http::Headers& headers) {
  http::Response r;
  insert_header(r.headers, "content-type",
                ends_with(name, ".yml") ? "text/yaml; charset=utf-8" : "application/octet-stream");
  insert_header(r.headers, "accept-ranges", "bytes");
  insert_header(r.headers, "cache-control", "no-store");

  std::uint64_t start = 0;
  std::uint64_t length = size;
  // A missing, unreadable or unsupported range header gives no captures and so the whole file with
  // 200. Only a range that is understood but cannot be met gives 416.
  const auto captures = byte_range_pattern().match(feed_range_header(headers));
  if (!captures) {
    r.status = 200;
    insert_header(r.headers, "content-length", std::to_string(size));
  } else {
    const std::optional<double> first = capture_str(*captures, 1);
    const std::optional<double> last = capture_str(*captures, 2);
    const double total = static_cast<double>(size);
    // For a file of 1000 bytes, "bytes=200-299" gives 200 to 299 and "bytes=500-" gives 500 to
    // 999. "bytes=-100" has no first number, so it means the last 100 bytes and starts at 900. A
    // suffix longer than the file is held at 0 and gives all of it.
    const double from = first ? *first : std::max(total - last.value_or(0.0), 0.0);
    // The second number is an end position only when the first was sent too. In the suffix form it
    // is a length, so the range runs to the last byte.
    double to = first && last ? *last : total - 1;
    // Refuses a start at or past the end, a reversed range such as 300-200, and a start too large
    // to be finite. For an empty file even a start of 0 is refused, since 0 >= 0.
    if (!std::isfinite(from) || from >= total || from > to) {
      r.status = 416;
      insert_header(r.headers, "content-range", "bytes */" + std::to_string(size));
      return r;
    }
    // An end past the file is cut to its last byte: 900-5000 of 1000 bytes becomes 900-999. This
    // has to come before the conversion below, because converting a double that does not fit the
    // integer type is undefined.
    to = std::min(to, total - 1);
    start = static_cast<std::uint64_t>(from);
    const std::uint64_t end = static_cast<std::uint64_t>(to);
    // Both ends are included, hence the + 1: 200 to 299 is 100 bytes.
    length = end - start + 1;
    r.status = 206;
    insert_header(r.headers, "content-range",
                  "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size));
    insert_header(r.headers, "content-length", std::to_string(length));
  }
  try {
    // The size was taken when the file was looked up, so the file can still vanish or become
    // unreadable before it is opened here.
    r.file = open_file_range_stream(file.string(), start, length);
  } catch (const std::system_error& failure) {
    throw internal_error(failure);
  }
  return r;
}

http::Response serve_named_update_file(const AppState& state, std::string_view name, const http::Headers& headers) {
  // The name is checked before the lookup, because find_update_file appends its parts to the
  // folder without checking them.
  if (!is_update_file_name(name)) throw api_error(400, "INVALID_FILE", "Dosya adı geçersiz.");
  const auto found = find_update_file(state, {name});
  if (!found) throw file_not_found();
  return serve_update_file(found->first, found->second, name, headers);
}

// Differs from the other file routes in two ways: it ignores a range header and sends the whole
// file, and a file that cannot be opened is answered like an absent one, with NO_UPDATE instead of
// an internal error.
http::Response get_latest_yml(Frame&, AppState& state) {
  ensure_update_watcher(state);
  const auto found = find_update_file(state, {"latest.yml"});
  if (!found) throw no_update();
  http::Response r;
  insert_header(r.headers, "content-type", "text/yaml; charset=utf-8");
  insert_header(r.headers, "content-length", std::to_string(found->second));
  insert_header(r.headers, "cache-control", "no-store");
  try {
    r.file = open_file_range_stream(found->first.string(), 0, found->second);
  } catch (const std::system_error&) {
    throw no_update();
  }
  return r;
}

// The POST on this same path is the stop request, while a GET is answered as for any feed file,
// here one named "stop".
http::Response get_stop_file(Frame& f, const AppState& state) {
  ensure_update_watcher(state);
  return serve_named_update_file(state, "stop", f.request().headers);
}

http::Response get_update_file(Frame& f, const AppState& state) {
  const std::string& file = f.param("file");
  ensure_update_watcher(state);
  return serve_named_update_file(state, file, f.request().headers);
}

http::Response get_channel_update_file(Frame& f, const AppState& state) {
  const std::string& channel = f.param("channel");
  const std::string& file = f.param("file");
  ensure_update_watcher(state);
  // Both path parts are checked before they are joined: the channel must be exactly one of two
  // words, which name subfolders of an update folder, and the file follows the common name rule.
  if ((channel != "client" && channel != "server") || !is_update_file_name(file)) {
    throw api_error(400, "INVALID_FILE", "Kanal veya dosya adı geçersiz.");
  }
  const auto found = find_update_file(state, {channel, file});
  if (!found) throw file_not_found();
  return serve_update_file(found->first, found->second, file, f.request().headers);
}

bool is_loopback_peer(const std::string& ip) { return ip == "127.0.0.1" || ip == "::1" || ip == "::ffff:127.0.0.1"; }

// The checks run in the order size, body, peer address, token, and the first one that fails
// decides the answer. Both the local address and the token are required. The process ends from a
// timer, so the 150 ms give the 201 answer time to go out.
http::Response request_shutdown(Frame& f, const AppState& state) {
  ensure_update_watcher(state);
  if (f.bytes.size() > STOP_BODY_LIMIT) throw api_error(400, "INVALID_BODY", "Gövde okunamadı.");
  const StopRequest in = StopRequest::read(parse_json_body(f.bytes));
  if (!is_loopback_peer(f.request().remote_ip)) {
    throw api_error(403, "LOCAL_ONLY", "Bu istek yalnızca bu bilgisayardan yapılabilir.");
  }
  if (!ops::stop_token_matches(state.config->jwt_access_secret, in.token)) {
    throw api_error(403, "BAD_TOKEN", "Geçersiz kapatma anahtarı.");
  }
  // A server of a cluster leaves first, so that the others take its users' sockets as closed at
  // once rather than after its silence.
  runtime().after(std::chrono::milliseconds(150), [state] {
    // The result is dropped on purpose, as the process ends whether or not leaving the cluster
    // succeeded. Without a cluster this step is skipped.
    if (state.cluster) (void)state.cluster->leave(std::chrono::seconds(2));
    platform::log::info("kovra_server", "Kovra API durduruldu: yerel durdurma isteği (" + state.config->host + ":" +
                                            state.config->port + ")");
    // _Exit runs no destructors or exit handlers and need not flush stdio, so log text still
    // buffered for stdout has to be written out first.
    std::fflush(stdout);
    std::_Exit(0);
  });
  json::Value ok = json::Value::object();
  json::append_member(ok, "ok", true);
  return json_response(201, ok);
}

// --- the watcher ---------------------------------------------------------------------------------

// The first "version:" line of the feed file; any of CR LF, CR and LF ends a line.
const CompiledPattern& version_line_pattern() {
  // The line must begin with "version:", so an indented key does not match. For "version: 1.4.0"
  // the group holds "1.4.0". Spaces at the end of the line stay in the group and are trimmed by
  // read_latest_version.
  static const CompiledPattern pattern(R"((*ANYCRLF)(?m)^version:\s*([^\n\r\x{2028}\x{2029}]+)$)",
                                       PatternOptions{.ucp = true});
  return pattern;
}

// The last version seen; only the watcher reads and writes it.
std::mutex last_version_mutex;
std::string last_version;

// One pass: records the version and, after the first pass, announces a new one to every socket.
void watch_pass(const AppState& state, bool first) {
  // The file is read before the mutex is taken, so the lock covers only the comparison.
  const std::string version = read_latest_version(state);
  bool announce = false;
  {
    std::lock_guard lock(last_version_mutex);
    // The version found at the start is only recorded, so a restart does not announce it again. If
    // there was none yet, the first one to appear later differs from the empty text and is
    // announced.
    if (first) {
      last_version = version;
    } else if (!version.empty() && version != last_version) {
      last_version = version;
      announce = true;
    }
  }
  if (announce) emit_to_all(state, events::update_published(version));
  // The next pass is scheduled only at the end of this one, so passes do not overlap. The timer
  // hands the work to spawn_blocking because a pass reads files.
  runtime().after(WATCH_PERIOD, [state] { runtime().spawn_blocking([state] { watch_pass(state, false); }); });
}

}  // namespace

std::optional<std::pair<fs::path, std::uint64_t>> find_update_file(const AppState& state,
                                                                   const std::vector<std::string_view>& parts) {
  // The folders are tried in their configured order and the first match wins. A directory or other
  // non-regular file of that name is passed over and the search goes on. stat follows symbolic
  // links, so a link to a regular file counts.
  for (const std::string& root : state.config->update_dirs) {
    fs::path file = root;
    for (std::string_view part : parts) file /= std::string(part);
    struct ::stat info {};
    if (::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      return std::pair{std::move(file), static_cast<std::uint64_t>(info.st_size)};
    }
  }
  return std::nullopt;
}

// Refusing a leading dot excludes "..", and the character set has no path separator, so an
// accepted name is a single path component. Dots further in are fine, as in "app-1.2.exe".
bool is_update_file_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// No file, a failed read and a missing version line all give the empty text, which watch_pass
// takes as nothing to announce.
std::string read_latest_version(const AppState& state) {
  const auto found = find_update_file(state, {"latest.yml"});
  if (!found) return {};
  std::string text;
  try {
    text = platform::text::utf8_lossy(ops::read_whole_file(found->first));
  } catch (const std::exception&) {
    return {};
  }
  const auto captures = version_line_pattern().match(text);
  if (!captures || !(*captures)[1]) return {};
  return std::string(js_trim(*(*captures)[1]));
}

// The update handlers call this first, so the watcher starts with the first such request and later
// calls do nothing. The job gets its own copy of the state, since it outlives this call and the
// reference.
void ensure_update_watcher(const AppState& state) {
  static std::once_flag started;
  std::call_once(started, [&state] { runtime().spawn_blocking([copy = state] { watch_pass(copy, true); }); });
}

http::Router updates_router(const AppState& state) {
  RouteTable routes(state);
  // The local stop request proves itself with the token in its body, not a bearer token.
  routes.post("/updates/stop", "request_shutdown", request_shutdown).public_route().json_text();
  routes.get("/updates/stop", "get_stop_file", get_stop_file).public_route();
  routes.get("/updates/latest.yml", "get_latest_yml", get_latest_yml).public_route();
  routes.get("/updates/{channel}/{file}", "get_channel_update_file", get_channel_update_file).public_route();
  routes.get("/updates/{file}", "get_update_file", get_update_file).public_route();
  return routes.build();
}

}  // namespace kovra

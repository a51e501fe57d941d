// The updater's pieces for the reference checks and the download tests against nginx.
//   updater_tool batch              reads a JSON array of requests, writes one of answers
//   updater_tool update FEED CACHE VERSION
//                                   one check and, when an update is offered, its download; every
//                                   event goes to standard output as one JSON line
//   updater_tool fetch FEED NAME OUT  the file NAME of the feed folder into OUT (no checksum)
//   updater_tool verify FILE SHA512   the file against a digest
#include "json/json.h"
#include "updater/feed.h"
#include "updater/hash.h"
#include "updater/updater.h"
#include "updater/yml.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

namespace {

using namespace kovra::updater;
using platform::json::Value;

// An absent value is written as null instead of being left out, so each key is present in the
// output whatever the feed contained.
Value opt(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }
Value opt(const std::optional<std::uint64_t>& v) { return v ? Value(*v) : Value(nullptr); }

Value error_json(const UpdaterError& e) {
  Value v = Value::object();
  v["error"] = e.message;
  // The kind goes out as its number in the enum, so reordering `ErrorKind` changes what readers of
  // this output see.
  v["kind"] = static_cast<int>(e.kind);
  v["status"] = e.status;
  return v;
}

Value info_json(const UpdateInfo& info) {
  Value v = Value::object();
  v["version"] = info.version;
  Value files = Value::array();
  for (const auto& f : info.files) {
    Value e = Value::object();
    e["url"] = f.url;
    e["sha512"] = opt(f.sha512);
    e["sha2"] = opt(f.sha2);
    e["size"] = opt(f.size);
    e["blockMapSize"] = opt(f.blockMapSize);
    e["isAdminRightsRequired"] = f.isAdminRightsRequired;
    files.push_back(e);
  }
  v["files"] = files;
  v["path"] = opt(info.path);
  v["sha512"] = opt(info.sha512);
  v["sha2"] = opt(info.sha2);
  v["releaseDate"] = opt(info.releaseDate);
  v["releaseName"] = opt(info.releaseName);
  v["stagingPercentage"] = opt(info.stagingPercentage);
  v["minimumSystemVersion"] = opt(info.minimumSystemVersion);
  return v;
}

// Handles one batch request, chosen by its `op`. Updater errors come back as objects with an
// `error` key and do not stop the run, so later requests are still answered.
Value answer(const Value& q) {
  const std::string op = q.at("op").get<std::string>();
  if (op == "yml") {
    auto r = parse_latest_yml(q.at("text").get<std::string>());
    if (auto* e = std::get_if<UpdaterError>(&r)) return error_json(*e);
    return info_json(std::get<UpdateInfo>(r));
  }
  if (op == "version") {  // parse_semver of the text as it stands
    return Value(parse_semver(q.at("text").get<std::string>()).has_value());
  }
  if (op == "compare") {
    const auto a = parse_semver(q.at("a").get<std::string>());
    const auto b = parse_semver(q.at("b").get<std::string>());
    // Null tells "one of the two is not a version" apart from a comparison result.
    if (!a || !b) return Value(nullptr);
    return Value(compare_versions(*a, *b));
  }
  if (op == "join") {
    auto base = new_base_url(q.at("base").get<std::string>());
    if (auto* e = std::get_if<UpdaterError>(&base)) return error_json(*e);
    // Asked for without the cache token, so the same request gives the same address each time.
    auto joined = new_url_from_base(q.at("relative").get<std::string>(), std::get<Url>(base), false);
    if (auto* e = std::get_if<UpdaterError>(&joined)) return error_json(*e);
    return Value(std::get<Url>(joined).href);
  }
  if (op == "token") {
    // The time comes from the request, in milliseconds since the epoch, and not from the clock:
    // 1500 means 1.5 seconds after it. This makes the token reproducible.
    return Value(no_cache_token(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(q.at("ms").get<std::int64_t>()))));
  }
  if (op == "checksum") {
    // A missing key and an explicit null both mean "no digest given", so a request can pass either
    // digest, both or neither.
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!q.contains(key) || q.at(key).is_null()) return std::nullopt;
      return q.at(key).get<std::string>();
    };
    const auto bad = verify_checksum(q.at("file").get<std::string>(), text("sha512"), text("sha2"));
    if (bad) return error_json(*bad);
    return Value("ok");
  }
  return Value(nullptr);
}

void print_line(const Value& v) {
  // Flushed after each line, because output to a pipe is otherwise held back in a buffer and the
  // reader would not see events as they happen.
  std::fputs((platform::json::write(v) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int update(const std::string& feed, const std::string& cache, const std::string& version) {
  UpdaterSettings settings;
  settings.feed_url = feed;
  settings.current_version = version;
  settings.cache_dir = cache;
  settings.request_timeout = std::chrono::seconds(10);
  // Called for each event of the check and the download, and prints it as one line. The steps
  // after it print nothing themselves apart from a failed creation.
  auto created = create_updater(settings, [](const UpdaterEvent& event) {
    Value v = Value::object();
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, CheckingForUpdate>) {
            v["event"] = "checking";
          } else if constexpr (std::is_same_v<T, UpdateAvailable>) {
            v["event"] = "available";
            v["version"] = e.info.version;
          } else if constexpr (std::is_same_v<T, UpdateNotAvailable>) {
            v["event"] = "not-available";
          } else if constexpr (std::is_same_v<T, DownloadProgress>) {
            v["event"] = "progress";
            v["transferred"] = e.progress.transferred;
            v["total"] = e.progress.total;
            v["percent"] = e.progress.percent;
          } else if constexpr (std::is_same_v<T, UpdateDownloaded>) {
            v["event"] = "downloaded";
            v["file"] = e.update.file.string();
            v["resumedFrom"] = e.update.resumed_from;
            v["fromCache"] = e.update.from_cache;
            v["admin"] = e.update.is_admin_rights_required;
          } else {
            // Assigning the error object replaces all of `v`, so the `event` key has to be added
            // afterwards. This last branch takes whatever type is left and reads its `error`
            // member; a new event type without one would not compile until it gets a branch of its
            // own.
            v = error_json(e.error);
            v["event"] = "error";
          }
        },
        event);
    print_line(v);
  });
  if (auto* e = std::get_if<UpdaterError>(&created)) {
    print_line(error_json(*e));
    return 1;
  }
  // A reference into `created`, which keeps the core alive until the function returns.
  auto& core = *std::get<0>(created);
  auto checked = fetch_update_info(core);
  // A failed check and a check with no offer both end with 1; the printed events tell them apart.
  // `!c` comes first so that the pointer is not followed after a failure.
  if (auto* c = std::get_if<UpdateCheckResult>(&checked); !c || !c->is_update_available) return 1;
  // The download is given only the core and works from what the check left there, so the check
  // must come first.
  return std::holds_alternative<DownloadedUpdate>(download_update(core)) ? 0 : 1;
}

int fetch(const std::string& feed, const std::string& name, const std::string& out) {
  UpdaterSettings settings;
  settings.feed_url = feed;
  // Only needed to get past `create_updater`, which refuses settings without a valid version;
  // nothing is compared with it here.
  settings.current_version = "1.0.9";
  auto created = create_updater(settings, nullptr);
  if (auto* e = std::get_if<UpdaterError>(&created)) {
    print_line(error_json(*e));
    return 1;
  }
  auto& core = *std::get<0>(created);
  UpdateFileInfo info;
  // The entry has no digest, so it is joined to the feed address directly: `resolve_files` would
  // refuse it for the missing checksum.
  info.url = name;
  const ResolvedUpdateFile file{info, std::get<Url>(new_url_from_base(name, core.feed_base_url, false))};
  if (auto e = download_with_resume(core, file, out, 0)) {
    print_line(error_json(*e));
    return 1;
  }
  return 0;
}

}  // namespace

// Exit codes are 0 for success, 1 for a failed operation or no update, and 2 for wrong usage or
// unreadable batch input. The counts include the program name and the mode, so `update` with its
// three values needs 5.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "update" && argc == 5) return update(argv[2], argv[3], argv[4]);
  if (mode == "fetch" && argc == 5) return fetch(argv[2], argv[3], argv[4]);
  if (mode == "verify" && argc == 4) {
    const auto bad = verify_checksum(argv[2], std::string(argv[3]), std::nullopt);
    // A matching file prints nothing; the exit code is the answer.
    if (bad) print_line(error_json(*bad));
    return bad ? 1 : 0;
  }
  // A known mode with the wrong number of arguments falls through to here as well and gets the
  // usage text.
  if (mode != "batch") {
    std::fputs("usage: updater_tool batch | update FEED CACHE VERSION | fetch FEED NAME OUT | verify FILE SHA512\n",
               stderr);
    return 2;
  }
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const auto requests = platform::json::parse(input);
  if (!requests || !requests->is_array()) return 2;
  Value out = Value::array();
  // One answer per request, in the same order, so the caller can pair them by position. They are
  // printed together as one array at the end.
  for (const auto& q : *requests) out.push_back(answer(q));
  print_line(out);
  return 0;
}

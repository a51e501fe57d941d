// The reading routes of releases: the list, the latest, one release, its manifest and its diff.
#include "core/body.h"
#include "core/js_order.h"
#include "core/query.h"
#include "core/response.h"
#include "core/sql.h"
#include "core/trim.h"
#include "releases/chunk_tasks.h"
#include "releases/release_manifest.h"
#include "releases/release_routes.h"
#include "releases/release_store.h"
#include "text/strings.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include <openssl/evp.h>

namespace kovra::release_routes {

namespace {

// The "channel" query value trimmed and collapsed; none without one or for an empty one.
std::optional<std::string> channel_filter(const Request& request) {
  const QueryMap query = query_map(request);
  const std::string* value = query_value(query, "channel");
  if (!value || value->empty()) return std::nullopt;
  return stored_channel(*value);
}

struct ReadStart {
  ReleasePath path;
  ReleaseAccess access;
};

// Gathers the caller's rights but does not act on them: each handler has to check may_read itself,
// because the answers differ. The list throws PERMISSION_DENIED, the latest release is answered as
// null, and the others report the release as not found.
ReadStart start_reading(const Frame& f, const AppState& state) {
  ReadStart start{read_release_path(f), {}};
  ensure_release_store(state);
  find_release_project(state, start.path.organization_id, start.path.project_id, start.path.user_id);
  start.access = release_access(state, start.path.project_id, start.path.user_id);
  return start;
}

std::string sha256_hex(std::string_view bytes) {
  // EVP_MAX_MD_SIZE has room for any digest, and `length` receives the bytes actually written: 32
  // for SHA-256, which makes 64 hexadecimal characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return platform::text::hex_lower(digest, length);
}

// Whether an If-None-Match value names the entity tag (weak comparison, as for GET).
bool if_none_match_hits(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    // Splitting at commas is enough, because the tag to be found is quoted hexadecimal text and
    // contains none. Without a comma, substr takes the rest of the header.
    const std::size_t comma = header.find(',');
    std::string_view item = js_trim(header.substr(0, comma));
    if (item == "*") return true;
    // Dropping the weak prefix makes `W/"ab"` equal to `"ab"`. The quotes stay, since `etag` has
    // them too.
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == etag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

Response list_releases(Frame& f, const AppState& state) {
  const ReadStart start = start_reading(f, state);
  if (!may_read(start.access)) throw api_error(404, "PERMISSION_DENIED", "Kütüphaneyi görme yetkin yok.");
  const std::optional<std::string> filter = channel_filter(f.request());
  json::Value releases = json::Value::array();
  for (json::Value& release : list_release_json(state, start.path.project_id, filter)) {
    // Drafts are dropped before `latest` and `channels` are derived from the list, so a reader
    // does not learn of a channel that has nothing but drafts.
    if (!start.access.can_publish && text_member(release, "status") == "DRAFT") continue;
    releases.push_back(std::move(release));
  }
  auto published = [](const json::Value& r) { return text_member(r, "status") == "PUBLISHED"; };
  // The pointers refer to elements of `releases`, which must not be changed until latest_json has
  // been built.
  std::vector<std::pair<std::string, const json::Value*>> latest;
  auto put = [&latest](const std::string& channel, const json::Value* release, bool replace) {
    for (auto& entry : latest) {
      if (entry.first != channel) continue;
      if (replace) entry.second = release;
      return;
    }
    latest.emplace_back(channel, release);
  };
  for (const auto& r : releases) {
    if (published(r) && find_member(r, "liveAt") && !find_member(r, "liveAt")->is_null())
      put(text_member(r, "channel"), &r, true);
  }
  // Fills the channels that got no live release above with the first published one in list order.
  // If beta lists 1.2 as published and 1.1 as live, its latest is 1.1; without a live mark it
  // would be 1.2.
  for (const auto& r : releases) {
    if (published(r)) put(text_member(r, "channel"), &r, false);
  }
  // Brings the channels into the order in which JavaScript lists an object's keys, where a name
  // like `10` comes before `beta`.
  js_key_order(latest, [](const auto& entry) { return std::string_view(entry.first); });
  json::Value latest_json = json::Value::object();
  for (const auto& [channel, release] : latest) json::append_member(latest_json, channel, *release);
  json::Value channels = json::Value::array();
  std::unordered_set<std::string> seen;
  // The first pass collects the channels of published releases, the second appends those known
  // from other releases. `seen` keeps a channel from appearing twice.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& r : releases) {
      if (pass == 0 && !published(r)) continue;
      std::string channel = text_member(r, "channel");
      if (seen.insert(channel).second) channels.push_back(std::move(channel));
    }
  }
  return json_ok(json_object({{"releases", releases},
                              {"latest", latest_json},
                              {"channels", channels},
                              {"permissions", json_object({{"publish", start.access.can_publish},
                                                           {"download", start.access.can_download}})}}));
}

Response get_latest_release(Frame& f, const AppState& state) {
  const ReadStart start = start_reading(f, state);
  // Lack of access is not an error here: the answer is the same null that a project without a
  // matching release gives.
  if (!may_read(start.access)) return json_ok(json_object({{"release", nullptr}}));
  const std::optional<std::string> filter = channel_filter(f.request());
  std::optional<json::Value> release = find_live_release_json(state, start.path.project_id, filter);
  // The newest release serves as the fallback when no live one fits the filter.
  if (!release) release = find_newest_release_json(state, start.path.project_id, filter);
  return json_ok(json_object({{"release", release ? std::move(*release) : json::Value()}}));
}

Response get_release(Frame& f, const AppState& state) {
  const ReadStart start = start_reading(f, state);
  json::Value release = load_release_json(state, start.path.project_id, start.path.release_id);
  if (text_member(release, "status") == "DRAFT" && !start.access.can_publish) throw release_not_found();
  if (!may_read(start.access)) throw release_not_found();
  return json_ok(release);
}

// The manifest changes when its launch arguments are edited, so it is revalidated on each use
// instead of being cached as immutable: a strong entity tag of the body answers 304 when it
// still matches.
Response get_release_manifest(Frame& f, const AppState& state) {
  const ReadStart start = start_reading(f, state);
  const std::optional<StoredManifest> row = find_stored_manifest(state, start.path.project_id, start.path.release_id);
  if (!row || !may_read(start.access)) throw release_not_found();
  // A draft gets the same answer as an id without a row, so a reader cannot tell that it exists.
  if (row->status == "DRAFT" && !start.access.can_publish) throw release_not_found();
  json::Value manifest;
  try {
    // Stored text that does not parse is reported as an internal error, since the request is not
    // the cause.
    manifest = parse_db_json(row->manifest.text());
  } catch (const std::exception& e) {
    throw internal_error(e);
  }
  Response response = json_ok(manifest);
  // The tag is taken from the finished body, so any change in the bytes sent changes it. The body
  // is therefore built even for a 304, which saves the transfer but not the query.
  const std::string etag = "\"" + sha256_hex(response.body) + "\"";
  // `no-cache` allows storing but demands revalidation before reuse; `private` keeps the body out
  // of shared caches, because access depends on the user.
  http::insert_header(response.headers, "cache-control", "private, no-cache");
  http::insert_header(response.headers, "etag", etag);
  if (auto asked = f.request().headers.get("if-none-match"); asked && if_none_match_hits(*asked, etag)) {
    // The 304 repeats the cache headers and the tag so that the client can refresh its stored
    // copy. The content type goes, as there is no body.
    Response unchanged = Response::empty(304);
    unchanged.headers = response.headers;
    unchanged.headers.remove("content-type");
    return unchanged;
  }
  return response;
}

Response get_release_diff(Frame& f, const AppState& state) {
  const ReadStart start = start_reading(f, state);
  if (!may_read(start.access)) throw release_not_found();
  // The publication time goes back into the next statement as ISO 8601 text, which reads back the
  // same whatever the session's DateStyle.
  const std::optional<DiffRelease> base = find_diff_release(state, start.path.project_id, start.path.release_id);
  if (!base || (base->status == "DRAFT" && !start.access.can_publish)) throw release_not_found();
  const QueryMap query = query_map(f.request());
  const std::string* against = query_value(query, "against");
  std::optional<DiffRelease> other;
  // With an explicit `against` there is no fallback to an earlier release.
  if (against && !against->empty()) {
    other = find_diff_against(state, start.path.project_id, *against);
  } else {
    // The same channel is tried first. The wider search gives the first release of a new channel
    // something to be compared with.
    other = find_diff_previous(state, DiffScope::same_channel, start.path.project_id, base->channel, base->id,
                               base->published_at);
    if (!other) {
      other = find_diff_previous(state, DiffScope::any_channel, start.path.project_id, base->channel, base->id,
                                 base->published_at);
    }
  }
  // A comparison with itself or with a draft hidden from the caller is treated as having no
  // counterpart: `against` becomes null and the files count as added.
  if (other && (other->id == base->id || (other->status == "DRAFT" && !start.access.can_publish))) {
    other.reset();
  }
  const auto next = parse_manifest_files(parse_db_json(base->manifest.text()));
  // The release asked for must have a readable file list, whereas an older one without it counts
  // as empty below.
  if (!next) throw internal_error("TypeError: next.files");
  std::optional<std::vector<ManifestFile>> previous;
  json::Value against_json;
  if (other) {
    previous = parse_manifest_files(parse_db_json(other->manifest.text()));
    // The answer still names the other release in `against`, although its files could not be read.
    if (!previous) previous.emplace();
    against_json =
        json_object({{"id", other->id},
                     {"version", other->version},
                     {"channel", other->channel},
                     {"publishedAt", other->published_at ? json::Value(*other->published_at) : json::Value()}});
  }
  json::Value answer = json_object({{"against", against_json}});
  json::Value diff = diff_manifests(previous, *next);
  // The members of the diff are placed beside `against` at the top level, after it. Their values
  // are moved out, so `diff` must not be used afterwards.
  for (auto it = diff.begin(); it != diff.end(); ++it) json::append_member(answer, it.key(), std::move(*it));
  return json_ok(answer);
}

}  // namespace kovra::release_routes

// The reading routes of releases: the list, the latest, one release, its manifest and its diff.
#include "core/body.h"
#include "core/js_order.h"
#include "core/query.h"
#include "core/response.h"
#include "core/sql.h"
#include "core/trim.h"
#include "messages/message_json.h"
#include "releases/chunk_tasks.h"
#include "releases/release_manifest.h"
#include "releases/release_routes.h"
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

ReadStart start_reading(const Frame& f, const AppState& state) {
  ReadStart start{read_release_path(f), {}};
  ensure_release_store(state);
  find_release_project(state, start.path.organization_id, start.path.project_id, start.path.user_id);
  start.access = release_access(state, start.path.project_id, start.path.user_id);
  return start;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return platform::text::hex_lower(digest, length);
}

// Whether an If-None-Match value names the entity tag (weak comparison, as for GET).
bool if_none_match_hits(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = js_trim(header.substr(0, comma));
    if (item == "*") return true;
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == etag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

Response list_releases(Frame& f, AppState& state) {
  const ReadStart start = start_reading(f, state);
  if (!may_read(start.access)) throw api_error(404, "PERMISSION_DENIED", "Kütüphaneyi görme yetkin yok.");
  const std::optional<std::string> filter = channel_filter(f.request());
  static const std::string sql = join_sql({"SELECT ", release_json_select(), R"( FROM "Release" r
      WHERE r."projectId" = $1 AND r.status <> 'ARCHIVED' AND ($2::text IS NULL OR r.channel = $2)
      ORDER BY r."publishedAt" DESC NULLS FIRST, r."createdAt" DESC)"});
  json::Value releases = json::Value::array();
  for (const auto& row : sql_all(state, sql, {start.path.project_id, filter})) {
    json::Value release = parse_db_json(row.text(0));
    if (!start.access.can_publish && text_member(release, "status") == "DRAFT") continue;
    releases.push_back(std::move(release));
  }
  auto published = [](const json::Value& r) { return text_member(r, "status") == "PUBLISHED"; };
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
  for (const auto& r : releases) {
    if (published(r)) put(text_member(r, "channel"), &r, false);
  }
  js_key_order(latest, [](const auto& entry) { return std::string_view(entry.first); });
  json::Value latest_json = json::Value::object();
  for (const auto& [channel, release] : latest) json::append_member(latest_json, channel, *release);
  json::Value channels = json::Value::array();
  std::unordered_set<std::string> seen;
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

Response get_latest_release(Frame& f, AppState& state) {
  const ReadStart start = start_reading(f, state);
  if (!may_read(start.access)) return json_ok(json_object({{"release", nullptr}}));
  const std::optional<std::string> filter = channel_filter(f.request());
  static const std::string live_sql = join_sql({"SELECT ", release_json_select(), R"( FROM "Release" r
      WHERE r."projectId" = $1 AND r.status = 'PUBLISHED' AND ($2::text IS NULL OR r.channel = $2)
        AND r."liveAt" IS NOT NULL ORDER BY r."liveAt" DESC LIMIT 1)"});
  static const std::string newest_sql = join_sql({"SELECT ", release_json_select(), R"( FROM "Release" r
      WHERE r."projectId" = $1 AND r.status = 'PUBLISHED' AND ($2::text IS NULL OR r.channel = $2)
      ORDER BY r."publishedAt" DESC LIMIT 1)"});
  auto row = sql_one(state, live_sql, {start.path.project_id, filter});
  if (!row) row = sql_one(state, newest_sql, {start.path.project_id, filter});
  return json_ok(json_object({{"release", row ? parse_db_json(row->text(0)) : json::Value()}}));
}

Response get_release(Frame& f, AppState& state) {
  const ReadStart start = start_reading(f, state);
  json::Value release = load_release_json(state, start.path.project_id, start.path.release_id);
  if (text_member(release, "status") == "DRAFT" && !start.access.can_publish) throw release_not_found();
  if (!may_read(start.access)) throw release_not_found();
  return json_ok(release);
}

// The manifest changes when its launch arguments are edited, so it is revalidated on each use
// instead of being cached as immutable: a strong entity tag of the body answers 304 when it
// still matches.
Response get_release_manifest(Frame& f, AppState& state) {
  const ReadStart start = start_reading(f, state);
  auto row = sql_one(state, R"(SELECT status, manifest::text FROM "Release" WHERE id = $1 AND "projectId" = $2)",
                     {start.path.release_id, start.path.project_id});
  if (!row || !may_read(start.access)) throw release_not_found();
  if (row->text(0) == "DRAFT" && !start.access.can_publish) throw release_not_found();
  json::Value manifest;
  try {
    manifest = parse_db_json(row->text(1));
  } catch (const std::exception& e) {
    throw internal_error(e);
  }
  Response response = json_ok(manifest);
  const std::string etag = "\"" + sha256_hex(response.body) + "\"";
  http::insert_header(response.headers, "cache-control", "private, no-cache");
  http::insert_header(response.headers, "etag", etag);
  if (auto asked = f.request().headers.get("if-none-match"); asked && if_none_match_hits(*asked, etag)) {
    Response unchanged = Response::empty(304);
    unchanged.headers = response.headers;
    unchanged.headers.remove("content-type");
    return unchanged;
  }
  return response;
}

Response get_release_diff(Frame& f, AppState& state) {
  const ReadStart start = start_reading(f, state);
  if (!may_read(start.access)) throw release_not_found();
  // The publication time goes back into the next statement as ISO 8601 text, which reads back the
  // same whatever the session's DateStyle.
  static const std::string base_sql =
      join_sql({"SELECT id, status, channel, ", iso_timestamp_sql(R"("publishedAt")"),
                R"(, manifest::text FROM "Release" WHERE id = $1 AND "projectId" = $2)"});
  auto base = sql_one(state, base_sql, {start.path.release_id, start.path.project_id});
  if (!base || (base->text(1) == "DRAFT" && !start.access.can_publish)) throw release_not_found();
  static const std::string columns =
      join_sql({"SELECT id, version, channel, status, ", iso_timestamp_sql(R"("publishedAt")"),
                R"(, manifest::text FROM "Release" )"});
  static const std::string by_id = columns + R"(WHERE id = $1 AND "projectId" = $2 AND status <> 'ARCHIVED')";
  static const std::string newest = columns + R"(WHERE "projectId" = $1 AND status = 'PUBLISHED' AND {channel}
      AND id <> $3 AND ($4::timestamp IS NULL OR "publishedAt" < $4::timestamp) ORDER BY "publishedAt" DESC LIMIT 1)";
  static const std::string same_channel = fill_sql(newest, {{"{channel}", "channel = $2"}});
  static const std::string any_channel = fill_sql(newest, {{"{channel}", "$2::text IS NOT NULL"}});
  const QueryMap query = query_map(f.request());
  const std::string* against = query_value(query, "against");
  std::optional<pg::Row> other;
  if (against && !against->empty()) {
    other = sql_one(state, by_id, {*against, start.path.project_id});
  } else {
    const pg::Params binds{start.path.project_id, base->str(2), base->str(0), base->opt(3)};
    other = sql_one(state, same_channel, binds);
    if (!other) other = sql_one(state, any_channel, binds);
  }
  if (other && (other->text(0) == base->text(0) || (other->text(3) == "DRAFT" && !start.access.can_publish))) {
    other.reset();
  }
  const auto next = parse_manifest_files(parse_db_json(base->text(4)));
  if (!next) throw internal_error("TypeError: next.files");
  std::optional<std::vector<ManifestFile>> previous;
  json::Value against_json;
  if (other) {
    previous = parse_manifest_files(parse_db_json(other->text(5)));
    if (!previous) previous.emplace();
    against_json = json_object({{"id", other->str(0)},
                                {"version", other->str(1)},
                                {"channel", other->str(2)},
                                {"publishedAt", other->is_null(4) ? json::Value() : json::Value(other->str(4))}});
  }
  json::Value answer = json_object({{"against", against_json}});
  json::Value diff = diff_manifests(previous, *next);
  for (auto it = diff.begin(); it != diff.end(); ++it) json::append_member(answer, it.key(), std::move(*it));
  return json_ok(answer);
}

}  // namespace kovra::release_routes

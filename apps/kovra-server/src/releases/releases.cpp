#include "releases/releases.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "access/perm.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/body.h"
#include "core/body_in_place.h"
#include "core/clock.h"
#include "core/header_text.h"
#include "core/ids.h"
#include "core/js.h"
#include "core/js_order.h"
#include "core/response.h"
#include "core/memory.h"
#include "core/query.h"
#include "access/route_table.h"
#include "core/trim.h"
#include "core/utf8.h"
#include "http/file_stream.h"
#include "messages/message_json.h"
#include "projects/activity.h"
#include "projects/projects.h"
#include "releases/manifest_records.h"
#include "releases/release_manifest.h"
#include "releases/release_store.h"
#include "stream/realtime.h"
#include "text/utf8.h"

namespace kovra {

namespace fs = std::filesystem;
using Request = http::Request;
using Response = http::Response;

namespace {

constexpr std::size_t MAX_NOTES = 4000;

constexpr std::size_t MAX_LAUNCH_ARGS = 500;
constexpr std::size_t MAX_POST = 4000;

// The caller and the path values of a release route.
struct ReleasePath {
  std::string user_id;
  std::string organization_id;
  std::string project_id;
  std::string release_id;  // empty on routes without {releaseId}
};

ReleasePath read_release_path(const Frame& f) {
  return {f.caller.sub, f.param("organizationId"), f.param("projectId"), f.param("releaseId")};
}

// The project and the caller's release.publish right, as the writing routes check them.
ReleaseProject require_publisher(const AppState& state, const ReleasePath& path) {
  ReleaseProject project = find_release_project(state, path.organization_id, path.project_id, path.user_id);
  require_project_permission(state, path.project_id, path.user_id, perm::RELEASE_PUBLISH);
  return project;
}

// The text of a JSON member, or empty when it is missing or not a text.
std::string text_member(const json::Value& value, std::string_view key) {
  const json::Value* member = find_member(value, key);
  return member && member->is_string() ? member->get<std::string>() : std::string();
}

std::optional<std::string> trimmed_or_null(const json::Value& text) {
  std::string trimmed(js_trim(text.get_ref<const std::string&>()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string stored_channel(std::string_view sent) { return collapse_whitespace(js_trim(sent)); }

json::Value ok_answer() { return json_object({{"ok", true}}); }

std::string lower_hex(const unsigned char* bytes, unsigned int count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (unsigned int i = 0; i < count; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// ---- publishing ---------------------------------------------------------------------------------

void notify_release_published(const AppState& state, const std::string& organization_id,
                              const std::string& project_id, const std::string& actor_id, const std::string& preview) {
  try {
    std::vector<std::string> members;
    for (const auto& row : sql_all(state, R"(SELECT "userId" FROM "OrganizationMember" WHERE "organizationId" = $1)",
                                   {organization_id})) {
      members.push_back(row.str(0));
    }
    std::vector<NewActivity> records;
    for (const auto& user_id : filter_project_members(state, project_id, organization_id, members)) {
      NewActivity a = new_activity_default();
      a.organization_id = organization_id;
      a.user_id = user_id;
      a.actor_id = actor_id;
      a.kind = "RELEASE";
      a.project_id = project_id;
      a.preview = preview;
      records.push_back(std::move(a));
    }
    create_activity(state, std::move(records));
  } catch (const std::exception&) {
    // The fan-out never fails the request.
  }
}

void post_release_to_hub(const AppState& state, const std::string& organization_id, const std::string& project_id,
                         const std::string& author_id, const std::string& release_id, const std::string& content) {
  try {
    state.db->exec(R"(INSERT INTO "ProjectPost" (id, "projectId", "authorId", content, kind, "releaseId", "createdAt", "updatedAt")
                      VALUES ($1, $2, $3, $4, 'RELEASE', $5, $6::timestamp, $6::timestamp))",
                   {random_uuid_v4(), project_id, author_id, truncate_utf16(content, MAX_POST), release_id,
                    utc_now_millis_text()});
  } catch (const std::exception&) {
    return;
  }
  emit_to_project(state, organization_id, project_id, "hub:changed",
                  json_object({{"projectId", project_id}, {"what", "posts"}}));
}

json::Value release_event(const std::string& project_id, const std::string& project_name, const json::Value& release) {
  return json_object({{"projectId", project_id}, {"projectName", project_name}, {"release", release}});
}

// Moves the channel's live mark to the release. Hand-overs of one channel are serialised by a
// transaction-scoped lock on (project, channel), so that at most one release of it ends live.
json::Value make_release_live(const AppState& state, const std::string& organization_id,
                              const std::string& project_id, const std::string& project_name,
                              const std::string& release_id, const std::string& actor_id) {
  auto row = sql_one(state, R"(SELECT channel FROM "Release" WHERE id = $1 AND "projectId" = $2)",
                     {release_id, project_id});
  if (!row) throw release_not_found();
  const std::string channel = row->str(0);
  const std::string now = utc_now_millis_text();
  sql_transaction(state, [&](pg::Transaction& tx) {
    tx.exec(R"(SELECT pg_advisory_xact_lock(hashtext('release-live'), hashtext($1 || '|' || $2)))", {project_id, channel});
    tx.exec(R"(UPDATE "Release" SET "liveAt" = NULL, "updatedAt" = $3::timestamp
               WHERE "projectId" = $1 AND channel = $2 AND "liveAt" IS NOT NULL)",
            {project_id, channel, now});
    if (tx.exec(R"(UPDATE "Release" SET "liveAt" = $2::timestamp, "updatedAt" = $2::timestamp WHERE id = $1)",
                {release_id, now})
            .affected() == 0) {
      throw type_error("release update");
    }
  });
  json::Value release = load_release_json(state, project_id, release_id);
  emit_to_project(state, organization_id, project_id, "release:live", release_event(project_id, project_name, release));
  notify_release_published(state, organization_id, project_id, actor_id,
                           project_name + " " + text_member(release, "version") + " (" +
                               text_member(release, "channel") + ") canlıya alındı");
  return release;
}

Response publish_release(Frame& f, AppState& state) {
  const ReleasePath path = read_release_path(f);
  ensure_release_store(state);
  const ReleaseProject project = require_publisher(state, path);
  std::vector<std::string> hashes;
  for (const auto& row : sql_all(state, R"(SELECT c.hash FROM "ReleaseChunkRef" c JOIN "Release" r ON r.id = c."releaseId"
                                           WHERE c."releaseId" = $1 AND r."projectId" = $2)",
                                 {path.release_id, path.project_id})) {
    hashes.push_back(row.str(0));
  }
  const std::vector<std::string> missing = missing_chunks(hashes);
  if (!missing.empty()) {
    ApiError error = api_error(409, "RELEASE_INCOMPLETE", std::to_string(missing.size()) + " parça henüz yüklenmedi.");
    error.set("missing", static_cast<std::int64_t>(missing.size()));
    throw error;
  }
  const std::string now = utc_now_millis_text();
  if (sql_exec(state, R"(UPDATE "Release" SET status = 'PUBLISHED', "publishedAt" = $3::timestamp, "updatedAt" = $3::timestamp
                         WHERE id = $1 AND "projectId" = $2 AND status = 'DRAFT')",
               {path.release_id, path.project_id, now})
          .affected() == 0) {
    throw api_error(409, "RELEASE_NOT_DRAFT", "Sürüm zaten yayınlanmış.");
  }
  sql_exec(state, R"(UPDATE "Project" SET "libraryEnabled" = true, "updatedAt" = $2::timestamp
                     WHERE id = $1 AND "libraryEnabled" = false)",
           {path.project_id, now});
  json::Value release = load_release_json(state, path.project_id, path.release_id);
  const std::string channel = text_member(release, "channel");
  const bool channel_has_live =
      sql_one(state, R"(SELECT id FROM "Release" WHERE "projectId" = $1 AND channel = $2 AND status = 'PUBLISHED'
                        AND "liveAt" IS NOT NULL LIMIT 1)",
              {path.project_id, channel})
          .has_value();
  emit_to_project(state, path.organization_id, path.project_id, "release:published",
                  release_event(path.project_id, project.name, release));
  const std::string version = text_member(release, "version");
  if (!channel_has_live) {
    release = make_release_live(state, path.organization_id, path.project_id, project.name, path.release_id, path.user_id);
  } else {
    notify_release_published(state, path.organization_id, path.project_id, path.user_id,
                             project.name + " " + version + " (" + channel + ") yayınlandı");
  }
  std::string post = "🚀 **" + text_member(release, "version") + "** · " + text_member(release, "channel") + " " +
                     (channel_has_live ? "yayınlandı" : "yayınlandı ve canlıya alındı");
  const std::string notes = text_member(release, "notes");
  if (!notes.empty()) post += "\n\n" + notes;
  post_release_to_hub(state, path.organization_id, path.project_id, path.user_id, path.release_id, post);
  return json_response(201, release);
}

Response set_release_live(Frame& f, AppState& state) {
  const ReleasePath path = read_release_path(f);
  ensure_release_store(state);
  const ReleaseProject project = require_publisher(state, path);
  auto row = sql_one(state, R"(SELECT status, "liveAt" IS NOT NULL FROM "Release" WHERE id = $1 AND "projectId" = $2)",
                     {path.release_id, path.project_id});
  if (!row) throw release_not_found();
  if (row->text(0) != "PUBLISHED") throw api_error(409, "RELEASE_NOT_PUBLISHED", "Önce sürümü yayınla.");
  if (row->boolean(1)) return json_response(201, load_release_json(state, path.project_id, path.release_id));
  json::Value release =
      make_release_live(state, path.organization_id, path.project_id, project.name, path.release_id, path.user_id);
  post_release_to_hub(state, path.organization_id, path.project_id, path.user_id, path.release_id,
                      "📡 **" + text_member(release, "version") + "** · " + text_member(release, "channel") +
                          " canlıya alındı — kurulu oyunlar bu sürüme güncelleniyor.");
  return json_response(201, release);
}

// ---- creation and the missing check ---------------------------------------------------------------

// The creation answer, written straight from the records: the release, the hashes of the chunks
// not yet stored (in the order of the chunk table) and whether a draft was resumed.
std::string creation_answer(const json::Value& release, const ManifestRecords& records,
                            const std::vector<std::uint32_t>& missing, bool resumed) {
  std::string out = "{\"release\":";
  json::write_to(out, release);
  out.reserve(out.size() + 67 * missing.size() + 32);
  out += ",\"missing\":[";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i) out += ',';
    out += '"';
    records.append_hash(out, missing[i]);
    out += '"';
  }
  out += resumed ? "],\"resumed\":true}" : "],\"resumed\":false}";
  return out;
}

std::vector<std::uint32_t> missing_places(const ManifestRecords& records) {
  return missing_chunk_places(records.chunk_count(), [&](std::size_t c) { return records.hash(c); });
}

Response create_release(Frame& f, AppState& state) {
  const ReleasePath path = read_release_path(f);
  // A manifest body can be tens of megabytes: what the request leaves free is given back to the
  // system once the handler is done with it.
  const ReturnFreedMemory give_back(f.bytes.size());
  // The file list stays in the body's text, checked but not built; the manifest's records are
  // read from there.
  std::string& text = f.bytes;
  json::ArrayInPlace files_text{"files"};
  json::Value body = parse_json_body_in_place(text, files_text);
  const json::Value* channel = find_member(body, "channel");
  const json::Value* version = find_member(body, "version");
  const json::Value* overlay = find_member(body, "overlay");
  const json::Value* executable = find_member(body, "executable");
  const json::Value* files = find_member(body, "files");
  FieldErrors errors;
  push_field_error(errors, "channel",
                   {{channel && channel->is_string() && is_valid_channel_name(channel->get_ref<const std::string&>()), {}}});
  push_field_error(errors, "version",
                   {{version && version->is_string() && is_valid_version(version->get_ref<const std::string&>()), {}}});
  push_field_error(errors, "notes", {{body_text_length_ok(body, "notes", 0, MAX_NOTES), {}}});
  push_field_error(errors, "executable", {{executable && executable->is_string(), {}}});
  push_field_error(errors, "launchArgs", {{body_text_length_ok(body, "launchArgs", 0, MAX_LAUNCH_ARGS), {}}});
  push_field_error(errors, "overlay", {{!overlay || overlay->is_null() || overlay->is_boolean(), {}}});
  push_field_error(errors, "files", {{files && files->is_array(), {}}});
  check_fields(std::move(errors));

  ensure_release_store(state);
  require_publisher(state, path);
  ManifestFilesText list;
  if (files_text.found) {
    list = {true, std::string_view(text).substr(files_text.offset, files_text.length), files_text.items};
  } else {
    // Only an array is left in the text, and "files" passed as one.
    list = {true, {}, 0};
  }
  ManifestRecords records = read_release_manifest(executable, find_member(body, "launchArgs"), list);
  // The records hold all that is needed of the list: the body's text goes now.
  list = {};
  std::string().swap(text);
  return_freed_memory_now();
  const std::string channel_text = stored_channel(channel->get_ref<const std::string&>());
  const std::string& version_text = version->get_ref<const std::string&>();

  auto existing = sql_one(state, R"(SELECT id, status, "createdById", manifest::text FROM "Release"
                                    WHERE "projectId" = $1 AND channel = $2 AND version = $3)",
                          {path.project_id, channel_text, version_text});
  if (existing) {
    const std::string id = existing->str(0);
    if (existing->text(1) == "DRAFT" && existing->text(2) == path.user_id &&
        stored_manifest_matches(existing->text(3), records)) {
      existing.reset();
      const json::Value release = load_release_json(state, path.project_id, id);
      return json_text_response(201, creation_answer(release, records, missing_places(records), true));
    }
    throw with_field(api_error(409, "RELEASE_VERSION_EXISTS",
                               channel_text + " kategorisinde " + version_text +
                                   " sürümü zaten var. Yeni bir sürüm numarası ver."),
                     "version");
  }

  const json::Value* notes = find_member(body, "notes");
  const std::optional<std::string> notes_text = notes && notes->is_string() ? trimmed_or_null(*notes) : std::nullopt;
  const bool overlay_on = !(overlay && overlay->is_boolean() && !overlay->get<bool>());
  const std::string now = utc_now_millis_text();
  const std::string id = random_uuid_v4();
  {
    // The statement's values are built in place: the stored text (as large as the body) is
    // written once and moved in, never copied.
    pg::Params row;
    row.reserve(15);
    row.emplace_back(id);
    row.emplace_back(path.project_id);
    row.emplace_back(channel_text);
    row.emplace_back(version_text);
    row.emplace_back(notes_text);
    row.emplace_back(records.executable);
    row.emplace_back(records.launch_args);
    row.emplace_back("win-x64");
    row.emplace_back(overlay_on);
    row.emplace_back(records.total_size);
    row.emplace_back(static_cast<std::int64_t>(records.file_count()));
    row.emplace_back(static_cast<std::int64_t>(records.chunk_count()));
    row.emplace_back(records.stored_text());
    row.emplace_back(path.user_id);
    row.emplace_back(now);
    sql_transaction(state, [&](pg::Transaction& tx) {
      tx.exec(R"(INSERT INTO "Release" (id, "projectId", channel, version, notes, status, executable, "launchArgs", platform,
                   overlay, "totalSize", "fileCount", "chunkCount", manifest, "createdById", "createdAt", "updatedAt")
                 VALUES ($1, $2, $3, $4, $5, 'DRAFT', $6, $7, $8, $9::boolean, $10::bigint, $11::int, $12::int, $13::jsonb,
                   $14, $15::timestamp, $15::timestamp))",
              row);
      record_release_chunks(
          tx, id, records.chunk_count(), [&](std::size_t c) { return records.hash(c); },
          [&](std::size_t a, std::size_t b) { return std::memcmp(records.chunk(a).hash, records.chunk(b).hash, 32) < 0; },
          [&](std::size_t c) { return records.chunk(c).size; }, now);
    });
  }
  return_freed_memory_now();
  const json::Value release = load_release_json(state, path.project_id, id);
  return json_text_response(201, creation_answer(release, records, missing_places(records), false));
}

Response check_missing_chunks(Frame& f, AppState& state) {
  const ReleasePath path = read_release_path(f);
  const json::Value& body = f.body;
  const json::Value* wanted = find_member(body, "hashes");
  if (wanted && !wanted->is_null() && !wanted->is_array()) throw invalid_field("hashes");
  ensure_release_store(state);
  require_publisher(state, path);
  if (!sql_one(state, R"(SELECT id FROM "Release" WHERE id = $1 AND "projectId" = $2)", {path.release_id, path.project_id})) {
    throw release_not_found();
  }
  const auto rows = sql_all(state, R"(SELECT hash FROM "ReleaseChunkRef" WHERE "releaseId" = $1 ORDER BY ctid)",
                            {path.release_id});
  std::vector<std::string> chosen;
  chosen.reserve(rows.size());
  if (wanted && wanted->is_array() && !wanted->empty()) {
    std::unordered_set<std::string_view> asked;
    for (const auto& element : *wanted) {
      if (element.is_string()) asked.insert(element.get_ref<const std::string&>());
    }
    for (const auto& row : rows) {
      if (asked.count(row.text(0))) chosen.push_back(row.str(0));
    }
  } else {
    for (const auto& row : rows) chosen.push_back(row.str(0));
  }
  json::Value missing = json::Value::array();
  for (auto& hash : missing_chunks(chosen)) missing.push_back(std::move(hash));
  return json_response(201, json_object({{"missing", missing}, {"total", static_cast<std::int64_t>(rows.size())}}));
}

// ---- reading ------------------------------------------------------------------------------------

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

bool may_read(const ReleaseAccess& access) { return access.can_publish || access.can_download; }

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
    if (published(r) && find_member(r, "liveAt") && !find_member(r, "liveAt")->is_null()) put(text_member(r, "channel"), &r, true);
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

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return lower_hex(digest, length);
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
  static const std::string columns = join_sql(
      {"SELECT id, version, channel, status, ", iso_timestamp_sql(R"("publishedAt")"), R"(, manifest::text FROM "Release" )"});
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

// ---- edit and delete ----------------------------------------------------------------------------

Response update_release(Frame& f, AppState& state) {
  const ReleasePath path = read_release_path(f);
  const json::Value& body = f.body;
  auto given = [&](std::string_view key) -> const json::Value* {
    const json::Value* v = find_member(body, key);
    return v && !v->is_null() ? v : nullptr;
  };
  const json::Value* channel = given("channel");
  const json::Value* version = given("version");
  const json::Value* notes = given("notes");
  const json::Value* launch_args = given("launchArgs");
  const json::Value* overlay = given("overlay");
  FieldErrors errors;
  push_field_error(errors, "channel",
                   {{!channel || (channel->is_string() && is_valid_channel_name(channel->get_ref<const std::string&>())), {}}});
  push_field_error(errors, "version",
                   {{!version || (version->is_string() && is_valid_version(version->get_ref<const std::string&>())), {}}});
  push_field_error(errors, "notes", {{body_text_length_ok(body, "notes", 0, MAX_NOTES), {}}});
  push_field_error(errors, "launchArgs", {{body_text_length_ok(body, "launchArgs", 0, MAX_LAUNCH_ARGS), {}}});
  push_field_error(errors, "overlay", {{!overlay || overlay->is_boolean(), {}}});
  check_fields(std::move(errors));

  ensure_release_store(state);
  require_publisher(state, path);
  auto row = sql_one(state, R"(SELECT status, channel, version FROM "Release" WHERE id = $1 AND "projectId" = $2)",
                     {path.release_id, path.project_id});
  if (!row) throw release_not_found();
  // A null key: the nullable notes and launch arguments are cleared, the others stay.
  const json::Value* sent_notes = find_member(body, "notes");
  const json::Value* sent_args = find_member(body, "launchArgs");
  const bool set_notes = sent_notes != nullptr;
  const bool set_args = sent_args != nullptr;
  const std::optional<std::string> new_notes = notes ? trimmed_or_null(*notes) : std::nullopt;
  const std::optional<std::string> new_args = launch_args ? trimmed_or_null(*launch_args) : std::nullopt;
  const std::string new_channel = channel ? stored_channel(channel->get_ref<const std::string&>()) : row->str(1);
  const std::string new_version = version ? version->get<std::string>() : row->str(2);
  const bool renamed = new_channel != row->text(1) || new_version != row->text(2);
  if (renamed) {
    if (row->text(0) != "DRAFT") {
      throw api_error(409, "RELEASE_NOT_DRAFT", "Yayınlanmış sürümün numarası ve kategorisi değiştirilemez.");
    }
    if (sql_one(state, R"(SELECT id FROM "Release" WHERE "projectId" = $1 AND channel = $2 AND version = $3)",
                {path.project_id, new_channel, new_version})) {
      throw with_field(api_error(409, "RELEASE_VERSION_EXISTS", "Bu kategoride bu sürüm numarası kullanılıyor."), "version");
    }
  }
  sql_exec(state, R"(UPDATE "Release" SET
        notes = CASE WHEN $2::boolean THEN $3 ELSE notes END,
        overlay = CASE WHEN $4::boolean THEN $5::boolean ELSE overlay END,
        "launchArgs" = CASE WHEN $6::boolean THEN $7 ELSE "launchArgs" END,
        manifest = CASE WHEN NOT $6::boolean THEN manifest
                        WHEN $7::text IS NULL THEN manifest - 'launchArgs'
                        ELSE jsonb_set(manifest, '{launchArgs}', to_jsonb($7::text)) END,
        channel = CASE WHEN $8::boolean THEN $9 ELSE channel END,
        version = CASE WHEN $8::boolean THEN $10 ELSE version END,
        "updatedAt" = $11::timestamp
      WHERE id = $1)",
           {path.release_id, set_notes, new_notes, overlay != nullptr, overlay ? overlay->get<bool>() : false, set_args,
            new_args, renamed, new_channel, new_version, utc_now_millis_text()});
  json::Value release = load_release_json(state, path.project_id, path.release_id);
  if (text_member(release, "status") == "PUBLISHED") {
    emit_to_project(state, path.organization_id, path.project_id, "release:updated",
                    json_object({{"projectId", path.project_id}, {"release", release}}));
  }
  return json_ok(release);
}

Response delete_release(Frame& f, AppState& state) {
  const ReleasePath path = read_release_path(f);
  ensure_release_store(state);
  require_publisher(state, path);
  auto row = sql_one(state, R"(SELECT channel, version, status, "liveAt" IS NOT NULL FROM "Release"
                               WHERE id = $1 AND "projectId" = $2)",
                     {path.release_id, path.project_id});
  if (!row) throw release_not_found();
  sql_exec(state, R"(DELETE FROM "Release" WHERE id = $1)", {path.release_id});
  const std::string channel = row->str(0);
  if (row->text(2) == "PUBLISHED") {
    emit_to_project(state, path.organization_id, path.project_id, "release:deleted",
                    json_object({{"projectId", path.project_id},
                                 {"releaseId", path.release_id},
                                 {"channel", channel},
                                 {"version", row->str(1)}}));
  }
  if (row->boolean(3)) {
    auto successor = sql_one(state, R"(SELECT id FROM "Release" WHERE "projectId" = $1 AND channel = $2
                                       AND status = 'PUBLISHED' ORDER BY "publishedAt" DESC LIMIT 1)",
                             {path.project_id, channel});
    if (successor) {
      if (auto project = sql_one(state, R"(SELECT name FROM "Project" WHERE id = $1)", {path.project_id})) {
        make_release_live(state, path.organization_id, path.project_id, project->str(0), successor->str(0), path.user_id);
      }
    }
  }
  delayed_store_sweep(state.db, next_sweep_generation());
  return json_ok(ok_answer());
}

// ---- installs -----------------------------------------------------------------------------------

constexpr std::size_t MAX_DEVICE_ID = 64;
constexpr std::size_t MAX_CLIENT_VERSION = 40;
constexpr double MAX_PLAY_SECONDS = 604800;

bool is_device_id(const json::Value* value) {
  if (!value || !value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.empty() || text.size() > MAX_DEVICE_ID) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
  });
}

bool is_install_status(const json::Value* value) {
  if (!value || !value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  return text == "INSTALLED" || text == "UPDATING" || text == "FAILED" || text == "REMOVED";
}

bool absent_or(const json::Value* value, bool (json::Value::*is)() const noexcept) {
  return !value || value->is_null() || (value->*is)();
}

bool is_play_seconds(const json::Value* value) {
  if (!value || value->is_null()) return true;
  if (!value->is_number()) return false;
  const double seconds = value->get<double>();
  return seconds >= 0 && seconds <= MAX_PLAY_SECONDS && std::floor(seconds) == seconds;
}

Response report_release_install(Frame& f, AppState& state) {
  const ReleasePath path = read_release_path(f);
  const json::Value& body = f.body;
  const json::Value* device = find_member(body, "deviceId");
  const json::Value* status = find_member(body, "status");
  const json::Value* pinned = find_member(body, "pinned");
  const json::Value* launched = find_member(body, "launched");
  const json::Value* seconds = find_member(body, "playSeconds");
  FieldErrors errors;
  push_field_error(errors, "deviceId", {{is_device_id(device), {}}});
  push_field_error(errors, "status", {{is_install_status(status), {}}});
  push_field_error(errors, "pinned", {{absent_or(pinned, &json::Value::is_boolean), {}}});
  push_field_error(errors, "clientVersion", {{body_text_length_ok(body, "clientVersion", 0, MAX_CLIENT_VERSION), {}}});
  push_field_error(errors, "launched", {{absent_or(launched, &json::Value::is_boolean), {}}});
  push_field_error(errors, "playSeconds", {{is_play_seconds(seconds), {}}});
  check_fields(std::move(errors));

  ensure_release_store(state);
  find_release_project(state, path.organization_id, path.project_id, path.user_id);
  if (!may_read(release_access(state, path.project_id, path.user_id))) {
    throw api_error(404, "PERMISSION_DENIED", "Sürüm indirme yetkin yok.");
  }
  auto release = sql_one(state, R"(SELECT id, channel, version FROM "Release" WHERE id = $1 AND "projectId" = $2)",
                         {path.release_id, path.project_id});
  if (!release) throw release_not_found();
  // NULL keeps the stored flag. Built as a parameter at once: GCC 12 takes the engaged flag of an
  // optional<bool> for uninitialised here.
  const pg::Param pinned_flag = pinned && pinned->is_boolean() ? pg::Param(pinned->get<bool>()) : pg::Param();
  const std::optional<std::string> client_version = body_string(body, "clientVersion");
  const bool was_launched = launched && launched->is_boolean() && launched->get<bool>();
  const std::int64_t played = seconds && seconds->is_number() ? static_cast<std::int64_t>(seconds->get<double>()) : 0;
  // Play time adds up in the statement itself, so that reports at the same time all count; the
  // sum stops at the column's largest value instead of failing the report.
  static const std::string sql = join_sql({R"(WITH x AS (
        INSERT INTO "ReleaseInstall" AS i (id, "projectId", "releaseId", "userId", "deviceId", channel, version, status,
          pinned, "clientVersion", "installedAt", "lastLaunchedAt", "updatedAt", "playSeconds")
        VALUES ($1, $2, $3, $4, $5, $6, $7, $8, COALESCE($9::boolean, false), $10, $11::timestamp,
          CASE WHEN $12::boolean THEN $11::timestamp END, $11::timestamp, $13::int)
        ON CONFLICT ("projectId", "userId", "deviceId") DO UPDATE SET
          "releaseId" = EXCLUDED."releaseId", channel = EXCLUDED.channel, version = EXCLUDED.version,
          status = EXCLUDED.status, pinned = COALESCE($9::boolean, i.pinned),
          "clientVersion" = COALESCE($10, i."clientVersion"),
          "installedAt" = CASE WHEN EXCLUDED.status = 'INSTALLED' THEN EXCLUDED."installedAt" ELSE i."installedAt" END,
          "lastLaunchedAt" = CASE WHEN $12::boolean THEN EXCLUDED."updatedAt" ELSE i."lastLaunchedAt" END,
          "playSeconds" = LEAST(i."playSeconds"::bigint + EXCLUDED."playSeconds", 2147483647)::int,
          "updatedAt" = EXCLUDED."updatedAt"
        RETURNING *)
      SELECT json_build_object('deviceId', x."deviceId", 'releaseId', x."releaseId", 'channel', x.channel,
        'version', x.version, 'status', x.status, 'pinned', x.pinned, 'installedAt', )",
                                           iso_timestamp_sql(R"(x."installedAt")"), ", 'lastLaunchedAt', ",
                                           iso_timestamp_sql(R"(x."lastLaunchedAt")"),
                                           R"(, 'playSeconds', x."playSeconds") FROM x)"});
  auto row = sql_one(state, sql,
                     {random_uuid_v4(), path.project_id, release->str(0), path.user_id,
                      device->get_ref<const std::string&>(), release->str(1), release->str(2),
                      status->get_ref<const std::string&>(), pinned_flag, client_version, utc_now_millis_text(),
                      was_launched, played});
  if (!row) throw record_missing_error("ReleaseInstall");
  json::Value install = parse_db_json(row->text(0));
  if (played > 0 || was_launched) {
    emit_to_project(state, path.organization_id, path.project_id, "hub:changed",
                    json_object({{"projectId", path.project_id}, {"what", "playtime"}}));
  }
  return json_ok(install);
}

Response list_release_installs(Frame& f, AppState& state) {
  const ReleasePath path = read_release_path(f);
  ensure_release_store(state);
  require_publisher(state, path);
  static const std::string sql = join_sql(
      {R"(SELECT json_build_object('deviceId', i."deviceId", 'releaseId', i."releaseId", 'channel', i.channel,
         'version', i.version, 'status', i.status, 'pinned', i.pinned, 'clientVersion', i."clientVersion",
         'installedAt', )",
       iso_timestamp_sql(R"(i."installedAt")"), ", 'lastLaunchedAt', ", iso_timestamp_sql(R"(i."lastLaunchedAt")"),
       R"(, 'playSeconds', i."playSeconds", 'updatedAt', )", iso_timestamp_sql(R"(i."updatedAt")"),
       ", 'user', ", message_author_json_sql(R"(i."userId")"), R"()
       FROM "ReleaseInstall" i WHERE i."projectId" = $1 AND i.status <> 'REMOVED' ORDER BY i."updatedAt" DESC)"});
  return json_ok(json_object({{"installs", parse_db_json_rows(sql_all(state, sql, {path.project_id}))}}));
}

// ---- chunk upload -------------------------------------------------------------------------------

ApiError chunk_too_large() { return api_error(413, "CHUNK_TOO_LARGE", "Parça 4 MB sınırını aşıyor."); }

void remove_quietly(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

// SHA-256 as OpenSSL's provider gives it, fetched once (the implicit fetch of EVP_sha256() would
// look it up for every chunk).
const EVP_MD* chunk_digest() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md ? md : EVP_sha256();
}

// Bytes of a chunk gathered before they are hashed and written: the frames of a body come in
// pieces of a few KiB, and one block makes one write.
constexpr std::size_t CHUNK_BLOCK = 1 << 20;

// Takes one chunk's bytes into its own temporary file while counting and hashing them, a block
// at a time; the file enters the store only complete and verified, by a rename.
class ChunkUploadSink : public http::BodySink {
 public:
  ChunkUploadSink(AppState state, std::string hash, std::string release_id, fs::path temp, int fd)
      : state_(std::move(state)), hash_(std::move(hash)), release_id_(std::move(release_id)), temp_(std::move(temp)),
        fd_(fd), sha_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(sha_, chunk_digest(), nullptr);
  }
  ~ChunkUploadSink() override {
    close_file();
    EVP_MD_CTX_free(sha_);
    if (!placed_) remove_quietly(temp_);
  }

  bool write(std::string_view bytes) override {
    received_ += bytes.size();
    if (received_ > static_cast<std::uint64_t>(RELEASE_CHUNK_SIZE)) {
      failure_ = Failure::too_large;
      return false;
    }
    if (!block_) block_.reset(new char[CHUNK_BLOCK]);  // not zero-filled: every byte is written before it is read
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), CHUNK_BLOCK - used_);
      std::memcpy(block_.get() + used_, bytes.data(), n);
      used_ += n;
      bytes.remove_prefix(n);
      if (used_ == CHUNK_BLOCK && !flush()) return false;
    }
    return true;
  }

  Response finish(http::BodyState state, const std::string&) override {
    Response answer = guarded([&] { return place(state); });
    if (!placed_) remove_quietly(temp_);  // before the refusal goes out
    return answer;
  }

 private:
  enum class Failure { none, too_large, io };

  bool close_file() {
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    if (!ok && failure_ == Failure::none) {
      failure_ = Failure::io;
      io_error_ = std::strerror(errno);
    }
    fd_ = -1;
    return ok;
  }

  // Hashes and writes the gathered block; false when the write failed.
  bool flush() {
    EVP_DigestUpdate(sha_, block_.get(), used_);
    std::string_view left(block_.get(), used_);
    used_ = 0;
    while (!left.empty()) {
      const ssize_t n = ::write(fd_, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure_ = Failure::io;
        io_error_ = std::strerror(errno);
        return false;
      }
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  Response place(http::BodyState body_state) {
    if (failure_ == Failure::none && body_state == http::BodyState::complete && used_ > 0) flush();
    block_.reset();
    close_file();
    if (failure_ == Failure::too_large || body_state == http::BodyState::too_large) throw chunk_too_large();
    if (failure_ == Failure::io) throw internal_error("chunk upload: " + io_error_);
    if (body_state != http::BodyState::complete) throw api_error(400, "CHUNK_ABORTED", "Yükleme kesildi.");
    if (received_ == 0) throw api_error(400, "CHUNK_EMPTY", "Boş parça gönderilemez.");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha_, digest, &length);
    if (lower_hex(digest, length) != hash_) {
      throw api_error(422, "CHUNK_HASH_MISMATCH", "Parça içeriği beklenen özetle uyuşmuyor.");
    }
    std::error_code ec;
    fs::rename(temp_, chunk_path(hash_), ec);
    if (ec) {
      remove_quietly(temp_);
      if (!stat_chunk(hash_)) throw internal_error("CHUNK_WRITE_FAILED");
    }
    placed_ = true;
    schedule_draft_touch(state_.db, release_id_);
    return json_ok(json_object({{"ok", true}, {"hash", hash_}, {"size", static_cast<std::int64_t>(received_)}}));
  }

  AppState state_;
  std::string hash_;
  std::string release_id_;
  fs::path temp_;
  int fd_;
  EVP_MD_CTX* sha_;
  std::unique_ptr<char[]> block_;
  std::size_t used_ = 0;  // bytes in the block
  std::uint64_t received_ = 0;
  Failure failure_ = Failure::none;
  std::string io_error_;
  bool placed_ = false;
};

http::StreamStart upload_release_chunk(Frame& f, AppState& state) {
  const ReleasePath path = read_release_path(f);
  const std::string hash = f.param("hash");
  ensure_release_store(state);
  if (!is_chunk_hash(hash)) throw api_error(400, "CHUNK_HASH", "Parça özeti geçersiz.");
  const auto type = f.request().headers.get("content-type");
  if (!type || !is_visible_ascii_or_tab(*type) || type->substr(0, 24) != "application/octet-stream") {
    throw api_error(400, "CHUNK_CONTENT_TYPE", "Parça ham ikili veri olarak gönderilmeli.");
  }
  if (const auto length = f.request().headers.get("content-length"); length && is_visible_ascii_or_tab(*length)) {
    const std::optional<double> declared = parse_js_number(*length);
    if (declared && std::isfinite(*declared) && *declared > static_cast<double>(RELEASE_CHUNK_SIZE)) {
      throw chunk_too_large();
    }
  }
  require_publisher(state, path);
  auto release = sql_one(state, R"(SELECT status FROM "Release" WHERE id = $1 AND "projectId" = $2)",
                         {path.release_id, path.project_id});
  if (!release) throw release_not_found();
  if (release->text(0) != "DRAFT") throw api_error(409, "RELEASE_NOT_DRAFT", "Yayınlanmış sürüme parça eklenemez.");
  if (!sql_one(state, R"(SELECT hash FROM "ReleaseChunkRef" WHERE "releaseId" = $1 AND hash = $2)",
               {path.release_id, hash})) {
    throw api_error(404, "CHUNK_NOT_IN_MANIFEST", "Bu parça sürümün manifestinde yok.");
  }
  http::StreamStart start;
  if (stat_chunk(hash)) {
    schedule_draft_touch(state.db, path.release_id);
    start.answer = json_ok(json_object({{"ok", true}, {"hash", hash}, {"existed", true}}));
    return start;
  }
  const fs::path final_path = chunk_path(hash);
  const fs::path temp_dir = release_dir() / "tmp";
  std::error_code ec;
  fs::create_directories(final_path.parent_path(), ec);
  if (!ec) fs::create_directories(temp_dir, ec);
  if (ec) throw internal_error("chunk upload: " + ec.message());
  const fs::path temp = temp_dir / (hash + "." + random_uuid_v4() + ".part");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw internal_error("chunk upload: " + std::string(std::strerror(errno)));
  start.sink = std::make_shared<ChunkUploadSink>(state, hash, path.release_id, temp, fd);
  return start;
}

// ---- chunk download -----------------------------------------------------------------------------

constexpr std::int64_t ACCESS_CACHE_MS = 300000;
constexpr std::size_t ACCESS_CACHE_MAX = 50000;

struct AccessCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::int64_t> expiry;
};

AccessCache& chunk_access_cache() {
  static AccessCache cache;
  return cache;
}

Response download_release_chunk(Frame& f, AppState& state) {
  const ReleasePath path = read_release_path(f);
  const std::string& project_id = path.project_id;
  const std::string hash = f.param("hash");
  ensure_release_store(state);
  if (!is_chunk_hash(hash)) return Response::empty(404);
  const std::string key = project_id + "|" + path.user_id + "|" + hash;
  AccessCache& cache = chunk_access_cache();
  bool hit = false;
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.expiry.find(key);
    hit = it != cache.expiry.end() && it->second >= now_millis();
  }
  if (!hit) {
    find_release_project(state, path.organization_id, project_id, path.user_id);
    if (!may_read(release_access(state, project_id, path.user_id))) {
      throw api_error(403, "PERMISSION_DENIED", "Sürüm indirme yetkin yok.");
    }
    if (!sql_one(state, R"(SELECT c.hash FROM "ReleaseChunkRef" c JOIN "Release" r ON r.id = c."releaseId"
                           WHERE c.hash = $1 AND r."projectId" = $2 AND (r.status = 'PUBLISHED' OR r."createdById" = $3)
                           LIMIT 1)",
                 {hash, project_id, path.user_id})) {
      return Response::empty(404);
    }
    std::lock_guard lock(cache.mutex);
    if (cache.expiry.size() > ACCESS_CACHE_MAX) cache.expiry.clear();
    cache.expiry[key] = now_millis() + ACCESS_CACHE_MS;
  }
  const fs::path file = chunk_path(hash);
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return Response::empty(404);
  Response response;
  http::insert_header(response.headers, "accept-ranges", "bytes");
  http::insert_header(response.headers, "content-type", "application/octet-stream");
  http::insert_header(response.headers, "x-content-type-options", "nosniff");
  http::insert_header(response.headers, "cache-control", "private, max-age=31536000, immutable");
  const ByteRange range = select_byte_range(f.request().headers.get("range"), size);
  if (range.kind == ByteRange::Kind::unsatisfiable) {
    response.status = 416;
    http::insert_header(response.headers, "content-range", "bytes */" + std::to_string(size));
    return response;
  }
  std::uint64_t start = 0;
  std::uint64_t length = size;
  if (range.kind == ByteRange::Kind::part) {
    response.status = 206;
    start = range.start;
    length = range.end - range.start + 1;
    http::insert_header(response.headers, "content-range",
                        "bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) + "/" +
                            std::to_string(size));
  }
  http::insert_header(response.headers, "content-length", std::to_string(length));
  try {
    response.file = http::open_file_range_stream(file.string(), start, length, 65536);
  } catch (const std::system_error& e) {
    throw internal_error(e);
  }
  return response;
}

}  // namespace

// ---- shared -------------------------------------------------------------------------------------

const std::string& release_json_select() {
  static const std::string sql = join_sql(
      {R"(json_build_object('id', r.id, 'projectId', r."projectId", 'channel', r.channel, 'version', r.version,
         'notes', r.notes, 'status', r.status, 'executable', r.executable, 'launchArgs', r."launchArgs",
         'platform', r.platform, 'overlay', r.overlay, 'fileCount', r."fileCount", 'chunkCount', r."chunkCount",
         'createdById', r."createdById", 'createdAt', )",
       iso_timestamp_sql(R"(r."createdAt")"), ", 'updatedAt', ", iso_timestamp_sql(R"(r."updatedAt")"),
       ", 'publishedAt', ", iso_timestamp_sql(R"(r."publishedAt")"), ", 'archivedAt', ",
       iso_timestamp_sql(R"(r."archivedAt")"), ", 'liveAt', ", iso_timestamp_sql(R"(r."liveAt")"),
       ", 'createdBy', ", message_author_json_sql(R"(r."createdById")"), R"(,
         'totalSize', r."totalSize",
         'installCount', (SELECT count(*) FROM "ReleaseInstall" i WHERE i."releaseId" = r.id AND i.status = 'INSTALLED')))"});
  return sql;
}

ApiError release_not_found() { return api_error(404, "RELEASE_NOT_FOUND", "Sürüm bulunamadı."); }

ReleaseProject find_release_project(const AppState& state, const std::string& organization_id,
                                    const std::string& project_id, const std::string& user_id) {
  require_project_member(state, project_id, organization_id, user_id);
  auto row = sql_one(state, R"(SELECT id, name FROM "Project" WHERE id = $1 AND "organizationId" = $2 AND "deletedAt" IS NULL)",
                     {project_id, organization_id});
  if (!row) throw api_error(404, "PROJECT_NOT_FOUND", "Proje bulunamadı.");
  return {row->str(0), row->str(1)};
}

ReleaseAccess release_access(const AppState& state, const std::string& project_id, const std::string& user_id) {
  const ProjectAccess access = load_project_access(state, project_id, user_id);
  return {access.has(perm::RELEASE_PUBLISH), access.has(perm::RELEASE_DOWNLOAD)};
}

json::Value load_release_json(const AppState& state, const std::string& project_id, const std::string& release_id) {
  static const std::string sql =
      join_sql({"SELECT ", release_json_select(), R"( FROM "Release" r WHERE r.id = $1 AND r."projectId" = $2)"});
  auto row = sql_one(state, sql, {release_id, project_id});
  if (!row) throw release_not_found();
  return parse_db_json(row->text(0));
}

ByteRange select_byte_range(std::optional<std::string_view> header, std::uint64_t size) {
  ByteRange whole;
  if (!header || header->empty()) return whole;
  if (!is_visible_ascii_or_tab(*header)) return whole;
  ByteRange refused;
  refused.kind = ByteRange::Kind::unsatisfiable;
  const auto captures = byte_range_pattern().match(js_trim(*header));
  if (!captures) return refused;
  const std::optional<double> first = capture_str(*captures, 1);
  const std::optional<double> second = capture_str(*captures, 2);
  const double s = static_cast<double>(size);
  double start = 0;
  double end = 0;
  if (!first) {
    if (!second || !std::isfinite(*second) || *second <= 0) return refused;
    start = std::max(s - *second, 0.0);
    end = s - 1;
  } else {
    start = *first;
    end = !second || !std::isfinite(*second) ? s - 1 : std::min(*second, s - 1);
    if (start < 0 || start >= s || (second && std::isfinite(*second) && start > *second)) return refused;
  }
  if (end < 0) return refused;
  ByteRange part;
  part.kind = ByteRange::Kind::part;
  part.start = static_cast<std::uint64_t>(start);
  part.end = static_cast<std::uint64_t>(end);
  return part;
}

platform::http::Router releases_router(const AppState& state) {
  const std::string base = std::string(ORG_PROJECT_PREFIX) + "/releases";
  const std::string one = base + "/{releaseId}";
  RouteTable routes(state);
  routes.get(base, "list_releases", list_releases).bearer().path();
  routes.post(base, "create_release", create_release).bearer().path().json_text();
  routes.get(base + "/latest", "get_latest_release", get_latest_release).bearer().path();
  routes.get(base + "/installs", "list_release_installs", list_release_installs).bearer().path();
  routes.get(base + "/chunks/{hash}", "download_release_chunk", download_release_chunk).bearer().path();
  routes.get(one, "get_release", get_release).bearer().path();
  routes.patch(one, "update_release", update_release).bearer().path().json_body();
  routes.del(one, "delete_release", delete_release).bearer().path();
  routes.get(one + "/manifest", "get_release_manifest", get_release_manifest).bearer().path();
  routes.get(one + "/diff", "get_release_diff", get_release_diff).bearer().path();
  routes.post(one + "/missing", "check_missing_chunks", check_missing_chunks).bearer().path().json_body();
  routes.streamed("PUT", one + "/chunks/{hash}", "upload_release_chunk", upload_release_chunk).bearer().path();
  routes.post(one + "/publish", "publish_release", publish_release).bearer().path().no_body();
  routes.post(one + "/live", "set_release_live", set_release_live).bearer().path().no_body();
  routes.post(one + "/installed", "report_release_install", report_release_install).bearer().path().json_body();
  return routes.build();
}

}  // namespace kovra

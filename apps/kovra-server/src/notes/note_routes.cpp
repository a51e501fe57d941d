// Project notes with team or private visibility, their version and their change notices.
#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/body.h"
#include "core/error.h"
#include "core/field_errors.h"
#include "core/ids.h"
#include "core/query.h"
#include "core/response.h"
#include "core/utf8.h"
#include "messages/message_json.h"
#include "notes/notes.h"
#include "stream/emit.h"

#include <cmath>

namespace kovra {

namespace {

using Response = http::Response;

constexpr std::size_t MAX_NOTE_TITLE_LENGTH = 200;
constexpr std::size_t MAX_BODY_LENGTH = 20000;
constexpr std::size_t STORED_TITLE_UNITS = 200;
constexpr std::int64_t DEFAULT_PAGE = 200;
constexpr std::int64_t MAX_PAGE = 500;

ApiError note_not_found() { return api_error(404, "NOTE_NOT_FOUND", "Not bulunamadı."); }

bool is_visibility(const json::Value& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text == "TEAM" || text == "PRIVATE";
}

// A whole number of at least 1 (2.0 included).
bool is_version_number(const json::Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 1;
  if (value.is_number_integer()) return value.get<std::int64_t>() >= 1;
  if (value.is_number_float()) {
    const double d = value.get<double>();
    return std::isfinite(d) && std::floor(d) == d && d >= 1;
  }
  return false;
}

// A number sent as "version" against the stored integer.
bool same_version(const json::Value& sent, std::int64_t stored) {
  if (sent.is_number_unsigned()) return stored >= 0 && sent.get<std::uint64_t>() == static_cast<std::uint64_t>(stored);
  if (sent.is_number_integer()) return sent.get<std::int64_t>() == stored;
  return sent.get<double>() == static_cast<double>(stored);
}

std::string text_member(const json::Value& note, const char* key) {
  const json::Value* v = find_member(note, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool is_team(const json::Value& note) { return text_member(note, "visibility") == "TEAM"; }

struct NotePath {
  std::string user_id;
  std::string organization_id;
  std::string project_id;
  std::string note_id;
};

NotePath read_path(const Frame& f) {
  return {f.caller.sub, f.param("organizationId"), f.param("projectId"), f.param("noteId")};
}

// Membership of a live project of the organization. The project row test that follows it in the
// rules is the same join, so the one statement answers both.
void require_note_project(const AppState& state, const NotePath& path) {
  require_project_member(state, path.project_id, path.organization_id, path.user_id);
}

bool holds_channel_manage(const AppState& state, const NotePath& path) {
  return load_project_access(state, path.project_id, path.user_id).has(perm::CHANNEL_MANAGE);
}

const std::string& select_note_sql() {
  static const std::string sql =
      join_sql({"SELECT ", project_note_json_sql(), R"( FROM "ProjectNote" n WHERE n.id = $1 AND n."projectId" = $2)"});
  return sql;
}

std::optional<json::Value> fetch_note(const AppState& state, const std::string& note_id,
                                      const std::string& project_id) {
  auto row = sql_one(state, select_note_sql(), {note_id, project_id});
  if (!row) return std::nullopt;
  return parse_db_json(row->text(0));
}

bool sees(const json::Value& note, const std::string& user_id) {
  return is_team(note) || text_member(note, "authorId") == user_id;
}

// The note as the caller may see it: another member's private note reads as missing.
json::Value load_note(const AppState& state, const NotePath& path) {
  std::optional<json::Value> note = fetch_note(state, path.note_id, path.project_id);
  if (!note || !sees(*note, path.user_id)) throw note_not_found();
  return std::move(*note);
}

// The author, or for a team note a holder of channel.manage.
void require_note_rights(const AppState& state, const NotePath& path, const json::Value& note,
                         std::string_view refusal) {
  if (text_member(note, "authorId") == path.user_id) return;
  if (is_team(note) && holds_channel_manage(state, path)) return;
  throw api_error(404, "PERMISSION_DENIED", refusal);
}

ApiError note_conflict(json::Value note) {
  ApiError error = api_error(409, "NOTE_CONFLICT", "Not başka bir cihazda değişti.");
  error.set("note", std::move(note));
  return error;
}

// --- handlers ----------------------------------------------------------------------------------

Response list_notes(Frame& f, AppState& state) {
  const NotePath path = read_path(f);
  const QueryMap query = query_map(f.request());
  require_note_project(state, path);

  const std::int64_t limit = read_limit(query_value(query, "limit"), DEFAULT_PAGE, MAX_PAGE);
  const std::optional<std::string> before = read_before_cursor(query_value(query, "before"));
  static const char* const visible = R"( FROM "ProjectNote" n
      WHERE n."projectId" = $1 AND (n.visibility = 'TEAM' OR n."authorId" = $2))";
  static const char* const order = R"( ORDER BY n.pinned DESC, n."updatedAt" DESC LIMIT $3::bigint)";
  static const std::string first_page = join_sql({"SELECT ", project_note_json_sql(), visible, order});
  static const std::string older =
      join_sql({"SELECT ", project_note_json_sql(), visible, R"( AND n."updatedAt" < $4::timestamp)", order});
  const auto rows = before ? sql_all(state, older, {path.project_id, path.user_id, limit, *before})
                           : sql_all(state, first_page, {path.project_id, path.user_id, limit});
  return json_ok(parse_db_json_rows(rows));
}

Response create_note(Frame& f, AppState& state) {
  const NotePath path = read_path(f);
  const json::Value& body = f.body;
  validate_note_input(body, false);
  require_note_project(state, path);

  const json::Value* pinned = find_member(body, "pinned");
  const json::Value* visibility = find_member(body, "visibility");
  const bool team = visibility && visibility->is_string() && visibility->get_ref<const std::string&>() == "TEAM";
  static const std::string sql = join_sql({R"(WITH n AS (
        INSERT INTO "ProjectNote" (id, "projectId", "authorId", title, body, visibility, pinned, version, "createdAt",
                                   "updatedAt")
        VALUES ($1, $2, $3, $4, $5, $6, $7, 1, $8::timestamp, $8::timestamp) RETURNING *)
      SELECT )",
                                           project_note_json_sql(), " FROM n"});
  auto row = sql_one(state, sql,
                     {random_uuid_v4(), path.project_id, path.user_id,
                      truncate_utf16(body_str(body, "title"), STORED_TITLE_UNITS), std::string(body_str(body, "body")),
                      team ? "TEAM" : "PRIVATE", pinned && pinned->is_boolean() && pinned->get<bool>(),
                      utc_now_millis_text()});
  if (!row) throw record_missing_error("ProjectNote");
  json::Value note = parse_db_json(row->text(0));
  emit_note_changed(state, path.organization_id, note, "created", &note, std::nullopt);
  return json_response(201, note);
}

// The new value of a text member: none when absent, the text when a string; null ends the
// request with the internal error.
std::optional<std::string> changed_text(const json::Value& body, const char* key, std::string_view null_cause) {
  const json::Value* v = find_member(body, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw internal_error(null_cause);
  return v->get<std::string>();
}

Response update_note(Frame& f, AppState& state) {
  const NotePath path = read_path(f);
  const json::Value& body = f.body;
  validate_note_input(body, true);
  require_note_project(state, path);
  const json::Value stored = load_note(state, path);
  require_note_rights(state, path, stored, "Bu notu düzenleyemezsin.");

  const std::int64_t stored_version = stored.value("version", std::int64_t{1});
  const json::Value* version = find_member(body, "version");
  const bool versioned = version && !version->is_null();
  if (versioned && !same_version(*version, stored_version)) throw note_conflict(stored);

  std::optional<std::string> title = changed_text(body, "title", "title null");
  if (title) title = truncate_utf16(*title, STORED_TITLE_UNITS);
  const std::optional<std::string> text = changed_text(body, "body", "body null");
  const std::optional<std::string> visibility = resolve_note_visibility(body, stored);
  std::optional<bool> pinned;
  if (const json::Value* p = find_member(body, "pinned")) pinned = p->is_boolean() && p->get<bool>();

  // An edit made from a version the row no longer has must not overwrite the edit that moved it
  // on: the version test is repeated in the statement, and the version written follows the row.
  static const std::string sql = join_sql({R"(WITH n AS (
        UPDATE "ProjectNote" SET title = COALESCE($2, title), body = COALESCE($3, body),
          visibility = COALESCE($4, visibility), pinned = COALESCE($5::boolean, pinned),
          version = GREATEST(version, 1) + 1, "updatedAt" = $6::timestamp
        WHERE id = $1 AND ($7::integer IS NULL OR version = $7::integer) RETURNING *)
      SELECT )",
                                           project_note_json_sql(), " FROM n"});
  auto row = sql_one(state, sql,
                     {path.note_id, title, text, visibility, pinned, utc_now_millis_text(),
                      versioned ? pg::Param(stored_version) : pg::Param()});
  if (!row) {
    std::optional<json::Value> current = versioned ? fetch_note(state, path.note_id, path.project_id) : std::nullopt;
    if (!current) throw record_missing_error("ProjectNote");
    if (!sees(*current, path.user_id)) throw note_not_found();
    throw note_conflict(std::move(*current));
  }
  json::Value note = parse_db_json(row->text(0));
  emit_note_changed(state, path.organization_id, note, "updated", &note, text_member(stored, "visibility"));
  return json_ok(note);
}

Response delete_note(Frame& f, AppState& state) {
  const NotePath path = read_path(f);
  require_note_project(state, path);
  const json::Value stored = load_note(state, path);
  require_note_rights(state, path, stored, "Bu notu silemezsin.");
  if (sql_exec(state, R"(DELETE FROM "ProjectNote" WHERE id = $1)", {path.note_id}).affected() == 0) {
    throw record_missing_error("ProjectNote");
  }
  emit_note_changed(state, path.organization_id, stored, "deleted", nullptr, std::nullopt);
  return json_ok(json_object({{"ok", true}}));
}

}  // namespace

const std::string& project_note_json_sql() {
  static const std::string sql =
      R"(json_build_object('id', n.id, 'projectId', n."projectId", 'authorId', n."authorId", 'title', n.title,
         'body', n.body, 'visibility', n.visibility, 'pinned', n.pinned, 'version', n.version,
         'createdAt', to_char(n."createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'updatedAt', to_char(n."updatedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'author', (SELECT json_build_object('id', a.id, 'username', a.username, 'displayName', a."displayName",
                                             'avatarUrl', a."avatarUrl") FROM "User" a WHERE a.id = n."authorId")))";
  return sql;
}

void validate_note_input(const json::Value& body, bool with_version) {
  if (!body_text_length_ok(body, "title", 0, MAX_NOTE_TITLE_LENGTH)) throw invalid_field("title");
  if (!body_text_length_ok(body, "body", 0, MAX_BODY_LENGTH)) throw invalid_field("body");
  const json::Value* visibility = find_member(body, "visibility");
  if (visibility && !visibility->is_null() && !is_visibility(*visibility)) throw invalid_field("visibility");
  const json::Value* pinned = find_member(body, "pinned");
  if (pinned && !pinned->is_null() && !pinned->is_boolean()) throw invalid_field("pinned");
  if (!with_version) return;
  const json::Value* version = find_member(body, "version");
  if (version && !version->is_null() && !is_version_number(*version)) throw invalid_field("version");
}

std::optional<std::string> resolve_note_visibility(const json::Value& body, const json::Value& stored) {
  const json::Value* v = find_member(body, "visibility");
  if (!v) return std::nullopt;
  if (is_visibility(*v)) return v->get<std::string>();
  return is_team(stored) ? "TEAM" : "PRIVATE";
}

void emit_note_changed(const AppState& state, const std::string& organization_id, const json::Value& note,
                       const std::string& action, const json::Value* embedded,
                       const std::optional<std::string>& earlier_visibility) {
  const std::string project_id = text_member(note, "projectId");
  const std::string note_id = text_member(note, "id");
  const std::string author_id = text_member(note, "authorId");
  const ServerEvent changed = events::note_changed(project_id, action, note_id, embedded, std::nullopt);
  if (is_team(note)) {
    emit_to_project(state, organization_id, project_id, changed);
    return;
  }
  emit_to_users(state, {author_id}, changed);
  if (earlier_visibility == "TEAM" && action != "deleted") {
    emit_to_project(state, organization_id, project_id,
                    events::note_changed(project_id, "deleted", note_id, nullptr, author_id));
  }
}

platform::http::Router notes_router(const AppState& state) {
  const std::string base = "/organizations/{organizationId}/projects/{projectId}/notes";
  RouteTable routes(state);
  routes.get(base, "list_notes", list_notes).bearer().path();
  routes.post(base, "create_note", create_note).bearer().path().json_body();
  routes.patch(base + "/{noteId}", "update_note", update_note).bearer().path().json_body();
  routes.del(base + "/{noteId}", "delete_note", delete_note).bearer().path();
  return routes.build();
}

}  // namespace kovra

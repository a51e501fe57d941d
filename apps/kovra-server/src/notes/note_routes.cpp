// Project notes with team or private visibility, their version and their change notices.
#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/body.h"
#include "core/error.h"
#include "core/field_errors.h"
#include "core/query.h"
#include "core/response.h"
#include "core/utf8.h"
#include "messages/message_json.h"
#include "notes/note_rules.h"
#include "notes/note_store.h"
#include "notes/notes.h"
#include "stream/emit.h"

namespace kovra {

namespace {

using Response = http::Response;

constexpr std::size_t STORED_TITLE_UNITS = 200;
constexpr std::int64_t DEFAULT_PAGE = 200;
constexpr std::int64_t MAX_PAGE = 500;

ApiError note_not_found() { return api_error(404, "NOTE_NOT_FOUND", "Not bulunamadı."); }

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
  require_project_member(state, ProjectId(path.project_id), OrganizationId(path.organization_id), UserId(path.user_id));
}

bool holds_channel_manage(const AppState& state, const NotePath& path) {
  return load_project_access(state, ProjectId(path.project_id), UserId(path.user_id)).has(perm::CHANNEL_MANAGE);
}

// The note as the caller may see it: another member's private note reads as missing.
json::Value load_note(const AppState& state, const NotePath& path) {
  std::optional<json::Value> note = find_note(state, path.note_id, path.project_id);
  if (!note || !note_visible_to(*note, path.user_id)) throw note_not_found();
  return std::move(*note);
}

// The author, or for a team note a holder of channel.manage.
void require_note_rights(const AppState& state, const NotePath& path, const json::Value& note,
                         std::string_view refusal) {
  if (note_text(note, "authorId") == path.user_id) return;
  if (is_team_note(note) && holds_channel_manage(state, path)) return;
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
  return json_ok(visible_notes(state, path.project_id, path.user_id, limit, before));
}

Response create_note(Frame& f, AppState& state) {
  const NotePath path = read_path(f);
  const json::Value& body = f.body;
  validate_note_input(body, false);
  require_note_project(state, path);

  const json::Value* pinned = find_member(body, "pinned");
  const json::Value* visibility = find_member(body, "visibility");
  const bool team = visibility && visibility->is_string() && visibility->get_ref<const std::string&>() == "TEAM";
  json::Value note = insert_note(state, NewNote{path.project_id, path.user_id,
                                                truncate_utf16(body_str(body, "title"), STORED_TITLE_UNITS),
                                                std::string(body_str(body, "body")), team ? "TEAM" : "PRIVATE",
                                                pinned && pinned->is_boolean() && pinned->get<bool>()});
  emit_note_changed(state, path.organization_id, note, "created", &note, std::nullopt);
  return json_response(201, note);
}

// The new value of a text member: none when absent, the text when a string; null is the field's
// 400, another value the internal error.
std::optional<std::string> changed_text(const json::Value& body, const char* key, std::string_view null_cause) {
  const json::Value* v = find_member(body, key);
  if (!v) return std::nullopt;
  if (v->is_null()) throw invalid_field(key);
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
  if (versioned && !same_note_version(*version, stored_version)) throw note_conflict(stored);

  NoteChanges changes;
  changes.title = changed_text(body, "title", "title null");
  if (changes.title) changes.title = truncate_utf16(*changes.title, STORED_TITLE_UNITS);
  changes.body = changed_text(body, "body", "body null");
  changes.visibility = resolve_note_visibility(body, stored);
  if (const json::Value* p = find_member(body, "pinned")) changes.pinned = p->is_boolean() && p->get<bool>();

  std::optional<json::Value> written =
      write_note(state, path.note_id, changes, versioned ? std::optional(stored_version) : std::nullopt);
  if (!written) {
    std::optional<json::Value> current = versioned ? find_note(state, path.note_id, path.project_id) : std::nullopt;
    if (!current) throw record_missing_error("ProjectNote");
    if (!note_visible_to(*current, path.user_id)) throw note_not_found();
    throw note_conflict(std::move(*current));
  }
  json::Value note = std::move(*written);
  emit_note_changed(state, path.organization_id, note, "updated", &note, note_text(stored, "visibility"));
  return json_ok(note);
}

Response delete_note(Frame& f, AppState& state) {
  const NotePath path = read_path(f);
  require_note_project(state, path);
  const json::Value stored = load_note(state, path);
  require_note_rights(state, path, stored, "Bu notu silemezsin.");
  remove_note(state, path.note_id);
  emit_note_changed(state, path.organization_id, stored, "deleted", nullptr, std::nullopt);
  return json_ok(json_object({{"ok", true}}));
}

}  // namespace

void emit_note_changed(const AppState& state, const std::string& organization_id, const json::Value& note,
                       const std::string& action, const json::Value* embedded,
                       const std::optional<std::string>& earlier_visibility) {
  const std::string project_id = note_text(note, "projectId");
  const std::string note_id = note_text(note, "id");
  const std::string author_id = note_text(note, "authorId");
  const ServerEvent changed = events::note_changed(project_id, action, note_id, embedded, std::nullopt);
  if (is_team_note(note)) {
    emit_to_project(state, OrganizationId(organization_id), ProjectId(project_id), changed);
    return;
  }
  emit_to_users(state, {author_id}, changed);
  if (earlier_visibility == "TEAM" && action != "deleted") {
    emit_to_project(state, OrganizationId(organization_id), ProjectId(project_id),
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

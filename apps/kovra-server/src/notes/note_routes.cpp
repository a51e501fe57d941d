// Project notes with team or private visibility, their version and their change notices.
#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/body.h"
#include "core/error.h"
#include "core/query.h"
#include "core/response.h"
#include "messages/message_json.h"
#include "notes/note_rules.h"
#include "notes/note_store.h"
#include "notes/notes.h"
#include "stream/emit.h"

namespace kovra {

namespace {

using Response = http::Response;

constexpr std::int64_t DEFAULT_PAGE = 200;
constexpr std::int64_t MAX_PAGE = 500;

ApiError note_not_found() { return api_error(404, "NOTE_NOT_FOUND", "Not bulunamadı."); }

struct NotePath {
  std::string user_id;
  std::string organization_id;
  std::string project_id;
  std::string note_id;
};

// The user id is taken from the caller of the frame and the other three from the path, so each
// later test compares the path's claims with who is really asking.
NotePath read_note_path(const Frame& f) {
  return {f.caller.sub, f.param("organizationId"), f.param("projectId"), f.param("noteId")};
}

// Membership of a live project of the organization. The project row test that follows it in the
// rules is the same join, so the one statement answers both.
void require_note_project(const AppState& state, const NotePath& path) {
  require_project_member(state, ProjectId(path.project_id), OrganizationId(path.organization_id), UserId(path.user_id));
}

// Costs a permission load, so require_note_rights calls it last, and only for a team note of
// another author.
bool holds_channel_manage(const AppState& state, const NotePath& path) {
  return load_project_access(state, ProjectId(path.project_id), UserId(path.user_id)).has(perm::CHANNEL_MANAGE);
}

// The note as the caller may see it: another member's private note reads as missing.
json::Value load_note(const AppState& state, const NotePath& path) {
  // The lookup needs both the note id and the project id to match, so a note of another project is
  // missing as well. The hidden and the missing note share one 404, which keeps a caller from
  // learning that a private note exists.
  std::optional<json::Value> note = find_note(state, path.note_id, path.project_id);
  if (!note || !note_visible_to(*note, path.user_id)) throw note_not_found();
  return std::move(*note);
}

// The author, or for a team note a holder of channel.manage.
void require_note_rights(const AppState& state, const NotePath& path, const json::Value& note,
                         std::string_view refusal) {
  // Authorship is tested first, so authors need no permission lookup. A private note of someone
  // else fails is_team_note and never reaches channel.manage.
  if (note_text(note, "authorId") == path.user_id) return;
  if (is_team_note(note) && holds_channel_manage(state, path)) return;
  throw api_error(404, "PERMISSION_DENIED", refusal);
}

// The note travels inside the 409, so the client gets the current text and version along with the
// refusal. Callers must have tested that the user may see this note.
ApiError note_conflict(json::Value note) {
  ApiError error = api_error(409, "NOTE_CONFLICT", "Not başka bir cihazda değişti.");
  error.set("note", std::move(note));
  return error;
}

// --- handlers ----------------------------------------------------------------------------------

Response list_notes(Frame& f, const AppState& state) {
  const NotePath path = read_note_path(f);
  const QueryMap query = query_map(f.request());
  require_note_project(state, path);

  const std::int64_t limit = read_limit(query_value(query, "limit"), DEFAULT_PAGE, MAX_PAGE);
  const std::optional<std::string> before = read_before_cursor(query_value(query, "before"));
  return json_ok(visible_notes(state, path.project_id, path.user_id, limit, before));
}

Response create_note(Frame& f, const AppState& state) {
  const NotePath path = read_note_path(f);
  const NoteDraft& in = f.checked<NoteDraft>();
  require_note_project(state, path);
  json::Value note = insert_note(state, NewNote{path.project_id, path.user_id, in.title, in.body,
                                                in.team ? "TEAM" : "PRIVATE", in.pinned});
  // A new note has no earlier visibility, so a private one is announced to its author alone and no
  // withdrawal goes to the project.
  emit_note_changed(state, path.organization_id, note, "created", &note, std::nullopt);
  return json_response(201, note);
}

Response update_note(Frame& f, const AppState& state) {
  const NotePath path = read_note_path(f);
  const NotePatch& in = f.checked<NotePatch>();
  require_note_project(state, path);
  // This copy from before the write serves the rights test, the version test, the visibility to
  // keep and, after the write, the earlier visibility of the event.
  const json::Value stored = load_note(state, path);
  require_note_rights(state, path, stored, "Bu notu düzenleyemezsin.");

  // A note without a version member counts as version 1.
  const std::int64_t stored_version = stored.value("version", std::int64_t{1});
  const bool versioned = in.version.has_value();
  // Tested before the null fields are refused: with version 3 sent, 4 stored and a null title, the
  // answer is 409 and not 400.
  if (versioned && !same_note_version(*in.version, stored_version)) throw note_conflict(stored);
  in.refuse_cleared();

  NoteChanges changes;
  changes.title = in.title;
  changes.body = in.body;
  changes.visibility = resolve_note_visibility(in, stored);
  changes.pinned = in.pinned;

  // The stored version is passed, not the sent one, which may be a float such as 3.0. If both were
  // 3 but another edit moves the row to 4 before this statement, no row matches and the 409 below
  // carries the note at version 4.
  std::optional<json::Value> written =
      write_note(state, path.note_id, changes, versioned ? std::optional(stored_version) : std::nullopt);
  if (!written) {
    // With no version in the statement, only a vanished row can give none, so nothing is read
    // again. With a version, the second read tells a deleted note from one that has moved on.
    std::optional<json::Value> current = versioned ? find_note(state, path.note_id, path.project_id) : std::nullopt;
    if (!current) throw record_missing_error("ProjectNote");
    // The edit that won may have made the note private, so visibility is tested again before the
    // conflict hands its content to the caller.
    if (!note_visible_to(*current, path.user_id)) throw note_not_found();
    throw note_conflict(std::move(*current));
  }
  json::Value note = std::move(*written);
  emit_note_changed(state, path.organization_id, note, "updated", &note, note_text(stored, "visibility"));
  return json_ok(note);
}

Response delete_note(Frame& f, const AppState& state) {
  const NotePath path = read_note_path(f);
  require_note_project(state, path);
  const json::Value stored = load_note(state, path);
  require_note_rights(state, path, stored, "Bu notu silemezsin.");
  // Throws when the row is already gone, so the event below is sent only by the request that
  // really deleted the note.
  remove_note(state, path.note_id);
  emit_note_changed(state, path.organization_id, stored, "deleted", nullptr, std::nullopt);
  return json_ok(json_object({{"ok", true}}));
}

}  // namespace

// The receivers follow from the visibility of `note` as it is now. For TEAM to PRIVATE the author
// gets "updated" with the note, then the project gets "deleted" without it; for PRIVATE to TEAM
// the whole project gets "updated" once.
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
  // An absent earlier visibility compares unequal to "TEAM", so creations and deletions never
  // enter here.
  if (earlier_visibility == "TEAM" && action != "deleted") {
    emit_to_project(state, OrganizationId(organization_id), ProjectId(project_id),
                    events::note_changed(project_id, "deleted", note_id, nullptr, author_id));
  }
}

platform::http::Router notes_router(const AppState& state) {
  const std::string base = "/organizations/{organizationId}/projects/{projectId}/notes";
  // The type given to json_body must be the one the handler asks for with f.checked, since that is
  // how the read body reaches it.
  RouteTable routes(state);
  routes.get(base, "list_notes", list_notes).bearer().path();
  routes.post(base, "create_note", create_note).bearer().path().json_body<NoteDraft>();
  routes.patch(base + "/{noteId}", "update_note", update_note).bearer().path().json_body<NotePatch>();
  routes.del(base + "/{noteId}", "delete_note", delete_note).bearer().path();
  return routes.build();
}

}  // namespace kovra

// Project documents: their routes, per-user sharing and the mention notices of edits.
#include "notes/document_routes.h"

#include "access/perm.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/body.h"
#include "core/error.h"
#include "core/response.h"
#include "core/trim.h"
#include "notes/document_rules.h"
#include "notes/document_store.h"
#include "notes/document_text.h"
#include "notes/documents.h"
#include "stream/emit.h"

namespace kovra {

namespace {

using Response = http::Response;

// Applies to the serialized JSON of the content, markup and keys included, and not just to its
// readable text.
constexpr std::size_t MAX_CONTENT_UNITS = 5'000'000;

ApiError empty_title() { return api_error(400, "DOCUMENT_TITLE", "Doküman adı boş bırakılamaz."); }

// The content a new page starts with: stored as JSON text, so it must remain valid JSON.
const char* const PAGE_CONTENT = R"({"version":1,"body":""})";
// The starting content of a document that is not a page: no nodes, and a viewport at the origin
// with zoom 1.
const char* const CANVAS_CONTENT = R"({"version":1,"nodes":[],"viewport":{"x":0,"y":0,"zoom":1}})";

// --- list, read, create, delete ----------------------------------------------------------------

Response list_documents(Frame& f, const AppState& state) {
  const DocumentPath path = read_document_path(f);
  require_document_project(state, path.organization_id, path.project_id, path.user_id);
  return json_ok(visible_documents(state, path.user_id, path.project_id));
}

// The checks give precise errors, but they run outside the insert, which can still find the folder
// or project gone. That case returns no document and is resolved by running the checks again.
Response create_document(Frame& f, const AppState& state) {
  const DocumentPath path = read_document_path(f);
  const DocumentDraft& in = f.checked<DocumentDraft>();
  require_document_project(state, path.organization_id, path.project_id, path.user_id);
  if (in.title.empty()) throw empty_title();
  const std::optional<std::string>& folder_id = in.folder_id;
  // A document without a folder is allowed, so the check applies only when an id was sent.
  if (folder_id) require_document_folder(state, path.project_id, *folder_id);

  std::optional<json::Value> inserted =
      insert_document(state, NewDocument{path.project_id, path.user_id, folder_id, in.title,
                                         in.page ? "PAGE" : "CANVAS", in.page ? PAGE_CONTENT : CANVAS_CONTENT});
  if (!inserted) {
    // The folder (or the project) went since the checks: the answer they give now.
    require_document_project(state, path.organization_id, path.project_id, path.user_id);
    if (folder_id) require_document_folder(state, path.project_id, *folder_id);
    // Reached only when the repeated checks pass although nothing was inserted, so no client error
    // explains the failure.
    throw internal_error("ProjectDocument");
  }
  json::Value document = std::move(*inserted);
  // Sent to the creator alone, once the insert has returned the document.
  emit_to_users(state, {path.user_id}, events::document_created(path.project_id, document));
  return json_response(201, document);
}

Response get_document(Frame& f, const AppState& state) {
  const DocumentPath path = read_document_path(f);
  // The load applies the access rules for this caller; the answer is then read separately, by the
  // loaded document's id and for the same user.
  const LoadedDocument document =
      load_document(state, path.organization_id, path.project_id, path.document_id, path.user_id);
  return json_ok(project_document_json_sql(state, document.id, path.user_id));
}

Response delete_document(Frame& f, const AppState& state) {
  const DocumentPath path = read_document_path(f);
  const LoadedDocument document =
      load_document(state, path.organization_id, path.project_id, path.document_id, path.user_id);
  // Being able to open the document is not enough: any access value other than OWNER is refused,
  // editors included.
  if (document.access != "OWNER") {
    throw api_error(403, "DOCUMENT_OWNER_ONLY", "Dokümanı yalnızca sahibi silebilir.");
  }
  // The audience is collected before the removal, since afterwards there would be no document left
  // from which to read its owner and permissions.
  const std::vector<std::string> audience = load_document_owner_and_permissions(state, document.id);
  remove_document(state, document.id);
  emit_to_users(state, audience, events::document_deleted(path.project_id, path.document_id));
  return json_ok(json_object({{"ok", true}}));
}

// --- editing -----------------------------------------------------------------------------------

// The mention notices of new content: users it names that the old content did not, and that own
// or hold the document. Read-only until create_activity writes the notices.
void notify_document_mentions(const AppState& state, const DocumentPath& path, const LoadedDocument& document,
                              const json::Value& content) {
  const std::string text = document_plain_text(content);
  const std::vector<std::string> mentioned = resolve_mentions(state, path.organization_id, path.project_id, text);
  // Nobody named now: nobody to notify, whatever the old content named.
  if (mentioned.empty()) return;
  // The old text is resolved only once the new one is known to name somebody, which spares that
  // work for edits without mentions.
  const std::vector<std::string> mentioned_before =
      resolve_mentions(state, path.organization_id, path.project_id, document_plain_text(document.content()));

  // The owner is added explicitly, so that they are covered whether or not the permissions list
  // them.
  std::vector<std::string> access_list = {document.owner_id};
  for (const auto& [user_id, access] : document.permissions) access_list.push_back(user_id);

  NewActivity notice = new_activity_default();
  notice.organization_id = path.organization_id;
  notice.actor_id = path.user_id;
  notice.kind = "MENTION";
  // The preview is cut from the start of the text: only that part is copied into each notice.
  notice.preview = std::string(activity_preview_source(text));
  notice.project_id = path.project_id;
  // For a document notice this field carries the document's title. It comes from the document
  // loaded before the edit, so a rename in the same request does not show here.
  notice.channel_name = document.title;
  notice.document_id = path.document_id;
  // The notice serves as a template: the three user lists decide who receives a copy. If the old
  // text named A and the new one names A and B, only B is new, and B is notified only when in the
  // access list.
  create_activity(state, document_mention_activities(mentioned, mentioned_before, access_list, notice));
}

// The document is loaded before anything is written and that copy is kept to the end, because the
// mention step needs the old content to tell new names from old ones. Every check comes before the
// single write; notices and events follow it.
Response update_document_handler(Frame& f, const AppState& state) {
  const DocumentPath path = read_document_path(f);
  // The body is moved out of the frame, so f.body must not be read after this line.
  const DocumentPatch in = DocumentPatch::read(std::move(f.body));
  const LoadedDocument document =
      load_document(state, path.organization_id, path.project_id, path.document_id, path.user_id);
  // Access is settled before the fields are judged, so a reader gets the 403 whatever the patch
  // contains, provided it could be read at all.
  if (document.access == "READ") {
    throw api_error(403, "DOCUMENT_READ_ONLY", "Bu doküman yalnızca okunabilir.");
  }
  in.refuse_cleared();
  // An absent title means no change and passes; only a title that was sent and is empty is
  // refused.
  if (in.title && in.title->empty()) throw empty_title();
  const std::optional<std::string>& new_title = in.title;
  const bool new_content = in.content.has_value();
  std::optional<std::string> content_text;
  if (new_content) {
    // Serialized once: the text that is measured is the same text that is handed to the write.
    content_text = json::write(*in.content);
    // Units are not bytes: "ş" takes 2 bytes in UTF-8 but 1 unit, and an emoji outside the basic
    // plane takes 4 bytes and 2 units.
    if (utf16_units_of_utf8(*content_text) > MAX_CONTENT_UNITS) {
      throw api_error(400, "DOCUMENT_TOO_LARGE", "Doküman içeriği çok büyük.");
    }
  }
  // The id alone cannot tell a folder that was not mentioned from one given without an id, which
  // is why folder_given travels with it into the changes.
  const std::optional<std::string>& folder_id = in.folder_id;
  if (folder_id) require_document_folder(state, path.project_id, *folder_id);

  // An empty patch leaves all three false. A patch with only a folder sets it even when there is
  // no folder id, because folder_given counts by itself.
  const bool writes = new_title || new_content || in.folder_given;
  std::optional<json::Value> written =
      write_document(state, path.user_id, document.id,
                     DocumentChanges{new_title, content_text, in.folder_given, folder_id, writes});
  // An edit that names no field changes no row; the answer is then read as it stands.
  json::Value answer = written ? std::move(*written) : project_document_json_sql(state, document.id, path.user_id);

  // Must use the document loaded before the write: compared with the stored new content, no
  // mention would look new.
  if (new_content) notify_document_mentions(state, path, document, *in.content);
  // The audience is the owner and the permission holders, the editing user included if among them;
  // the event names that user as its actor. It is sent even for an edit that named no field.
  emit_to_users(state, load_document_owner_and_permissions(state, document.id),
                events::document_updated(path.project_id, path.document_id, path.user_id));
  return json_ok(answer);
}

// --- sharing -----------------------------------------------------------------------------------

LoadedDocument load_owned_document(const AppState& state, const DocumentPath& path) {
  LoadedDocument document = load_document(state, path.organization_id, path.project_id, path.document_id, path.user_id);
  if (document.access != "OWNER") {
    throw api_error(403, "DOCUMENT_OWNER_ONLY", "Paylaşımı yalnızca doküman sahibi yönetebilir.");
  }
  return document;
}

// The person whose access changed gets the specific event, while the owner gets a general notice
// that the permissions changed. Call it after the write, with path.target filled from {userId}.
void emit_sharing_change(const AppState& state, const DocumentPath& path, const LoadedDocument& document,
                         const ServerEvent& event) {
  emit_to_users(state, {path.target}, event);
  emit_to_users(state, {document.owner_id}, events::document_permissions(path.project_id, path.document_id));
}

Response list_document_permissions(Frame& f, const AppState& state) {
  const DocumentPath path = read_document_path(f);
  const LoadedDocument document = load_owned_document(state, path);
  std::optional<json::Value> owner = document_user(state, document.owner_id);
  json::Value members = document_member_users(state, path.project_id, path.organization_id);
  json::Value permissions = json::Value::array();
  for (const auto& [user_id, access] : document.permissions) {
    permissions.push_back(json_object({{"userId", user_id}, {"access", access}}));
  }
  // An owner whose user record is not found is answered as null, so the member and permission
  // lists still arrive.
  return json_ok(json_object({{"owner", owner ? std::move(*owner) : json::Value(nullptr)},
                              {"permissions", std::move(permissions)},
                              {"members", std::move(members)}}));
}

Response set_document_permission(Frame& f, const AppState& state) {
  const DocumentPath path = read_document_path(f, "userId");
  const DocumentGrant& in = f.checked<DocumentGrant>();
  const LoadedDocument document = load_owned_document(state, path);
  // The owner has full access already, and a separate grant of, say, READ to the same person would
  // contradict it.
  if (path.target == document.owner_id) {
    throw api_error(400, "DOCUMENT_OWNER_ACCESS", "Doküman sahibi zaten tam yetkili.");
  }
  // Access can be granted only to someone who is a member of the project within this organization.
  // The id wrapper types keep the three strings from being passed in the wrong order.
  if (!is_project_member_in_org(state, ProjectId(path.project_id), OrganizationId(path.organization_id),
                                UserId(path.target))) {
    throw api_error(400, "MEMBER_NOT_IN_PROJECT", "Bu kişi projeyi göremiyor.");
  }
  const std::string& granted = in.access;
  // A document deleted since it was found answers as it would a moment later.
  std::optional<json::Value> written = write_document_permission(state, path.document_id, path.target, granted);
  if (!written) throw api_error(404, "DOCUMENT_NOT_FOUND", "Doküman bulunamadı.");
  json::Value permission = std::move(*written);
  emit_sharing_change(state, path, document, events::document_access(path.project_id, path.document_id, granted));
  return json_ok(permission);
}

Response revoke_document_permission(Frame& f, const AppState& state) {
  const DocumentPath path = read_document_path(f, "userId");
  const LoadedDocument document = load_owned_document(state, path);
  // Unlike granting, this does not ask whether the person is still in the project, so the access
  // of someone who has left can be withdrawn too. The result of the removal is not inspected: the
  // answer is ok and the events go out either way.
  remove_document_permission(state, path.document_id, path.target);
  emit_sharing_change(state, path, document, events::document_revoked(path.project_id, path.document_id));
  return json_ok(json_object({{"ok", true}}));
}

}  // namespace

// Collects the caller and the route parameters in one value. The target argument names the one
// extra segment a route has, "folderId" or "userId"; without it path.target stays empty, so a
// handler that uses the target must pass the name.
DocumentPath read_document_path(const Frame& f, std::string_view target) {
  DocumentPath path{f.caller.sub, f.param("organizationId"), f.param("projectId"), f.param("documentId"), {}};
  if (!target.empty()) path.target = f.param(target);
  return path;
}

// Handlers that call f.checked need their route to declare the same body type in json_body; the
// update route declares none because its handler reads the patch from f.body itself. Folder routes
// are added under the same base path, so they share its organization and project parameters.
platform::http::Router documents_router(const AppState& state) {
  const std::string base = "/organizations/{organizationId}/projects/{projectId}/documents";
  const std::string document = base + "/{documentId}";
  RouteTable routes(state);
  routes.get(base, "list_documents", list_documents).bearer().path();
  routes.post(base, "create_document", create_document).bearer().path().json_body<DocumentDraft>();
  add_document_folder_routes(routes, base);
  routes.get(document, "get_document", get_document).bearer().path();
  routes.patch(document, "update_document_handler", update_document_handler).bearer().path().json_body();
  routes.del(document, "delete_document", delete_document).bearer().path();
  routes.get(document + "/permissions", "list_document_permissions", list_document_permissions).bearer().path();
  routes.put(document + "/permissions/{userId}", "set_document_permission", set_document_permission)
      .bearer()
      .path()
      .json_body<DocumentGrant>();
  routes.del(document + "/permissions/{userId}", "revoke_document_permission", revoke_document_permission)
      .bearer()
      .path();
  return routes.build();
}

}  // namespace kovra

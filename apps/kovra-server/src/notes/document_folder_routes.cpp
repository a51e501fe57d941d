// Document folders: one flat list per project, names unique without regard to letter case.
#include "access/perm.h"
#include "core/body.h"
#include "core/error.h"
#include "core/field_errors.h"
#include "core/response.h"
#include "core/sql.h"
#include "core/trim.h"
#include "notes/document_folder_store.h"
#include "notes/document_routes.h"
#include "notes/documents.h"
#include "projects/project_rules.h"
#include "projects/project_store.h"

#include <optional>
#include <string>

namespace kovra {

namespace {

using Response = http::Response;

constexpr std::size_t MAX_NAME_LENGTH = 80;

// "name": a string of 1 to 80 characters as sent.
void check_name_field(const json::Value& body) {
  const json::Value* name = find_member(body, "name");
  const bool text = name && name->is_string();
  const std::size_t count = text ? text_length_count(name->get_ref<const std::string&>()) : 0;
  FieldErrors errors;
  push_field_error(errors, "name", {{text, {}}, {count >= 1 && count <= MAX_NAME_LENGTH, {}}});
  check_fields(std::move(errors));
}

// The trimmed name that is tested and stored.
std::string validate_folder_name(const json::Value& body) {
  check_name_field(body);
  std::string name(trim_text(find_member(body, "name")->get_ref<const std::string&>()));
  if (name.empty()) throw api_error(400, "DOCUMENT_FOLDER_NAME", "Klasör adı boş bırakılamaz.");
  return name;
}

ApiError folder_exists() { return api_error(400, "DOCUMENT_FOLDER_EXISTS", "Bu adda bir klasör zaten var."); }

Response list_document_folders(Frame& f, AppState& state) {
  const DocumentPath path = read_document_path(f);
  require_document_project(state, path.organization_id, path.project_id, path.user_id);
  return json_ok(project_document_folders(state, path.project_id));
}

// Creation and rename test the names under the project's lock, so that two requests cannot both
// find a name free and both take it.
Response create_document_folder(Frame& f, AppState& state) {
  const DocumentPath path = read_document_path(f);
  const json::Value& body = f.body;
  check_name_field(body);
  require_document_project(state, path.organization_id, path.project_id, path.user_id);
  const std::string name = validate_folder_name(body);
  json::Value folder = sql_transaction(state, [&](pg::Transaction& tx) {
    lock_project_layout(tx, path.project_id);
    if (document_folder_name_taken(tx, path.project_id, name, std::nullopt)) throw folder_exists();
    const std::int64_t position = count_document_folders(tx, path.project_id);
    return insert_document_folder(tx, path.project_id, name, position);
  });
  return json_response(201, folder);
}

Response rename_document_folder(Frame& f, AppState& state) {
  const DocumentPath path = read_document_path(f, "folderId");
  const json::Value& body = f.body;
  check_name_field(body);
  require_document_project(state, path.organization_id, path.project_id, path.user_id);
  require_document_folder(state, path.project_id, path.target);
  const std::string name = validate_folder_name(body);
  json::Value folder = sql_transaction(state, [&](pg::Transaction& tx) {
    lock_project_layout(tx, path.project_id);
    if (document_folder_name_taken(tx, path.project_id, name, path.target)) throw folder_exists();
    return write_document_folder_name(tx, path.target, name);
  });
  return json_ok(folder);
}

Response delete_document_folder(Frame& f, AppState& state) {
  const DocumentPath path = read_document_path(f, "folderId");
  require_document_project(state, path.organization_id, path.project_id, path.user_id);
  require_document_folder(state, path.project_id, path.target);
  sql_transaction(state, [&](pg::Transaction& tx) { remove_document_folder(tx, path.project_id, path.target); });
  return json_ok(json_object({{"ok", true}}));
}

}  // namespace

void add_document_folder_routes(RouteTable& routes, const std::string& base) {
  const std::string folders = base + "/folders";
  routes.get(folders, "list_document_folders", list_document_folders).bearer().path();
  routes.post(folders, "create_document_folder", create_document_folder).bearer().path().json_body();
  routes.patch(folders + "/{folderId}", "rename_document_folder", rename_document_folder).bearer().path().json_body();
  routes.del(folders + "/{folderId}", "delete_document_folder", delete_document_folder).bearer().path();
}

}  // namespace kovra

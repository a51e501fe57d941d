// Document folders: one flat list per project, names unique without regard to letter case.
#include "access/perm.h"
#include "core/body.h"
#include "core/error.h"
#include "core/response.h"
#include "core/sql.h"
#include "core/trim.h"
#include "notes/document_folder_store.h"
#include "notes/document_routes.h"
#include "notes/document_rules.h"
#include "notes/documents.h"
#include "projects/project_rules.h"
#include "projects/project_store.h"

#include <optional>
#include <string>

namespace kovra {

namespace {

using Response = http::Response;

// Raised for a name that is empty in its checked form, before a transaction is opened.
ApiError empty_folder_name() { return api_error(400, "DOCUMENT_FOLDER_NAME", "Klasör adı boş bırakılamaz."); }

ApiError folder_exists() { return api_error(400, "DOCUMENT_FOLDER_EXISTS", "Bu adda bir klasör zaten var."); }

Response list_document_folders(Frame& f, const AppState& state) {
  const DocumentPath path = read_document_path(f);
  require_document_project(state, path.organization_id, path.project_id, path.user_id);
  return json_ok(project_document_folders(state, path.project_id));
}

// Creation and rename test the names under the project's lock, so that two requests cannot both
// find a name free and both take it.
Response create_document_folder(Frame& f, const AppState& state) {
  const DocumentPath path = read_document_path(f);
  const std::string& name = f.checked<DocumentFolderName>().name;
  // The project check comes before the empty-name test, so a caller it refuses gets that refusal
  // and not a remark about the name.
  require_document_project(state, path.organization_id, path.project_id, path.user_id);
  if (name.empty()) throw empty_folder_name();
  json::Value folder = sql_transaction(state, [&](pg::Transaction& tx) {
    // Must stay the first statement of the transaction: both the name test and the count below
    // rely on no other creation in this project running between them and the insert.
    lock_project_layout(tx, path.project_id);
    if (document_folder_name_taken(tx, path.project_id, name, std::nullopt)) throw folder_exists();
    // Positions start at 0, so the count is the next one: with folders at 0, 1 and 2 the new
    // folder gets 3.
    const std::int64_t position = count_document_folders(tx, path.project_id);
    return insert_document_folder(tx, path.project_id, name, position);
  });
  return json_response(201, folder);
}

Response rename_document_folder(Frame& f, const AppState& state) {
  const DocumentPath path = read_document_path(f, "folderId");
  const std::string& name = f.checked<DocumentFolderName>().name;
  require_document_project(state, path.organization_id, path.project_id, path.user_id);
  // The later update finds the folder by id alone, so this is where a folder of another project is
  // kept out.
  require_document_folder(state, path.project_id, path.target);
  if (name.empty()) throw empty_folder_name();
  json::Value folder = sql_transaction(state, [&](pg::Transaction& tx) {
    lock_project_layout(tx, path.project_id);
    // The folder itself is left out of the test, otherwise changing only the case of its name,
    // such as "plans" to "Plans", would collide with its own row.
    if (document_folder_name_taken(tx, path.project_id, name, path.target)) throw folder_exists();
    return write_document_folder_name(tx, path.target, name);
  });
  return json_ok(folder);
}

Response delete_document_folder(Frame& f, const AppState& state) {
  const DocumentPath path = read_document_path(f, "folderId");
  require_document_project(state, path.organization_id, path.project_id, path.user_id);
  require_document_folder(state, path.project_id, path.target);
  // Detaching the documents and deleting the folder are two statements; the transaction makes them
  // take effect together or not at all.
  sql_transaction(state, [&](pg::Transaction& tx) { remove_document_folder(tx, path.project_id, path.target); });
  return json_ok(json_object({{"ok", true}}));
}

}  // namespace

// The base path must carry {organizationId} and {projectId}, and the {folderId} segment must match
// the name that the rename and delete handlers give to read_document_path. The handlers of the two
// body routes read DocumentFolderName through f.checked, so json_body must name that same type.
void add_document_folder_routes(RouteTable& routes, const std::string& base) {
  const std::string folders = base + "/folders";
  routes.get(folders, "list_document_folders", list_document_folders).bearer().path();
  routes.post(folders, "create_document_folder", create_document_folder)
      .bearer()
      .path()
      .json_body<DocumentFolderName>();
  routes.patch(folders + "/{folderId}", "rename_document_folder", rename_document_folder)
      .bearer()
      .path()
      .json_body<DocumentFolderName>();
  routes.del(folders + "/{folderId}", "delete_document_folder", delete_document_folder).bearer().path();
}

}  // namespace kovra

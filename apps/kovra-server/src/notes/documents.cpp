// What the document and folder routes share: the project test, the document the caller may open,
// the folder test, and the mention notices of an edit.
#include "notes/documents.h"

#include "access/perm.h"
#include "core/body.h"
#include "core/error.h"
#include "notes/document_folder_store.h"

#include <algorithm>

namespace kovra {

namespace {

ApiError document_not_found() { return api_error(404, "DOCUMENT_NOT_FOUND", "Doküman bulunamadı."); }

}  // namespace

void require_document_project(const AppState& state, const std::string& organization_id, const std::string& project_id,
                              const std::string& user_id) {
  // The membership join already requires the live project of that organization, so it also
  // answers the project row test.
  require_project_member(state, ProjectId(project_id), OrganizationId(organization_id), UserId(user_id));
}

LoadedDocument load_document(const AppState& state, const std::string& organization_id, const std::string& project_id,
                             const std::string& document_id, const std::string& user_id) {
  require_document_project(state, organization_id, project_id, user_id);
  std::optional<LoadedDocument> found = find_project_document(state, document_id, project_id);
  if (!found) throw document_not_found();
  LoadedDocument document = std::move(*found);
  if (document.owner_id == user_id) {
    document.access = "OWNER";
  } else {
    auto held = std::find_if(document.permissions.begin(), document.permissions.end(),
                             [&](const auto& p) { return p.first == user_id; });
    if (held == document.permissions.end()) throw document_not_found();
    document.access = held->second;
  }
  return document;
}

void require_document_folder(const AppState& state, const std::string& project_id, const std::string& folder_id) {
  if (!project_has_document_folder(state, project_id, folder_id)) {
    throw api_error(400, "DOCUMENT_FOLDER_NOT_FOUND", "Doküman klasörü bulunamadı.");
  }
}

std::vector<NewActivity> document_mention_activities(const std::vector<std::string>& mentioned,
                                                     const std::vector<std::string>& mentioned_before,
                                                     const std::vector<std::string>& access_list,
                                                     const NewActivity& notice) {
  std::vector<NewActivity> out;
  for (const auto& user_id : mentioned) {
    if (contains(mentioned_before, user_id) || !contains(access_list, user_id)) continue;
    NewActivity activity = notice;
    activity.user_id = user_id;
    out.push_back(std::move(activity));
  }
  return out;
}

}  // namespace kovra

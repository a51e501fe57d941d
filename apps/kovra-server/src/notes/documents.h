// Project documents (pages and canvases) owned by their creators, their per-user sharing and
// their folders: what their routes share (the project test, the document the caller may open, the
// folder test, the mention notices of an edit) and their router.
#pragma once

#include "core/state.h"
#include "http/router.h"
#include "json/json.h"
#include "notes/document_store.h"
#include "projects/activity.h"

#include <string>
#include <utility>
#include <vector>

namespace kovra {

namespace json = platform::json;

// 404 PROJECT_NOT_FOUND unless the caller is a member of that live project of the organization.
void require_document_project(const AppState& state, const std::string& organization_id, const std::string& project_id,
                              const std::string& user_id);

// The project test, then the document of the project that the caller owns or holds a permission
// on; anything else is 404 DOCUMENT_NOT_FOUND.
LoadedDocument load_document(const AppState& state, const std::string& organization_id, const std::string& project_id,
                             const std::string& document_id, const std::string& user_id);

// 400 DOCUMENT_FOLDER_NOT_FOUND unless the folder belongs to the project.
void require_document_folder(const AppState& state, const std::string& project_id, const std::string& folder_id);

// The notices of an edit: one copy of `notice` for each newly mentioned id (in the order of
// `mentioned`) that was not mentioned before and owns or holds the document (`access_list`).
std::vector<NewActivity> document_mention_activities(const std::vector<std::string>& mentioned,
                                                     const std::vector<std::string>& mentioned_before,
                                                     const std::vector<std::string>& access_list,
                                                     const NewActivity& notice);

// The document and document folder routes.
platform::http::Router documents_router(const AppState& state);

}  // namespace kovra

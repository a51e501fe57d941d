// Project documents (pages and canvases) owned by their creators, their per-user sharing, their
// folders, and the mention notices of document edits.
#pragma once

#include "core/state.h"
#include "http/router.h"
#include "json/json.h"
#include "projects/activity.h"

#include <string>
#include <utility>
#include <vector>

namespace kovra {

namespace json = platform::json;

// The select-list expression that builds the ProjectDocumentJson of a "ProjectDocument" row `d`
// for the viewer whose id is the statement's first parameter.
extern const char* const PROJECT_DOCUMENT_JSON_SQL;

// 404 PROJECT_NOT_FOUND unless the caller is a member of that live project of the organization.
void require_document_project(const AppState& state, const std::string& organization_id, const std::string& project_id,
                              const std::string& user_id);

// A document as the routes that name one need it.
struct LoadedDocument {
  std::string id;
  std::string owner_id;
  std::string title;
  std::string content_text;  // the stored content as the database writes it; parse on demand
  std::vector<std::pair<std::string, std::string>> permissions;  // (user id, access)
  std::string access;                                            // "OWNER", "READ" or "WRITE"

  json::Value content() const;
};

// The project test, then the document of the project that the caller owns or holds a permission
// on; anything else is 404 DOCUMENT_NOT_FOUND.
LoadedDocument load_document(const AppState& state, const std::string& organization_id, const std::string& project_id,
                             const std::string& document_id, const std::string& user_id);

// The owner first, then every permission holder; empty when the document is gone.
std::vector<std::string> load_document_owner_and_permissions(const AppState& state, const std::string& document_id);

// The document's ProjectDocumentJson for the viewer; a missing row is the internal error.
json::Value project_document_json_sql(const AppState& state, const std::string& document_id,
                                      const std::string& viewer_id);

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

// The statements of the project documents and their sharing: the caller's list, a document with
// its permissions, its JSON for a viewer, creation, update, deletion, the people of the sharing
// view and the permissions themselves.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra {

namespace json = platform::json;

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

// The document of the project with its permissions, `access` left empty; none when the project has
// no such document.
std::optional<LoadedDocument> find_project_document(const AppState& state, const std::string& document_id,
                                                    const std::string& project_id);

// The owner first, then every permission holder; empty when the document is gone.
std::vector<std::string> load_document_owner_and_permissions(const AppState& state, const std::string& document_id);

// The document's ProjectDocumentJson for the viewer; a missing row is the internal error.
json::Value project_document_json_sql(const AppState& state, const std::string& document_id,
                                      const std::string& viewer_id);

// The ProjectDocumentJson of the project's documents that the user owns or holds a permission on,
// the latest change first.
json::Value visible_documents(const AppState& state, const std::string& user_id, const std::string& project_id);

// A document to insert, its values as they are stored.
struct NewDocument {
  std::string project_id;
  std::string owner_id;
  std::optional<std::string> folder_id;
  std::string title;
  std::string kind;
  std::string content;  // JSON text
};

// Inserts the document (createdAt = updatedAt = now) and gives its ProjectDocumentJson for the
// owner. Checks nothing.
// None when the folder (or the project) it names was deleted meanwhile.
std::optional<json::Value> insert_document(const AppState& state, const NewDocument& document);

// What an edit writes: a title and a content (JSON text) when given, the folder when `folder_given`
// (none takes the document out of its folder); nothing at all unless `writes`.
struct DocumentChanges {
  std::optional<std::string> title;
  std::optional<std::string> content;
  bool folder_given = false;
  std::optional<std::string> folder_id;
  bool writes = false;
};

// Updates the document (updatedAt = now) and gives its ProjectDocumentJson for the viewer; none
// when no row was written.
std::optional<json::Value> write_document(const AppState& state, const std::string& viewer_id,
                                          const std::string& document_id, const DocumentChanges& changes);

// Deletes the document.
void remove_document(const AppState& state, const std::string& document_id);

// The {"id", "displayName", "username", "avatarUrl"} of the user; none when the row is gone.
std::optional<json::Value> document_user(const AppState& state, const std::string& user_id);
// The same of every member of the project of the organization, in the order they joined.
json::Value document_member_users(const AppState& state, const std::string& project_id,
                                  const std::string& organization_id);

// Gives the user `access` on the document (createdAt = updatedAt = now, or updatedAt = now when
// the user held one) and gives the permission's JSON; none when the document is gone meanwhile.
std::optional<json::Value> write_document_permission(const AppState& state, const std::string& document_id,
                                                     const std::string& user_id, const std::string& access);
// Takes the user's permission on the document away.
void remove_document_permission(const AppState& state, const std::string& document_id, const std::string& user_id);

}  // namespace kovra

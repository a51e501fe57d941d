// The statements of the document folders: the project's list, the folder and name tests, creation,
// renaming and deletion.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kovra {

namespace json = platform::json;

// The folders of the project, by position and then creation.
json::Value project_document_folders(const AppState& state, const std::string& project_id);

// Whether the folder belongs to the project.
bool project_has_document_folder(const AppState& state, const std::string& project_id, const std::string& folder_id);

// Whether another folder of the project than `except_id` has the name, letter case aside and every
// character standing for itself.
bool document_folder_name_taken(pg::Session& db, const std::string& project_id, const std::string& name,
                                const std::optional<std::string>& except_id);

// The number of the project's folders.
std::int64_t count_document_folders(pg::Session& db, const std::string& project_id);

// Inserts a folder (createdAt = updatedAt = now) and gives its JSON.
json::Value insert_document_folder(pg::Session& db, const std::string& project_id, const std::string& name,
                                   std::int64_t position);

// Renames the folder (updatedAt = now) and gives its JSON.
json::Value write_document_folder_name(pg::Session& db, const std::string& folder_id, const std::string& name);

// Inside a transaction: takes the project's documents out of the folder (updatedAt = now), then
// deletes it.
void remove_document_folder(pg::Session& tx, const std::string& project_id, const std::string& folder_id);

}  // namespace kovra

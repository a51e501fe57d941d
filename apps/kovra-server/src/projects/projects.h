// Projects: project creation with its default roles and channels, project update and the channel
// tree with unread counts.
//
// The functions take the state, ids and the body object, answer JSON and throw ApiError; the
// route handlers wrap them.
#pragma once

#include "access/perm.h"
#include "core/state.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

namespace json = platform::json;

// Inserts the default categories and channels of a new project on `tx` (an open transaction),
// with `created_at` ("YYYY-MM-DD HH:MM:SS.mmm") as the channels' creation time. Inserts only.
void create_default_channels(pg::Session& tx, const std::string& project_id, const std::string& created_at);

// Creates a project with its owner, the everyone and founder roles, a first invite and the
// default channels in one transaction, tells the creator with "project:created", and returns the
// new project's ProjectJson (the route answers it with 201).
json::Value create_project(const AppState& state, const std::string& organization_id, const std::string& user_id,
                           const json::Value& body);

// Applies the fields present in the body under their permissions, writes them in one statement,
// tells the project's online members with "project:updated" and returns the ProjectJson (the
// route answers it with 200).
json::Value update_project(const AppState& state, const std::string& organization_id, const std::string& project_id,
                           const std::string& user_id, const json::Value& body, PermKey base_permission);

// The live categories of the project in position order, each with the live channels the caller
// may view and their unread counts. The first listing of a project that never had a category
// creates the default set (once, also when listings race). The answer's JSON text.
std::string load_channel_tree(const AppState& state, const std::string& organization_id, const std::string& project_id,
                              const std::string& user_id);

}  // namespace kovra

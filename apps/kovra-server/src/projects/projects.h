// Projects and channels: project creation with its default roles and channels, channel lookup,
// project update and the channel tree with unread counts.
//
// The functions take the state, ids and the body object, answer JSON and throw ApiError; the
// route handlers wrap them.
#pragma once

#include "access/perm.h"
#include "core/state.h"
#include "json/json.h"
#include "projects/channel_store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

namespace json = platform::json;

// Absent, null, or exactly "", "DEV", "GAME", "MUSIC", "OTHER", "COMMUNITY" or "EDUCATION".
bool is_valid_project_category(const json::Value* value);

// Inserts the default categories and channels of a new project on `tx` (an open transaction),
// with `created_at` ("YYYY-MM-DD HH:MM:SS.mmm") as the channels' creation time. Inserts only.
void create_default_channels(pg::Session& tx, const std::string& project_id, const std::string& created_at);

// Creates a project with its owner, the everyone and founder roles, a first invite and the
// default channels in one transaction, tells the creator with "project:created", and returns the
// new project's ProjectJson (the route answers it with 201).
json::Value create_project(const AppState& state, const std::string& organization_id, const std::string& user_id,
                           const json::Value& body);

// Membership first (404 PROJECT_NOT_FOUND), then the channel (404 CHANNEL_NOT_FOUND).
ChannelRef find_channel(const AppState& state, const std::string& organization_id, const std::string& project_id,
                        const std::string& channel_id, const std::string& user_id);
// What the channel message routes check before they write, from one statement: the caller's
// organization role, the caller's access to the channel (compute_channel_access) and the lookup
// of find_channel in the path's project. Each route checks them in its own order.
struct ChannelFrame {
  std::optional<std::string> organization_role;  // none: not a member of the organization
  ChannelAccess access;
  std::optional<ChannelLookup> lookup;  // find_channel's lookup
  // organization_not_found() without a role.
  void require_organization() const;
  // find_channel's verdict: PROJECT_NOT_FOUND, CHANNEL_NOT_FOUND or the channel.
  ChannelRef channel() const;
};
ChannelFrame load_channel_frame(const AppState& state, const std::string& organization_id,
                                const std::string& project_id, const std::string& channel_id,
                                const std::string& user_id);

// find_channel for its verdict alone, after a permission check of the same user and channel that
// passed with `access`: when the access was read from `project_id` it already proves both the
// membership and the channel, so only another project (whose lookup fails) needs the query.
void confirm_channel(const AppState& state, const ChannelAccess& access, const std::string& organization_id,
                     const std::string& project_id, const std::string& channel_id, const std::string& user_id);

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

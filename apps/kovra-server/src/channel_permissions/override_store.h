// The statements of a channel's permission overrides, and the lists of roles, groups and members
// that the override view offers as targets.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace json = platform::json;

// Whether the channel is a live channel of that project and the project belongs to that
// organization.
bool is_project_channel(const AppState& state, const std::string& organization_id, const std::string& project_id,
                        const std::string& channel_id);

// One "ChannelPermission" row of a channel, its lists as stored.
struct StoredOverride {
  std::string target_type;
  std::string target_id;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};
// The channel's overrides, the least recently changed first.
std::vector<StoredOverride> list_channel_overrides(const AppState& state, const std::string& channel_id);
// The project's roles but the founder role, {"id", "handle", "name", "color", "everyone"}: everyone
// roles first, then by handle.
json::Value list_override_roles(const AppState& state, const std::string& project_id);
// The project's user groups, {"id", "handle", "name", "color", "memberCount"}, by handle.
json::Value list_override_groups(const AppState& state, const std::string& project_id);
// The project's members, {"id", "username", "displayName", "avatarUrl", "owner"}, in the order
// they joined (then by id).
json::Value list_override_members(const AppState& state, const std::string& project_id);

// Whether the role belongs to the project and may carry overrides (it is not the founder role).
bool is_overridable_role(const AppState& state, const std::string& role_id, const std::string& project_id);
// Whether the user has a member row of the project.
bool has_member_row(const AppState& state, const std::string& user_id, const std::string& project_id);

// Removes the channel's override of that target, if there is one.
void delete_override(const AppState& state, const std::string& channel_id, const std::string& target_type,
                     const std::string& target_id);
// Writes the channel's override of that target (a new one or over the old one) and returns its
// target type and id as stored; none when the statement returned no row.
std::optional<std::pair<std::string, std::string>> upsert_override(const AppState& state, const std::string& channel_id,
                                                                   const std::string& target_type,
                                                                   const std::string& target_id,
                                                                   const std::vector<std::string>& allow,
                                                                   const std::vector<std::string>& deny);

}  // namespace kovra

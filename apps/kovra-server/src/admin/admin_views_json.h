// The pieces of the administration views: the caller's permissions as JSON, the walk that gives a
// channel its viewers, the access view, the member list's assembly and the measure of the uploads
// folder.
#pragma once

#include "access/perm.h"
#include "admin/view_store.h"
#include "core/state.h"
#include "json/json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kovra {

// The text, or JSON null for none.
inline json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// {"projectId", "owner", "permissions", "roles", "allow", "deny", "channels"}: the access's own
// lists, each role as {"id", "handle", "name", "color", "everyone", "founder", "permissions"}.
json::Value build_my_permissions_json(const ProjectAccess& access, const std::string& project_id,
                                      ChannelPermissionMap channels);
// One member per channel of the map (its id) holding the channel's keys; the map's order.
json::Value build_channel_permissions_json(ChannelPermissionMap channels);

// Member id -> the set of channels he may view, each set held as one flag per channel of a list
// that all members share (a flag at the channel's position in it).
struct VisibleChannels {
  std::unordered_map<std::string, std::vector<bool>> by_member;
};
// The rows' sets, each looked up in the map once for a walk over many channels: null for a row
// whose id is not in the map.
struct VisibleRows {
  VisibleRows(const std::vector<AccessMemberRow>& rows, const VisibleChannels& visible);
  std::vector<const std::vector<bool>*> sets;
};
// From row `cursor` on, the id of the first member whose set holds the channel at position
// `channel` of the shared list, the cursor moved past him; none once the rows are exhausted (rows
// not in the map are skipped, so an empty map yields nothing).
std::optional<std::string_view> next_visible_user_id(const std::vector<AccessMemberRow>& rows, std::size_t& cursor,
                                                     const VisibleRows& visible, std::size_t channel);

struct ProjectScope;
// The AdminAccessViewJson of the scope's project (the caller needs "member.roles"), written as
// compact JSON text: the members, and every live channel with the members who may view it.
std::string build_admin_access_view(const AppState& state, ProjectScope& scope);

// Each row's user object extended with "owner", "roles", "groups" (the user's lists, [] when he
// has none), "joinedAt" and "channelMessages" (0 when he has none), in row order. The lists are
// moved out of the maps.
json::Value build_admin_member_json(std::vector<AdminMemberRow> rows,
                                    std::unordered_map<std::string, json::Value> roles_by_user,
                                    std::unordered_map<std::string, json::Value> groups_by_user,
                                    const std::unordered_map<std::string, std::int64_t>& message_counts);

// {"bytes", "files"} of the regular files directly in the uploads folder (links followed, sub-
// folders not entered); zeros when the folder cannot be listed. Blocking; never fails.
json::Value measure_upload_usage(const AppState& state);

}  // namespace kovra

// The statements of the administration views: the permission matrix, the access view, the member
// list, the overview and the channel list, and the channels of projects.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kovra {

namespace json = platform::json;

// The ids of the live channels whose category belongs to one of the projects (neither the
// category's nor the project's deletion is looked at), in the order the database gives. The
// statement runs for an empty list too.
std::vector<std::string> list_project_channel_ids(const AppState& state, const std::vector<std::string>& project_ids);

// --- permission matrix ---

// A project member as the matrix lists them: his own allow and deny lists as stored.
struct MatrixMemberRow {
  std::string user_id;
  bool owner = false;  // the 'OWNER' member role
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
};
// The project's members, in the order they joined (ties by user id).
std::vector<MatrixMemberRow> list_matrix_members(const AppState& state, const std::string& project_id);

// A role of the project as the matrix lists it.
struct MatrixRoleRow {
  std::string id;
  std::string handle;
  std::string name;
  std::optional<std::string> color;
  std::optional<std::string> description;
  bool everyone = false;
  bool founder = false;
  std::vector<std::string> permissions;        // as stored
  std::vector<std::string> direct_member_ids;  // the role's own members
  std::vector<std::string> group_member_ids;   // the members of its groups, repeats kept
  std::string groups;  // JSON text: its groups, each {"id", "handle", "name", "color", "memberCount"}
};
// The project's roles: the founder role first, then the everyone role, then by handle.
std::vector<MatrixRoleRow> list_matrix_roles(const AppState& state, const std::string& project_id);
// The project's user groups by handle, each as the JSON text {"id", "handle", "name", "color",
// "memberCount"}.
std::vector<std::string> list_matrix_groups(const AppState& state, const std::string& project_id);
// Role id -> the users who hold the role directly, in the order they were given it. The statement
// runs for an empty list too.
std::unordered_map<std::string, std::vector<std::string>> list_role_holders(const AppState& state,
                                                                            const std::vector<std::string>& role_ids);

// --- access view ---

// A member of the access view: his id and the member object as compact or database JSON text.
struct AccessMemberRow {
  std::string user_id;
  std::string member;
};
// The project's members, in the order they joined (ties by user id), each member object
// {"id", "username", "displayName", "avatarUrl", "owner"}.
std::vector<AccessMemberRow> list_access_members(const AppState& state, const std::string& project_id);

struct ProjectNameOwner {
  std::string name;
  std::string owner_id;
};
std::optional<ProjectNameOwner> find_project_name_owner(const AppState& state, const std::string& project_id);

// A live channel of a live category of the project.
struct AccessChannelRow {
  std::string id;
  std::string name;
  std::string type;
  std::string category;  // the category's name
};
// In the order of the categories, then of the channels in each.
std::vector<AccessChannelRow> list_access_channels(const AppState& state, const std::string& project_id);

// --- member list ---

// A member of the administration member list, as the members statement gives him.
struct AdminMemberRow {
  std::string user_id;
  bool owner = false;
  std::string joined_at;  // formatted
  json::Value user;       // the first thirteen keys
};
// The project's members, in the order they joined (ties by user id).
std::vector<AdminMemberRow> list_admin_members(const AppState& state, const std::string& project_id);
// Author id -> the number of his messages in the project's channels (deleted channels included).
std::unordered_map<std::string, std::int64_t> count_channel_messages_by_author(const AppState& state,
                                                                               const std::string& project_id);
// A role of the project other than the everyone role, as the member list shows it.
struct MemberListRoleRow {
  std::string id;
  std::string handle;
  std::string name;
  std::optional<std::string> color;
  bool founder = false;
  std::vector<std::string> direct_member_ids;  // the role's own members
  std::vector<std::string> group_member_ids;   // the members of its groups, repeats kept
};
// The founder role first, then by handle.
std::vector<MemberListRoleRow> list_member_list_roles(const AppState& state, const std::string& project_id);
// A user's membership of one of the project's groups.
struct MemberGroupRow {
  std::string user_id;
  json::Value group;  // {"id", "handle", "name", "color"}
};
// By the group's handle.
std::vector<MemberGroupRow> list_member_groups(const AppState& state, const std::string& project_id);

// --- overview ---

// {"id", "name", "slug", "createdAt"} of the organization.
std::optional<json::Value> find_overview_organization(const AppState& state, const std::string& organization_id);
// The ProjectJson of the project, deleted or not.
std::optional<json::Value> admin_project_json(const AppState& state, const std::string& project_id);

// The counts of the overview, of one project.
struct ProjectOverviewCounts {
  std::int64_t members = 0;
  std::int64_t owners = 0;
  std::int64_t online = 0;  // members whose status is not OFFLINE
  std::int64_t joined_since = 0;
  std::int64_t channels = 0;
  std::int64_t deleted_channels = 0;
  std::int64_t groups = 0;  // chat groups
  std::int64_t channel_messages = 0;
  std::int64_t group_messages = 0;
  std::int64_t invites = 0;  // not revoked
  std::int64_t two_factor = 0;
  std::int64_t roles = 0;     // other than the everyone role
  std::int64_t sessions = 0;  // of members, not expired at `now`
  std::int64_t banned = 0;
};
// `since` and `now` are timestamp parameters: members who joined after `since`, sessions that
// expire after `now`.
std::optional<ProjectOverviewCounts> count_project_overview(const AppState& state, const std::string& project_id,
                                                            const std::string& since, const std::string& now);

// --- channel list ---

// Every channel of the project, each {"id", "name", "topic", "type", "deletedAt", "purgeAt",
// "createdAt", "messages", "category", "project", "projectId"}: the deleted ones first, in the order
// they were deleted, then the live ones; by position within each.
json::Value list_admin_channels(const AppState& state, const std::string& project_id);

}  // namespace kovra

// The statements about the members of projects and organizations: a member's role, sessions,
// the channel access switch, a member's own permission lists and project bans.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace json = platform::json;

struct MemberRole {
  std::string role;               // 'OWNER', 'ADMIN', 'MEMBER' or 'TESTER'
  bool is_primary_owner = false;  // the project's "ownerId"
};

// The user's "ProjectMember" role in the project and whether he is its primary owner; none
// without a member row. The project's "deletedAt" is not looked at.
std::optional<MemberRole> load_member_role(const AppState& state, const std::string& project_id,
                                           const std::string& user_id);

// Whether the user has an "OrganizationMember" row in the organization.
bool admin_organization_has_member(const AppState& state, const std::string& organization_id,
                                   const std::string& user_id);

// Deletes every session of the user, on the pool or on `db`; the number deleted.
std::int64_t delete_user_sessions(const AppState& state, const std::string& user_id);
std::int64_t delete_user_sessions(pg::Session& db, const std::string& user_id);

// The project and organization of a live channel whose project is live.
struct ChannelPlace {
  std::string project_id;
  std::string organization_id;
};
std::optional<ChannelPlace> find_live_channel_place(const AppState& state, const std::string& channel_id);

// Sets the user's channel.view in his override row of the channel (created when he has none):
// allowed when `visible`, denied otherwise.
void set_channel_view_override(const AppState& state, const std::string& channel_id, const std::string& user_id,
                               bool visible);

// Replaces the member's own allow and deny lists.
void set_member_permission_lists(const AppState& state, const std::string& project_id, const std::string& user_id,
                                 const std::vector<std::string>& allow, const std::vector<std::string>& deny);

// The project's bans, newest first, each {"userId", "reason", "createdAt", "user", "bannedBy"}.
json::Value list_project_bans(const AppState& state, const std::string& project_id);
// Whether the user wrote any message in a channel of the project.
bool has_channel_messages_in_project(const AppState& state, const std::string& project_id, const std::string& user_id);
// Bans the user from the project; a ban he has already takes the new reason and banner.
void upsert_project_ban(pg::Session& tx, const std::string& project_id, const std::string& user_id,
                        const std::string& banned_by_id, const std::optional<std::string>& reason);
// Lifts the user's ban of the project (on the pool, or within `tx`); the number of bans deleted
// (0 or 1).
std::uint64_t delete_project_ban(const AppState& state, const std::string& project_id, const std::string& user_id);
std::uint64_t delete_project_ban(pg::Session& tx, const std::string& project_id, const std::string& user_id);

}  // namespace kovra

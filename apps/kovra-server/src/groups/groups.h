// Chat groups: members, messages, threads, reactions and read state.
//
// A group belongs to an organization and is a home group ("home", no project), a project group
// (a project, no channel) or the group of a channel call (project and channel). A group with
// neither the home flag nor a project is left from older data and cannot be opened. Membership is
// the existence of a "ChatGroupMember" row.
//
// This header holds the gate of the group routes and the router; the statements are in
// groups/group_store.h and groups/group_message_store.h, the pure rules in groups/group_rules.h.
#pragma once

#include "core/state.h"
#include "groups/group_rules.h"
#include "http/router.h"
#include "json/json.h"

#include <optional>
#include <string>
#include <vector>

namespace kovra {

// The gate of every route on one group: the caller's group of that organization (404
// GROUP_NOT_FOUND otherwise), its members, then for a group that is not a home group the
// caller's membership of its live project (404 PROJECT_NOT_FOUND; 404 GROUP_NOT_FOUND for a
// group without a project).
LoadedGroup load_chat_group(const AppState& state, const std::string& group_id, const std::string& organization_id,
                            const std::string& caller_id);

// 404 ORGANIZATION_NOT_FOUND unless the user is a member of the organization.
void require_group_member(const AppState& state, const std::string& organization_id, const std::string& user_id);

// The candidates the caller may put into a home group: friends and project co-members (any
// organization), not the caller, not blocked either way, each once, in candidate order.
std::vector<std::string> check_group_candidates(const AppState& state, const std::string& caller_id,
                                                const std::vector<std::string>& candidates);

// Records the MENTION activities of a new message for the members of the group it reaches.
void notify_group_mentions(const AppState& state, const std::string& organization_id, const std::string& author_id,
                           const std::string& content, const LoadedGroup& group, const std::string& message_id,
                           const std::optional<std::string>& parent_id);

// The 14 routes under /organizations/{organizationId}/groups.
platform::http::Router groups_router(const AppState& state);

}  // namespace kovra

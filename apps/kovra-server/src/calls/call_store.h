// The reads a call makes of the people and places it reaches: a callee's ring preference, the
// participants' avatars, the names a channel call's group is named after, and whether a project or
// a voice channel belongs to the call's organization with the members it could ring.
#pragma once

#include "core/state.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kovra {

// The user's "statusPreference"; none without a row (or a preference).
std::optional<std::string> read_ring_preference(const AppState& state, const std::string& user_id);
// The "avatarUrl" of each of the users that has a row, by id.
std::unordered_map<std::string, std::optional<std::string>> read_call_avatars(const AppState& state,
                                                                              const std::vector<std::string>& user_ids);
// The "displayName" of each of the users that has a row (in no defined order).
std::vector<std::string> read_call_display_names(const AppState& state, const std::vector<std::string>& user_ids);

// Whether the project is one of the organization's.
bool call_project_in_organization(const AppState& state, const std::string& project_id,
                                  const std::string& organization_id);
// Whether the channel is a live channel of a project of the organization.
bool call_channel_in_organization(const AppState& state, const std::string& channel_id,
                                  const std::string& organization_id);
// The ids of the organization's members.
std::vector<std::string> call_organization_member_ids(const AppState& state, const std::string& organization_id);

}  // namespace kovra

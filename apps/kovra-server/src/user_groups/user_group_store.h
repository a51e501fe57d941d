// The statements of user groups; the ones they share with roles (handle lookup, label update,
// removal, the member links) are in roles/role_store.h.
#pragma once

#include "core/state.h"
#include "json/json.h"
#include "roles/role_store.h"

#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace json = platform::json;

// The select-list expression that builds the UserGroupJson of a "UserGroup" row `g`.
extern const char* const USER_GROUP_JSON_SQL;

// The group when it belongs to the project.
std::optional<LoadedLabelled> find_user_group(const AppState& state, const std::string& project_id,
                                              const std::string& group_id);
// The UserGroupJson of the project's groups, by handle.
json::Value list_user_group_json(const AppState& state, const std::string& project_id);
// Whether a member of the project has `handle` as user name, in any letter case (compared as
// equal texts: "_" is a plain character).
bool is_member_username(const AppState& state, const std::string& project_id, const std::string& handle);
// False, with nothing written, when a group of the project holds the handle already.
bool insert_user_group(const AppState& state, const NewLabelled& group);
// Whether the group is linked to a role.
bool group_has_roles(const AppState& state, const std::string& group_id);
// The listed users with a member row of the project, in the database's order.
std::vector<std::string> project_members_among(const AppState& state, const std::string& project_id,
                                               const std::vector<std::string>& user_ids);
// Adds the users to the group (added now); a member already there stays as he is. False, with
// nothing written, when the group or one of the users is gone.
bool insert_group_members(const AppState& state, const std::string& group_id, const std::vector<std::string>& user_ids);

}  // namespace kovra

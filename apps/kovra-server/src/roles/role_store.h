// The statements of roles, and the ones that roles and user groups share: the handle lookup, the
// label update, the removal and the link rows (role members, role groups, group members).
#pragma once

#include "core/state.h"
#include "json/json.h"
#include "roles/role_rules.h"

#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace json = platform::json;

// The select-list expression that builds the RoleJson of a "Role" row `r`.
extern const char* const ROLE_JSON_SQL;

// A role or a user group as its routes read it.
struct LoadedLabelled {
  json::Value json;  // RoleJson or UserGroupJson
  std::string handle;
  bool everyone = false;  // the everyone role (never a user group)
  bool founder = false;   // the founder role (never a user group)
};

// The role when it belongs to the project.
std::optional<LoadedLabelled> find_role(const AppState& state, const std::string& project_id,
                                        const std::string& role_id);
// The RoleJson of the project's roles: founder roles first, then everyone roles, then by handle.
json::Value list_role_json(const AppState& state, const std::string& project_id);

// A new role or user group as its creation writes it; "createdAt" and "updatedAt" are now.
struct NewLabelled {
  std::string id;
  std::string organization_id;
  std::string project_id;
  std::string handle;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> color;
  std::string created_by;
};
// A role that is neither the everyone role nor the founder role, with no permissions; false, with
// nothing written, when a role of the project holds the handle already.
bool insert_role(const AppState& state, const NewLabelled& role);
// The role's permissions become `permissions`.
void update_role_permissions(const AppState& state, const std::string& role_id,
                             const std::vector<std::string>& permissions);

// Who holds the role now: every member for the everyone role, else its direct holders and the
// members of its linked groups (repeats kept). Empty when the role is gone or a read fails.
std::vector<std::string> read_role_holders(const AppState& state, const std::string& project_id,
                                           const std::string& role_id);

// Whether the user group belongs to the project.
bool is_project_user_group(const AppState& state, const std::string& group_id, const std::string& project_id);

// ---------------------------------------------------------------------------------------------
// Shared with user groups: the same statements on "Role" or on "UserGroup".

enum class Labelled { role, user_group };

// Whether a role (or user group) of the project has the handle.
bool is_handle_taken(const AppState& state, Labelled kind, const std::string& project_id, const std::string& handle);
// Writes the edit to the role (or user group); "updatedAt" becomes now. False, with nothing
// written, when the new handle is held by another one of the project.
bool update_labels(const AppState& state, Labelled kind, const std::string& id, const LabelEdit& edit);
// Deletes the role (or user group); false when no row was there to delete.
bool delete_labelled(const AppState& state, Labelled kind, const std::string& id);

// The link rows: a role's members ("RoleMember": role, user), a role's groups ("RoleGroup": role,
// group) and a group's members ("UserGroupMember": group, user).
enum class LinkTable { role_member, role_group, group_member };

// Links `target` to `owner` (added now); a link already there stays as it is. False, with nothing
// written, when either of them is gone.
bool insert_link(const AppState& state, LinkTable table, const std::string& owner_id, const std::string& target_id);
// Removes the link of `target` to `owner`, if there is one.
void delete_link(const AppState& state, LinkTable table, const std::string& owner_id, const std::string& target_id);

}  // namespace kovra

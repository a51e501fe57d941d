// The statements about whole organizations and projects that the administration changes: the
// organization's name, the recycle bin and purges, and handing a project to a new primary owner.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace json = platform::json;

// Renames the organization (its "updatedAt" now); its {"id", "name", "slug"}, none when there is
// no such organization.
std::optional<json::Value> rename_organization(const AppState& state, const std::string& organization_id,
                                               const std::string& name);

// The organization's deleted projects, last deleted first, each {"id", "name", "slug",
// "deletedAt", "purgeAt", "createdAt", "owner", "categories", "members"}: all of them for an
// organization owner, else those the user owns.
json::Value list_trashed_projects(const AppState& state, const std::string& organization_id, const std::string& user_id,
                                  bool organization_owner);

// A project of the organization as a purge looks at it, deleted or not.
struct PurgeTarget {
  std::string name;
  std::string slug;
  bool deleted = false;
  bool user_is_owner = false;  // the user holds the 'OWNER' member role
};
std::optional<PurgeTarget> find_purge_target(const AppState& state, const std::string& project_id,
                                             const std::string& organization_id, const std::string& user_id);

// The ids of the project's members, in the order the database gives (on the pool, or within `tx`).
std::vector<std::string> list_project_member_ids(const AppState& state, const std::string& project_id);
std::vector<std::string> list_project_member_ids(pg::Session& tx, const std::string& project_id);

// Within `tx`: locks the project row and tells whether it is in the recycle bin; none when there
// is no such project.
std::optional<bool> lock_project_in_bin(pg::Session& tx, const std::string& project_id);

// Within `tx`: deletes the project row; the schema takes everything of the project with it.
void delete_project_row(pg::Session& tx, const std::string& project_id);

// The project's founder role, if it has one.
std::optional<std::string> find_founder_role_id(const AppState& state, const std::string& project_id);

// On `tx`: locks the project row (as an update would) and gives its "ownerId"; none when there is
// no such project. Two hand-overs of one project that take it first follow each other.
std::optional<std::string> lock_project_owner_id(pg::Session& tx, const std::string& project_id);

// On `tx`: the new owner's member row gets 'OWNER' and the previous owner's 'MEMBER', the project
// names the new owner (its "updatedAt" now), and the founder role, when given, moves from the
// previous owner to the new one (a membership he already holds stays). Nothing changes for the
// previous owner when he is the new one. False, with nothing written, when the new owner has no
// member row.
bool move_project_ownership(pg::Session& tx, const std::string& project_id, const std::string& previous_owner_id,
                            const std::string& new_owner_id, const std::optional<std::string>& founder_role_id);

}  // namespace kovra

// Changes of a whole project shared by the project administration and the server administration:
// handing it to a new primary owner and purging it from the recycle bin.
#pragma once

#include "core/state.h"

#include <optional>
#include <string>

namespace kovra {

// On `tx`: the new owner's member row gets 'OWNER' and the previous owner's 'MEMBER', the project
// names the new owner (its "updatedAt" now), and the founder role, when given, moves from the
// previous owner to the new one (a membership he already holds stays). Nothing changes for the
// previous owner when he is the new one.
void move_project_ownership(pg::Session& tx, const std::string& project_id, const std::string& previous_owner_id,
                            const std::string& new_owner_id, const std::optional<std::string>& founder_role_id);

// Deletes the project row (the schema takes everything of the project with it), then tells each
// user who was a member, read just before, with "project:purged" {"projectId", "name", "slug"}.
void purge_deleted_project(const AppState& state, const std::string& project_id, const std::string& name,
                           const std::string& slug);

}  // namespace kovra

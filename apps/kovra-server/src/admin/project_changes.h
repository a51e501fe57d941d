// Purging a project from the recycle bin, shared by the project administration and the server
// administration.
#pragma once

#include "core/state.h"

#include <string>

namespace kovra {

// Deletes the project row (the schema takes everything of the project with it), then tells each
// user who was a member, read just before, with "project:purged" {"projectId", "name", "slug"}.
// The row is locked and read again first: a project restored or purged since the caller's check
// answers as it would a moment later, 409 PROJECT_NOT_DELETED or 404 PROJECT_NOT_FOUND.
void purge_deleted_project(const AppState& state, const std::string& project_id, const std::string& name,
                           const std::string& slug);

}  // namespace kovra

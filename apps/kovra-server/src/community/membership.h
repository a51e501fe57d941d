// The end of a project membership, shared by leaving, removal, the access switch and banning.
#pragma once

#include "core/state.h"

#include <functional>
#include <string>

namespace kovra {

// Deletes, in one transaction, the user's chat group, role and user group memberships of the
// project and his member row (his organization membership stays), then tells the people concerned:
// for each chat group of the project he was in (in the order first read) he is taken out of its
// running call and gets "group:left", and the remaining members get "group:updated"; then he gets
// "project:removed" and "project:permissions" (visible false), and the project's online members
// "project:member:removed", "organization:member:removed" and "project:members". A failure before
// the commit changes nothing; a failed group read after it answers the internal error with the
// user removed and the later events unsent. `first`, when given, writes more in the same
// transaction before the rows go (a ban). False, with nothing sent, when the user had no member
// row (what `first` wrote stays).
bool remove_project_member(const AppState& state, const std::string& organization_id, const std::string& project_id,
                           const std::string& user_id, bool banned,
                           const std::function<void(platform::pg::Session&)>& first = {});

}  // namespace kovra

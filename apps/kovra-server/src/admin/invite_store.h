// The statements of a project's invites as the administration panel lists, rotates and revokes
// them.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <string>

namespace kovra {

namespace json = platform::json;

// The ProjectInviteJson of the invite with that id; the internal error when there is none.
json::Value load_invite_json(const AppState& state, const std::string& invite_id);

// The project's invites as ProjectInviteJson, newest first; revoked ones only when asked for.
json::Value list_project_invites(const AppState& state, const std::string& project_id, bool include_revoked);

// On `tx`: revokes the project's open invites (no use limit, no expiry) that are not revoked yet.
void revoke_open_invites(pg::Session& tx, const std::string& project_id);

// Revokes the project's invite (an earlier revocation keeps its time); false when the project
// has no invite with that id.
bool revoke_project_invite(const AppState& state, const std::string& invite_id, const std::string& project_id);

}  // namespace kovra

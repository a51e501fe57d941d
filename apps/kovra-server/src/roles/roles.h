// Roles of a project: the change notices and the role routes.
#pragma once

#include "access/scope.h"
#include "core/state.h"
#include "http/router.h"

#include <string>
#include <vector>

namespace kovra {

class Frame;  // access/route_table.h

namespace http = platform::http;

// "roles:changed" {"organizationId", "projectId"} to the online members of the scope's project.
void emit_roles_changed(const AppState& state, const ProjectScope& scope);
// "permissions:changed" {"organizationId", "projectId", "permissions"} to each distinct user,
// with that user's effective permissions now; users who are no longer members are skipped.
// Never fails.
void emit_permissions_changed(const AppState& state, const std::string& organization_id, const std::string& project_id,
                              const std::vector<std::string>& user_ids);
// read_role_holders, then emit_permissions_changed. Never fails.
void notify_role_holders(const AppState& state, const std::string& organization_id, const std::string& project_id,
                         const std::string& role_id);

// Route handlers (registered under the three scope prefixes).
http::Response list_roles(Frame& f, AppState& state);
http::Response create_role(Frame& f, AppState& state);
http::Response update_role(Frame& f, AppState& state);
http::Response delete_role(Frame& f, AppState& state);
http::Response set_role_permissions(Frame& f, AppState& state);
http::Response add_role_member(Frame& f, AppState& state);
http::Response remove_role_member(Frame& f, AppState& state);
http::Response link_role_group(Frame& f, AppState& state);
http::Response unlink_role_group(Frame& f, AppState& state);

http::Router roles_router(const AppState& state);

}  // namespace kovra

// Handlers of the administration panel routes, registered in order by admin_router (admin.cpp).
// The views and invites live in view_routes.cpp, the member changes in member_routes.cpp.
#pragma once

#include "core/error.h"
#include "core/response.h"
#include "core/state.h"
#include "http/types.h"

namespace kovra {

// A forward declaration is enough because the handlers take Frame by reference. Code that uses its
// members needs the full definition.
class Frame;  // access/route_table.h

// view_routes.cpp
http::Response get_my_organization_permissions(Frame& f, const AppState& state);
// The state is const in this set, so a handler cannot assign to AppState members through it.
http::Response get_my_project_permissions(Frame& f, const AppState& state);
http::Response admin_get_access(Frame& f, const AppState& state);
http::Response admin_get_overview(Frame& f, const AppState& state);
http::Response admin_list_members(Frame& f, const AppState& state);
http::Response admin_get_permission_matrix(Frame& f, const AppState& state);
http::Response admin_list_invites(Frame& f, const AppState& state);
// admin_router registers this with NewProjectInvite as the body type, so the limits on uses and
// days are those of its reader.
http::Response admin_create_invite(Frame& f, const AppState& state);
http::Response admin_rotate_invite(Frame& f, const AppState& state);
http::Response admin_revoke_invite(Frame& f, const AppState& state);
http::Response admin_list_channels(Frame& f, const AppState& state);

// member_routes.cpp
http::Response admin_update_organization(Frame& f, const AppState& state);
http::Response admin_revoke_member_sessions(Frame& f, const AppState& state);
http::Response admin_list_trashed_projects(Frame& f, const AppState& state);
http::Response admin_purge_project(Frame& f, const AppState& state);
// Serves an organization path and a project path. Only projectId and userId occur in both, so
// organizationId may be missing.
http::Response admin_set_project_access(Frame& f, const AppState& state);
// Also serves two paths: one carries organizationId, the other projectId, and both have channelId
// and userId.
http::Response admin_set_channel_access(Frame& f, const AppState& state);
http::Response admin_update_project(Frame& f, const AppState& state);
http::Response admin_remove_member(Frame& f, const AppState& state);
// Registered with no_body(), so the new owner comes from the userId in the path.
http::Response admin_transfer_ownership(Frame& f, const AppState& state);
http::Response admin_set_member_permissions(Frame& f, const AppState& state);
http::Response admin_list_bans(Frame& f, const AppState& state);
http::Response admin_ban_member(Frame& f, const AppState& state);
http::Response admin_unban_member(Frame& f, const AppState& state);

}  // namespace kovra

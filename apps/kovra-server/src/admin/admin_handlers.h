// Handlers of the administration panel routes, registered in order by admin_router (admin.cpp).
// The views and invites live in admin_views.cpp, the member changes in admin_members.cpp.
#pragma once

#include "core/state.h"
#include "core/error.h"
#include "http/types.h"

namespace kovra {

// admin_views.cpp
http::Response get_my_organization_permissions(http::Request& request, AppState& state);
// These functions take the plain request. admin_routes.h declares the same names with a Frame&,
// and those are separate overloads, so an edit to one set leaves the other unchanged.
http::Response get_my_project_permissions(http::Request& request, AppState& state);
// The state is not const, so a caller that holds only a const AppState&, as admin_router does,
// cannot pass it here.
http::Response admin_get_access(http::Request& request, AppState& state);
http::Response admin_get_overview(http::Request& request, AppState& state);
http::Response admin_list_members(http::Request& request, AppState& state);
http::Response admin_get_permission_matrix(http::Request& request, AppState& state);
http::Response admin_list_invites(http::Request& request, AppState& state);
// The signature carries no parsed body: a NewProjectInvite would have to be read from the request
// inside the handler.
http::Response admin_create_invite(http::Request& request, AppState& state);
http::Response admin_rotate_invite(http::Request& request, AppState& state);
http::Response admin_revoke_invite(http::Request& request, AppState& state);
http::Response admin_list_channels(http::Request& request, AppState& state);

// admin_members.cpp
http::Response admin_update_organization(http::Request& request, AppState& state);
// The definition must repeat these parameter types exactly. A different list would define another
// overload and leave this one unresolved at link time.
http::Response admin_revoke_member_sessions(http::Request& request, AppState& state);
http::Response admin_list_trashed_projects(http::Request& request, AppState& state);
http::Response admin_purge_project(http::Request& request, AppState& state);
http::Response admin_set_project_access(http::Request& request, AppState& state);
// Where both handler headers are included, the bare name denotes two functions, and the expected
// function type has to pick one.
http::Response admin_set_channel_access(http::Request& request, AppState& state);
http::Response admin_update_project(http::Request& request, AppState& state);
http::Response admin_remove_member(http::Request& request, AppState& state);
http::Response admin_transfer_ownership(http::Request& request, AppState& state);
http::Response admin_set_member_permissions(http::Request& request, AppState& state);
http::Response admin_list_bans(http::Request& request, AppState& state);
http::Response admin_ban_member(http::Request& request, AppState& state);
http::Response admin_unban_member(http::Request& request, AppState& state);

}  // namespace kovra

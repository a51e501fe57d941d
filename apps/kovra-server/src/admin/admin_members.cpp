/*
 * Answers the member-change handlers declared in admin_handlers.h with an empty 501 response. The
 * parameters are unnamed and unused, so a call reads nothing from the request, changes no state
 * and gives the same reply whatever the path or body. The parameter types keep these functions
 * apart from the Frame& overloads of the same names in admin_routes.h. They share no data and may
 * be called in any order.
 */
#include "admin/admin_handlers.h"

#include "core/error.h"

namespace kovra {

// Placeholders until the handlers are written: every route answers 501.
http::Response admin_update_organization(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_revoke_member_sessions(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_list_trashed_projects(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_purge_project(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_set_project_access(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_set_channel_access(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_update_project(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_remove_member(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_transfer_ownership(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_set_member_permissions(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_list_bans(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_ban_member(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_unban_member(http::Request&, AppState&) { return http::Response::empty(501); }

}  // namespace kovra

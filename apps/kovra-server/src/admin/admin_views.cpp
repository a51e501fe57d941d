#include "admin/admin_handlers.h"

#include "core/error.h"

namespace kovra {

// Placeholders until the handlers are written: every route answers 501.
http::Response get_my_organization_permissions(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response get_my_project_permissions(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_get_access(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_get_overview(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_list_members(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_get_permission_matrix(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_list_invites(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_create_invite(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_rotate_invite(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_revoke_invite(http::Request&, AppState&) { return http::Response::empty(501); }
http::Response admin_list_channels(http::Request&, AppState&) { return http::Response::empty(501); }

}  // namespace kovra

// The administration panel of organizations and projects: its router.
#include "admin/admin.h"

#include "access/route_table.h"
#include "admin/admin_routes.h"
#include "admin/admin_rules.h"

namespace kovra {

// Fills a local route table and returns the router built from it. Each entry joins a path, a name
// and a handler from admin_routes.h, and the chained calls then set what the route requires. Some
// handlers are registered under several paths, so a change to one of them affects each of those
// routes.
platform::http::Router admin_router(const AppState& state) {
  RouteTable routes(state);
  routes.patch("/organizations/{organizationId}/admin", "admin_update_organization", admin_update_organization)
      .bearer()
      .path()
      .json_body<OrganizationRename>();
  routes
      .post("/organizations/{organizationId}/admin/members/{userId}/sessions/revoke", "admin_revoke_member_sessions",
            admin_revoke_member_sessions)
      .bearer()
      .path()
      .no_body();
  // "trash" cannot be mistaken for a project id by the purge route, which has a further segment
  // and another method.
  routes
      .get("/organizations/{organizationId}/admin/projects/trash", "admin_list_trashed_projects",
           admin_list_trashed_projects)
      .bearer()
      .path();
  routes
      .del("/organizations/{organizationId}/admin/projects/{projectId}/purge", "admin_purge_project",
           admin_purge_project)
      .bearer()
      .path();
  // Shares its handler with the /projects/{projectId} form further down, which has no
  // organizationId in its path. The handler therefore cannot count on that parameter being there.
  routes
      .patch("/organizations/{organizationId}/admin/access/projects/{projectId}/members/{userId}",
             "admin_set_project_access", admin_set_project_access)
      .scope()
      .json_body<AccessSwitch>();
  routes
      .patch("/organizations/{organizationId}/admin/access/channels/{channelId}/members/{userId}",
             "admin_set_channel_access", admin_set_channel_access)
      .bearer()
      .path()
      .json_body<AccessSwitch>();
  // The project form of the channel switch above, with the same name, handler and body type. Keep
  // the two in step when the body changes.
  routes
      .patch("/projects/{projectId}/admin/access/channels/{channelId}/members/{userId}", "admin_set_channel_access",
             admin_set_channel_access)
      .bearer()
      .path()
      .json_body<AccessSwitch>();
  routes
      .patch("/projects/{projectId}/admin/access/members/{userId}", "admin_set_project_access",
             admin_set_project_access)
      .scope()
      .json_body<AccessSwitch>();
  // Registered twice, with and without the organization in the path. json_body() names no type
  // here, so the field rules are not visible in the registration.
  routes.patch("/projects/{projectId}/admin", "admin_update_project", admin_update_project).scope().json_body();
  routes
      .patch("/organizations/{organizationId}/projects/{projectId}/admin", "admin_update_project", admin_update_project)
      .scope()
      .json_body();
  routes
      .get("/organizations/{organizationId}/permissions/me", "get_my_organization_permissions",
           get_my_organization_permissions)
      .bearer()
      .path();
  routes.get("/projects/{projectId}/permissions/me", "get_my_project_permissions", get_my_project_permissions).scope();
  // From here on the entries give the method as text and a path that starts at /admin, without the
  // organization or project segment spelled out above.
  routes.scoped("GET", "/admin/access", "admin_get_access", admin_get_access).scope();
  routes.scoped("GET", "/admin/overview", "admin_get_overview", admin_get_overview).scope();
  routes.scoped("GET", "/admin/members", "admin_list_members", admin_list_members).scope();
  routes.scoped("DELETE", "/admin/members/{userId}", "admin_remove_member", admin_remove_member).scope();
  routes.scoped("POST", "/admin/members/{userId}/transfer-owner", "admin_transfer_ownership", admin_transfer_ownership)
      .scope()
      .no_body();
  // Unlike the ban and invite entries, this one names no body type. MemberPermissionLists is the
  // reader for "allow" and "deny".
  routes
      .scoped("PATCH", "/admin/members/{userId}/permissions", "admin_set_member_permissions",
              admin_set_member_permissions)
      .scope()
      .json_body();
  routes.scoped("GET", "/admin/bans", "admin_list_bans", admin_list_bans).scope();
  // BanReason allows the reason to be absent, so a ban needs no explanation.
  routes.scoped("PUT", "/admin/bans/{userId}", "admin_ban_member", admin_ban_member).scope().json_body<BanReason>();
  routes.scoped("DELETE", "/admin/bans/{userId}", "admin_unban_member", admin_unban_member).scope();
  routes.scoped("GET", "/admin/permissions", "admin_get_permission_matrix", admin_get_permission_matrix).scope();
  routes.scoped("GET", "/admin/invites", "admin_list_invites", admin_list_invites).scope();
  routes.scoped("POST", "/admin/invites", "admin_create_invite", admin_create_invite)
      .scope()
      .json_body<NewProjectInvite>();
  // "rotate" and {inviteId} sit at the same place in the path, but the methods differ (POST and
  // DELETE), so neither route hides the other.
  routes.scoped("POST", "/admin/invites/rotate", "admin_rotate_invite", admin_rotate_invite).scope().no_body();
  routes.scoped("DELETE", "/admin/invites/{inviteId}", "admin_revoke_invite", admin_revoke_invite).scope();
  routes.scoped("GET", "/admin/channels", "admin_list_channels", admin_list_channels).scope();
  return routes.build();
}

}  // namespace kovra

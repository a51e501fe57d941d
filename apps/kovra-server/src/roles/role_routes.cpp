// The role routes: listing, creating, renaming and removing the roles of a project (the routes
// they share with user groups, roles/labelled_routes.h), their permissions, and the members and
// user groups that hold them.
#include "access/perm.h"
#include "access/route_table.h"
#include "core/body.h"
#include "core/error.h"
#include "core/response.h"
#include "roles/labelled_routes.h"
#include "roles/role_rules.h"
#include "roles/role_store.h"
#include "roles/roles.h"

namespace kovra {

namespace {

// Serves the role endpoints: the four plain ones go to handlers shared with user groups, while the
// permission and link ones are written out here. ROLE_ROUTES is the table that makes the shared
// handlers act on roles, giving them the id parameter, the permission, the error texts and the
// store functions, and the local handlers pass it too when they load a role. A local handler
// checks the permission, loads the role within the scope's project, refuses protected roles,
// writes, sends the notices and reloads the role for its answer. roles_router ties all of them to
// their paths.
const LabelledRoutes ROLE_ROUTES{
    .kind = Labelled::role,
    .id_param = "roleId",
    .handle_message = ROLE_HANDLE_MESSAGE,
    .permission = perm::MEMBER_ROLES,
    .not_found_code = "ROLE_NOT_FOUND",
    .not_found_message = "Rol bulunamadı.",
    .handle_taken_message = "Bu rol kimliği zaten kullanılıyor.",
    .find = find_role,
    .list = list_role_json,
    .insert = insert_role,
    .changed = [](const AppState& state, const ProjectScope& scope,
                  const json::Value&) { emit_roles_changed(state, scope); },
    .holders = read_role_holders,
    .removed =
        [](const AppState& state, const ProjectScope& scope, const std::string&,
           const std::vector<std::string>& holders) {
          emit_roles_changed(state, scope);
          // The holders arrive as an argument because read_role_holders returns an empty list once
          // the role's row is gone, so a read at this point would notify nobody.
          emit_permissions_changed(state, scope.organization_id, scope.project_id, holders);
        },
};

}  // namespace

http::Response list_roles(Frame& f, AppState& state) { return label_routes::list(f, state, ROLE_ROUTES); }

http::Response create_role(Frame& f, AppState& state) { return label_routes::create(f, state, ROLE_ROUTES); }

http::Response update_role(Frame& f, AppState& state) { return label_routes::update(f, state, ROLE_ROUTES); }

http::Response delete_role(Frame& f, AppState& state) { return label_routes::remove(f, state, ROLE_ROUTES); }

http::Response set_role_permissions(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  require_scope_permission(scope, state, perm::MEMBER_ROLES);
  std::string role_id = f.param("roleId");
  LoadedLabelled role = load_labelled(state, ROLE_ROUTES, scope.project_id, role_id);
  // Only the founder role is refused here, unlike in ensure_role_editable: the everyone role may
  // have its permissions changed, and the notice below then goes to every member of the project.
  if (role.founder) throw api_error(409, "FOUNDER_PROTECTED", "Kurucu rolünün yetkileri değiştirilemez.");

  // The list is parsed in full before the update, so a body that is refused leaves the stored
  // permissions as they were.
  const std::vector<std::string> permissions = RolePermissionList::read(f.body).permissions;
  update_role_permissions(state, role_id, permissions);
  // Loaded again because `role` still holds the JSON from before the write, with the old
  // permissions and "updatedAt".
  LoadedLabelled updated = load_labelled(state, ROLE_ROUTES, scope.project_id, role_id);
  emit_roles_changed(state, scope);
  // Reading the holders after the write is enough here, since a change of permissions does not
  // change who holds the role.
  notify_role_holders(state, scope.organization_id, scope.project_id, role_id);
  return json_response(200, updated.json);
}

namespace {

// The checks every role route that names a role runs first: the permission, then the role in the
// project in force, then the guard of the built-in roles.
LoadedLabelled editable_role(Frame& f, const AppState& state, std::string_view action) {
  ProjectScope& scope = f.scope;
  require_scope_permission(scope, state, perm::MEMBER_ROLES);
  std::string role_id = f.param("roleId");
  LoadedLabelled role = load_labelled(state, ROLE_ROUTES, scope.project_id, role_id);
  ensure_role_editable(role.everyone, role.founder, action);
  return role;
}

// What the routes that give a role to a member or link it to a user group, and take it back,
// differ in.
struct RoleLinkRoute {
  // Also selects the membership check and the not-found error in add_role_link: role_member means
  // the target is a user, the other value a user group.
  LinkTable table;
  std::string_view param;   // the path parameter that names the member or the group
  std::string_view action;  // the guard's words for the built-in roles
};
constexpr RoleLinkRoute ROLE_MEMBER_ROUTE{LinkTable::role_member, "userId", "elle düzenlenemez"};
constexpr RoleLinkRoute ROLE_GROUP_ROUTE{LinkTable::role_group, "groupId", "gruba bağlanamaz"};

http::Response add_role_link(Frame& f, AppState& state, const RoleLinkRoute& route) {
  ProjectScope& scope = f.scope;
  // Called for its checks alone; the role it returns is not needed, because the answer is built
  // from a fresh load at the end.
  editable_role(f, state, route.action);
  std::string role_id = f.param("roleId");
  std::string target_id = f.param(route.param);
  // The insert stores just the two ids and compares no projects, so this check is what keeps a
  // user or group of another project from being linked.
  if (route.table == LinkTable::role_member) {
    if (!is_project_member(state, ProjectId(scope.project_id), UserId(target_id))) {
      throw api_error(404, "MEMBER_NOT_FOUND", "Üye bulunamadı.");
    }
  } else if (!is_project_user_group(state, target_id, scope.project_id)) {
    throw api_error(404, "USER_GROUP_NOT_FOUND", "Grup bulunamadı.");
  }
  // A link that already exists counts as success, so repeating the request sends the notices again
  // and still answers 201.
  if (!insert_link(state, route.table, role_id, target_id)) {
    // The role or the target went after the checks above: they answer now as they would have a
    // moment later.
    editable_role(f, state, route.action);
    // The second editable_role call did not throw, so the role is still there and the missing row
    // is put down to the target.
    if (route.table == LinkTable::role_member) throw api_error(404, "MEMBER_NOT_FOUND", "Üye bulunamadı.");
    throw api_error(404, "USER_GROUP_NOT_FOUND", "Grup bulunamadı.");
  }
  emit_roles_changed(state, scope);
  // The holders are read after the insert so that they include the new member, or the members of
  // the newly linked group.
  notify_role_holders(state, scope.organization_id, scope.project_id, role_id);
  return json_response(201, load_labelled(state, ROLE_ROUTES, scope.project_id, role_id).json);
}

http::Response remove_role_link(Frame& f, AppState& state, const RoleLinkRoute& route) {
  ProjectScope& scope = f.scope;
  editable_role(f, state, route.action);
  std::string role_id = f.param("roleId");
  std::string target_id = f.param(route.param);
  // Must come before the delete. If A and B hold the role and A is removed, a later read would
  // return just B, and A would never hear of the lost permissions.
  std::vector<std::string> holders = read_role_holders(state, scope.project_id, role_id);
  // A link that does not exist is no error: the notices still go out and the answer is 200 with
  // the role as it stands.
  delete_link(state, route.table, role_id, target_id);
  emit_roles_changed(state, scope);
  emit_permissions_changed(state, scope.organization_id, scope.project_id, holders);
  return json_response(200, load_labelled(state, ROLE_ROUTES, scope.project_id, role_id).json);
}

}  // namespace

http::Response add_role_member(Frame& f, AppState& state) { return add_role_link(f, state, ROLE_MEMBER_ROUTE); }

http::Response remove_role_member(Frame& f, AppState& state) { return remove_role_link(f, state, ROLE_MEMBER_ROUTE); }

http::Response link_role_group(Frame& f, AppState& state) { return add_role_link(f, state, ROLE_GROUP_ROUTE); }

http::Response unlink_role_group(Frame& f, AppState& state) { return remove_role_link(f, state, ROLE_GROUP_ROUTE); }

// The names in braces must match what the handlers ask for: "roleId" in ROLE_ROUTES and the
// handlers, "userId" and "groupId" in the two RoleLinkRoute constants. The link routes take no
// body because both ids come from the path.
http::Router roles_router(const AppState& state) {
  RouteTable routes(state);
  routes.scoped("GET", "/roles", "list_roles", list_roles).scope();
  routes.scoped("POST", "/roles", "create_role", create_role).scope().json_body();
  routes.scoped("PATCH", "/roles/{roleId}", "update_role", update_role).scope().json_body();
  routes.scoped("DELETE", "/roles/{roleId}", "delete_role", delete_role).scope();
  routes.scoped("PATCH", "/roles/{roleId}/permissions", "set_role_permissions", set_role_permissions)
      .scope()
      .json_body();
  routes.scoped("POST", "/roles/{roleId}/members/{userId}", "add_role_member", add_role_member).scope().no_body();
  routes.scoped("DELETE", "/roles/{roleId}/members/{userId}", "remove_role_member", remove_role_member).scope();
  routes.scoped("POST", "/roles/{roleId}/groups/{groupId}", "link_role_group", link_role_group).scope().no_body();
  routes.scoped("DELETE", "/roles/{roleId}/groups/{groupId}", "unlink_role_group", unlink_role_group).scope();
  return routes.build();
}

}  // namespace kovra

// The user-group routes: listing, creating, renaming and removing the groups of a project (the
// routes they share with roles, roles/labelled_routes.h), and their members; the change notice.
#include "access/perm.h"
#include "access/route_table.h"
#include "core/body.h"
#include "core/error.h"
#include "core/response.h"
#include "roles/labelled_routes.h"
#include "roles/role_rules.h"
#include "roles/role_store.h"
#include "roles/roles.h"
#include "stream/emit.h"
#include "user_groups/user_group_store.h"
#include "user_groups/user_groups.h"

namespace kovra {

namespace {

// Changing who is in a group that carries a role hands that role out: it needs the key that
// assigning roles needs as well. Groups without a role keep their plain rule.
void require_role_grant_if_linked(const AppState& state, const ProjectAccess& access, const std::string& group_id) {
  if (access.has(perm::MEMBER_ROLES)) return;
  if (group_has_roles(state, group_id)) {
    throw build_permission_denied_error(perm::MEMBER_ROLES);
  }
}

const LabelledRoutes USER_GROUP_ROUTES{
    .kind = Labelled::user_group,
    .id_param = "groupId",
    .handle_message = GROUP_HANDLE_MESSAGE,
    .permission = perm::USERGROUP_MANAGE,
    .not_found_code = "USER_GROUP_NOT_FOUND",
    .not_found_message = "Grup bulunamadı.",
    .handle_taken_message = "Bu etiket zaten kullanılıyor.",
    .rewrites_same_handle = true,
    .find = find_user_group,
    .list = list_user_group_json,
    .insert = insert_user_group,
    // A group's handle must not read as the user name of a member of the project, in any letter
    // case. The comparison is equality: "_" in a handle is a plain character here.
    .check_new_handle =
        [](const AppState& state, const std::string& project_id, const std::string& handle) {
          if (is_member_username(state, project_id, handle)) {
            throw handle_is_user_error();
          }
        },
    .changed = emit_usergroup_changed,
    .removed =
        [](const AppState& state, const ProjectScope& scope, const std::string& id, const std::vector<std::string>&) {
          emit_to_project(state, OrganizationId(scope.organization_id), ProjectId(scope.project_id),
                          events::usergroup_removed(scope.project_id, id));
        },
};

}  // namespace

void emit_usergroup_changed(const AppState& state, const ProjectScope& scope, const json::Value& group) {
  emit_to_project(state, OrganizationId(scope.organization_id), ProjectId(scope.project_id),
                  events::usergroup_changed(scope.project_id, group));
}

http::Response list_user_groups(Frame& f, AppState& state) { return label_routes::list(f, state, USER_GROUP_ROUTES); }

http::Response create_user_group(Frame& f, AppState& state) {
  return label_routes::create(f, state, USER_GROUP_ROUTES);
}

http::Response update_user_group(Frame& f, AppState& state) {
  return label_routes::update(f, state, USER_GROUP_ROUTES);
}

http::Response delete_user_group(Frame& f, AppState& state) {
  return label_routes::remove(f, state, USER_GROUP_ROUTES);
}

http::Response add_user_group_members(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  const std::vector<std::string>& listed = f.checked<UserGroupMemberIds>().user_ids;
  const ProjectAccess access = require_scope_permission(scope, state, perm::USERGROUP_MANAGE);
  std::string group_id = f.param("groupId");
  load_labelled(state, USER_GROUP_ROUTES, scope.project_id, group_id);
  require_role_grant_if_linked(state, access, group_id);

  std::vector<std::string> kept;
  // A group or user deleted after the checks refuses the insert: the checks then run again and
  // answer as they would a moment later.
  for (bool written = false; !written;) {
    if (!listed.empty()) kept = project_members_among(state, scope.project_id, listed);
    if (kept.empty()) throw api_error(409, "NO_MEMBERS", "Eklenecek proje üyesi bulunamadı.");
    written = insert_group_members(state, group_id, kept);
    if (!written) load_labelled(state, USER_GROUP_ROUTES, scope.project_id, group_id);
  }
  LoadedLabelled group = load_labelled(state, USER_GROUP_ROUTES, scope.project_id, group_id);
  emit_usergroup_changed(state, scope, group.json);
  emit_permissions_changed(state, scope.organization_id, scope.project_id, kept);
  return json_response(201, group.json);
}

http::Response remove_user_group_member(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  const ProjectAccess access = require_scope_permission(scope, state, perm::USERGROUP_MANAGE);
  std::string group_id = f.param("groupId");
  std::string user_id = f.param("userId");
  load_labelled(state, USER_GROUP_ROUTES, scope.project_id, group_id);
  require_role_grant_if_linked(state, access, group_id);
  delete_link(state, LinkTable::group_member, group_id, user_id);
  LoadedLabelled group = load_labelled(state, USER_GROUP_ROUTES, scope.project_id, group_id);
  emit_usergroup_changed(state, scope, group.json);
  emit_permissions_changed(state, scope.organization_id, scope.project_id, {user_id});
  return json_response(200, group.json);
}

http::Router user_groups_router(const AppState& state) {
  RouteTable routes(state);
  routes.scoped("GET", "/user-groups", "list_user_groups", list_user_groups).scope();
  routes.scoped("POST", "/user-groups", "create_user_group", create_user_group).scope().json_body();
  routes.scoped("PATCH", "/user-groups/{groupId}", "update_user_group", update_user_group).scope().json_body();
  routes.scoped("DELETE", "/user-groups/{groupId}", "delete_user_group", delete_user_group).scope();
  routes.scoped("POST", "/user-groups/{groupId}/members", "add_user_group_members", add_user_group_members)
      .scope()
      .json_body<UserGroupMemberIds>();
  routes
      .scoped("DELETE", "/user-groups/{groupId}/members/{userId}", "remove_user_group_member", remove_user_group_member)
      .scope();
  return routes.build();
}

}  // namespace kovra

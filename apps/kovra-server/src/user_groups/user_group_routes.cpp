// The user-group routes: listing, creating, renaming and removing the groups of a project, and
// their members; the change notice.
#include "access/perm.h"
#include "access/route_table.h"
#include "core/body.h"
#include "core/error.h"
#include "core/field_errors.h"
#include "core/ids.h"
#include "core/response.h"
#include "ops/text.h"
#include "roles/role_rules.h"
#include "roles/role_store.h"
#include "roles/roles.h"
#include "stream/emit.h"
#include "user_groups/user_group_store.h"
#include "user_groups/user_groups.h"

namespace kovra {

namespace {

constexpr std::size_t MAX_USER_IDS = 200;

// Changing who is in a group that carries a role hands that role out: it needs the key that
// assigning roles needs as well. Groups without a role keep their plain rule.
void require_role_grant_if_linked(const AppState& state, const ProjectAccess& access, const std::string& group_id) {
  if (access.has(perm::MEMBER_ROLES)) return;
  if (group_has_roles(state, group_id)) {
    throw build_permission_denied_error(perm::MEMBER_ROLES);
  }
}

ApiError group_handle_taken() {
  return with_field(api_error(409, "HANDLE_TAKEN", "Bu etiket zaten kullanılıyor."), "handle");
}

// 404 USER_GROUP_NOT_FOUND "Grup bulunamadı." unless the group belongs to the project.
LoadedUserGroup load_user_group_json(const AppState& state, const std::string& project_id,
                                     const std::string& group_id) {
  std::optional<LoadedUserGroup> group = find_user_group(state, project_id, group_id);
  if (!group) throw api_error(404, "USER_GROUP_NOT_FOUND", "Grup bulunamadı.");
  return std::move(*group);
}

}  // namespace

void emit_usergroup_changed(const AppState& state, const ProjectScope& scope, const json::Value& group) {
  emit_to_project(state, OrganizationId(scope.organization_id), ProjectId(scope.project_id),
                  events::usergroup_changed(scope.project_id, group));
}

http::Response list_user_groups(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  return json_response(200, list_user_group_json(state, scope.project_id));
}

http::Response create_user_group(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  json::Value& body = f.body;
  validate_role_or_group_input(body, false, GROUP_HANDLE_MESSAGE);
  require_scope_permission(scope, state, perm::USERGROUP_MANAGE);

  std::string handle = ops::ascii_lower(body_trimmed_str(body, "handle").value_or(""));
  if (is_handle_taken(state, Labelled::user_group, scope.project_id, handle)) throw group_handle_taken();
  // A group's handle must not read as the user name of a member of the project, in any letter
  // case. The comparison is equality: "_" in a handle is a plain character here.
  if (is_member_username(state, scope.project_id, handle)) {
    throw with_field(api_error(409, "HANDLE_IS_USER", "Bu etiket bir kullanıcı adıyla çakışıyor."), "handle");
  }
  std::string id = random_uuid_v4();
  // A creation that another one beat to the handle answers as it would a moment later.
  if (!insert_user_group(state, NewLabelled{id, scope.organization_id, scope.project_id, handle,
                                            std::string(body_trimmed_str(body, "name").value_or("")),
                                            body_trimmed_string(body, "description"),
                                            body_trimmed_string(body, "color"), scope.user_id})) {
    throw group_handle_taken();
  }
  LoadedUserGroup group = load_user_group_json(state, scope.project_id, id);
  emit_usergroup_changed(state, scope, group.json);
  return json_response(201, group.json);
}

http::Response update_user_group(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  json::Value& body = f.body;
  validate_role_or_group_input(body, true, GROUP_HANDLE_MESSAGE);
  require_scope_permission(scope, state, perm::USERGROUP_MANAGE);
  std::string group_id = f.param("groupId");
  LoadedUserGroup group = load_user_group_json(state, scope.project_id, group_id);

  refuse_null(body, "handle");
  std::optional<std::string> new_handle;
  if (auto text = body_trimmed_str(body, "handle")) {
    std::string handle = ops::ascii_lower(*text);
    if (handle != group.handle && is_handle_taken(state, Labelled::user_group, scope.project_id, handle)) {
      throw group_handle_taken();
    }
    new_handle = std::move(handle);
  }
  LabelEdit edit = read_label_edit(body);
  edit.handle = std::move(new_handle);
  if (!update_labels(state, Labelled::user_group, group_id, edit)) throw group_handle_taken();
  LoadedUserGroup updated = load_user_group_json(state, scope.project_id, group_id);
  emit_usergroup_changed(state, scope, updated.json);
  return json_response(200, updated.json);
}

http::Response delete_user_group(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  require_scope_permission(scope, state, perm::USERGROUP_MANAGE);
  std::string group_id = f.param("groupId");
  load_user_group_json(state, scope.project_id, group_id);
  // Of two deletions at once, the one that finds the row gone answers as it would a moment later.
  if (!delete_labelled(state, Labelled::user_group, group_id)) {
    throw api_error(404, "USER_GROUP_NOT_FOUND", "Grup bulunamadı.");
  }
  emit_to_project(state, OrganizationId(scope.organization_id), ProjectId(scope.project_id),
                  events::usergroup_removed(scope.project_id, group_id));
  return json_response(200, json_object({{"id", group_id}, {"removed", true}}));
}

http::Response add_user_group_members(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  json::Value& body = f.body;
  const json::Value* ids = find_member(body, "userIds");
  bool valid = ids && ids->is_array() && ids->size() <= MAX_USER_IDS;
  if (valid) {
    for (const auto& id : *ids) valid = valid && id.is_string();
  }
  if (!valid) {
    throw invalid_field("userIds");
  }
  const ProjectAccess access = require_scope_permission(scope, state, perm::USERGROUP_MANAGE);
  std::string group_id = f.param("groupId");
  load_user_group_json(state, scope.project_id, group_id);
  require_role_grant_if_linked(state, access, group_id);

  std::vector<std::string> listed;
  listed.reserve(ids->size());
  for (const auto& id : *ids) listed.push_back(id.get<std::string>());
  std::vector<std::string> kept;
  // A group or user deleted after the checks refuses the insert: the checks then run again and
  // answer as they would a moment later.
  for (bool written = false; !written;) {
    if (!listed.empty()) kept = project_members_among(state, scope.project_id, listed);
    if (kept.empty()) throw api_error(409, "NO_MEMBERS", "Eklenecek proje üyesi bulunamadı.");
    written = insert_group_members(state, group_id, kept);
    if (!written) load_user_group_json(state, scope.project_id, group_id);
  }
  LoadedUserGroup group = load_user_group_json(state, scope.project_id, group_id);
  emit_usergroup_changed(state, scope, group.json);
  emit_permissions_changed(state, scope.organization_id, scope.project_id, kept);
  return json_response(201, group.json);
}

http::Response remove_user_group_member(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  const ProjectAccess access = require_scope_permission(scope, state, perm::USERGROUP_MANAGE);
  std::string group_id = f.param("groupId");
  std::string user_id = f.param("userId");
  load_user_group_json(state, scope.project_id, group_id);
  require_role_grant_if_linked(state, access, group_id);
  delete_link(state, LinkTable::group_member, group_id, user_id);
  LoadedUserGroup group = load_user_group_json(state, scope.project_id, group_id);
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
      .json_body();
  routes
      .scoped("DELETE", "/user-groups/{groupId}/members/{userId}", "remove_user_group_member", remove_user_group_member)
      .scope();
  return routes.build();
}

}  // namespace kovra

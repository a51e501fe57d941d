// User groups of a project: their JSON, the change notices and the routes.
#include "user_groups/user_groups.h"

#include "access/perm.h"
#include "access/route_table.h"
#include "core/body.h"
#include "core/error.h"
#include "core/field_errors.h"
#include "core/ids.h"
#include "core/response.h"
#include "ops/text.h"
#include "roles/role_rules.h"
#include "roles/roles.h"
#include "stream/emit.h"

namespace kovra {

const char* const USER_GROUP_JSON_SQL =
    R"(json_build_object('id', g.id, 'handle', g.handle, 'name', g.name, 'description', g.description,
         'color', g.color,
         'createdAt', to_char(g."createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'updatedAt', to_char(g."updatedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'roles', COALESCE((SELECT json_agg(json_build_object('id', r.id, 'handle', r.handle, 'name', r.name,
                              'color', r.color))
                            FROM "RoleGroup" rg JOIN "Role" r ON r.id = rg."roleId"
                            WHERE rg."groupId" = g.id), '[]'::json),
         'createdBy', (SELECT json_build_object('id', cu.id, 'displayName', cu."displayName")
                       FROM "User" cu WHERE cu.id = g."createdById"),
         'members', COALESCE((SELECT json_agg(json_build_object('id', u.id, 'username', u.username,
                                'displayName', u."displayName", 'avatarUrl', u."avatarUrl", 'status', u.status)
                              ORDER BY gm."addedAt")
                              FROM "UserGroupMember" gm JOIN "User" u ON u.id = gm."userId"
                              WHERE gm."groupId" = g.id), '[]'::json)))";

namespace {

constexpr std::size_t MAX_USER_IDS = 200;

// Changing who is in a group that carries a role hands that role out: it needs the key that
// assigning roles needs as well. Groups without a role keep their plain rule.
void require_role_grant_if_linked(const AppState& state, const ProjectAccess& access, const std::string& group_id) {
  if (access.has(perm::MEMBER_ROLES)) return;
  if (sql_one(state, R"(SELECT 1 FROM "RoleGroup" WHERE "groupId" = $1 LIMIT 1)", {group_id})) {
    throw build_permission_denied_error(perm::MEMBER_ROLES);
  }
}

ApiError group_handle_taken() {
  return with_field(api_error(409, "HANDLE_TAKEN", "Bu etiket zaten kullanılıyor."), "handle");
}

std::optional<std::string> cleared(const std::optional<std::string_view>& v) {
  if (!v || v->empty()) return std::nullopt;
  return std::string(*v);
}

}  // namespace

bool is_group_handle_taken(const AppState& state, const std::string& project_id, const std::string& handle) {
  return sql_one(state, R"(SELECT 1 FROM "UserGroup" WHERE "projectId" = $1 AND handle = $2)", {project_id, handle})
      .has_value();
}

LoadedUserGroup load_user_group_json(const AppState& state, const std::string& project_id,
                                     const std::string& group_id) {
  static const std::string sql = join_sql(
      {"SELECT ", USER_GROUP_JSON_SQL, R"(, g.handle FROM "UserGroup" g WHERE g.id = $1 AND g."projectId" = $2)"});
  auto row = sql_one(state, sql, {group_id, project_id});
  if (!row) throw api_error(404, "USER_GROUP_NOT_FOUND", "Grup bulunamadı.");
  return LoadedUserGroup{parse_db_json(row->text(0)), row->str(1)};
}

void emit_usergroup_changed(const AppState& state, const ProjectScope& scope, const json::Value& group) {
  emit_to_project(state, scope.organization_id, scope.project_id, events::usergroup_changed(scope.project_id, group));
}

http::Response list_user_groups(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  static const std::string sql = join_sql(
      {"SELECT ", USER_GROUP_JSON_SQL, R"( FROM "UserGroup" g WHERE g."projectId" = $1 ORDER BY g.handle ASC)"});
  return json_response(200, parse_db_json_rows(sql_all(state, sql, {scope.project_id})));
}

http::Response create_user_group(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  json::Value& body = f.body;
  validate_role_or_group_input(body, false, GROUP_HANDLE_MESSAGE);
  require_scope_permission(scope, state, perm::USERGROUP_MANAGE);

  std::string handle = ops::ascii_lower(body_trimmed_str(body, "handle").value_or(""));
  if (is_group_handle_taken(state, scope.project_id, handle)) throw group_handle_taken();
  // A group's handle must not read as the user name of a member of the project, in any letter
  // case. The comparison is equality: "_" in a handle is a plain character here.
  if (sql_one(state,
              R"(SELECT 1 FROM "User" u JOIN "ProjectMember" pm ON pm."userId" = u.id AND pm."projectId" = $1
             WHERE lower(u.username) = lower($2) LIMIT 1)",
              {scope.project_id, handle})) {
    throw with_field(api_error(409, "HANDLE_IS_USER", "Bu etiket bir kullanıcı adıyla çakışıyor."), "handle");
  }
  std::string id = random_uuid_v4();
  sql_exec(
      state,
      R"(INSERT INTO "UserGroup" (id, "organizationId", "projectId", handle, name, description, color, "createdById",
                                  "createdAt", "updatedAt")
         VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::timestamp, $9::timestamp))",
      {id, scope.organization_id, scope.project_id, handle, std::string(body_trimmed_str(body, "name").value_or("")),
       body_trimmed_string(body, "description"), body_trimmed_string(body, "color"), scope.user_id,
       utc_now_millis_text()});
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
    if (handle != group.handle && is_group_handle_taken(state, scope.project_id, handle)) throw group_handle_taken();
    new_handle = std::move(handle);
  }
  refuse_null(body, "name");
  refuse_null(body, "description");
  refuse_null(body, "color");
  auto name = body_trimmed_str(body, "name");
  auto description = body_trimmed_str(body, "description");
  auto color = body_trimmed_str(body, "color");
  sql_exec(state,
           R"(UPDATE "UserGroup" SET handle = COALESCE($2, handle), name = COALESCE($3, name),
           description = CASE WHEN $4::boolean THEN $5 ELSE description END,
           color = CASE WHEN $6::boolean THEN $7 ELSE color END,
           "updatedAt" = $8::timestamp
         WHERE id = $1)",
           {group_id, new_handle, name ? std::optional<std::string>(std::string(*name)) : std::nullopt,
            description.has_value(), cleared(description), color.has_value(), cleared(color), utc_now_millis_text()});
  LoadedUserGroup updated = load_user_group_json(state, scope.project_id, group_id);
  emit_usergroup_changed(state, scope, updated.json);
  return json_response(200, updated.json);
}

http::Response delete_user_group(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  require_scope_permission(scope, state, perm::USERGROUP_MANAGE);
  std::string group_id = f.param("groupId");
  load_user_group_json(state, scope.project_id, group_id);
  pg::Result removed = sql_exec(state, R"(DELETE FROM "UserGroup" WHERE id = $1)", {group_id});
  if (removed.affected() == 0) throw internal_error("UserGroup silinemedi");
  emit_to_project(state, scope.organization_id, scope.project_id,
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
  if (!listed.empty()) {
    for (const auto& row :
         sql_all(state, R"(SELECT "userId" FROM "ProjectMember" WHERE "projectId" = $1 AND "userId" = ANY($2::text[]))",
                 {scope.project_id, pg::text_array(listed)})) {
      kept.push_back(row.str(0));
    }
  }
  if (kept.empty()) throw api_error(409, "NO_MEMBERS", "Eklenecek proje üyesi bulunamadı.");
  sql_exec(state,
           R"(INSERT INTO "UserGroupMember" ("groupId", "userId", "addedAt")
         SELECT $1, u, $3::timestamp FROM unnest($2::text[]) AS u
         ON CONFLICT DO NOTHING)",
           {group_id, pg::text_array(kept), utc_now_millis_text()});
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
  sql_exec(state, R"(DELETE FROM "UserGroupMember" WHERE "groupId" = $1 AND "userId" = $2)", {group_id, user_id});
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

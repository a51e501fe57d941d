// Roles of a project: the role JSON, the input rules, the built-in roles' guard, the change
// notices and the role routes.
#include "roles/roles.h"

#include "access/perm.h"
#include "access/route_table.h"
#include "core/body.h"
#include "core/error.h"
#include "core/field_errors.h"
#include "core/ids.h"
#include "core/response.h"
#include "ops/text.h"
#include "stream/emit.h"

#include <exception>
#include <unordered_set>

namespace kovra {

const char* const ROLE_JSON_SQL =
    R"(json_build_object('id', r.id, 'handle', r.handle, 'name', r.name, 'description', r.description,
         'color', r.color, 'everyone', r.everyone, 'founder', r.founder, 'permissions', r.permissions,
         'createdAt', to_char(r."createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'updatedAt', to_char(r."updatedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'members', COALESCE((SELECT json_agg(json_build_object('id', u.id, 'username', u.username,
                                'displayName', u."displayName", 'avatarUrl', u."avatarUrl", 'status', u.status)
                              ORDER BY rm."addedAt")
                              FROM "RoleMember" rm JOIN "User" u ON u.id = rm."userId"
                              WHERE rm."roleId" = r.id), '[]'::json),
         'groups', COALESCE((SELECT json_agg(json_build_object('id', g.id, 'handle', g.handle, 'name', g.name,
                               'color', g.color, '_count', json_build_object('members', gc.n), 'memberCount', gc.n))
                             FROM "RoleGroup" rg JOIN "UserGroup" g ON g.id = rg."groupId"
                             CROSS JOIN LATERAL (SELECT count(*) AS n FROM "UserGroupMember" x
                                                 WHERE x."groupId" = g.id) gc
                             WHERE rg."roleId" = r.id), '[]'::json)))";

namespace {

bool handle_chars_ok(const json::Value* value) {
  if (!value || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (i == 0 ? !alnum : !(alnum || c == '_' || c == '-')) return false;
  }
  return true;
}

bool string_of_length(const json::Value* value, std::size_t minimum, std::size_t maximum) {
  if (!value || !value->is_string()) return false;
  std::size_t n = text_length_count(value->get_ref<const std::string&>());
  return n >= minimum && n <= maximum;
}

bool present_not_null(const json::Value* value) { return value && !value->is_null(); }

ApiError handle_taken() {
  return with_field(api_error(409, "HANDLE_TAKEN", "Bu rol kimliği zaten kullanılıyor."), "handle");
}

}  // namespace

LoadedRole load_role_json(const AppState& state, const std::string& project_id, const std::string& role_id) {
  static const std::string sql =
      join_sql({"SELECT ", ROLE_JSON_SQL,
                R"(, r.handle, r.everyone, r.founder FROM "Role" r WHERE r.id = $1 AND r."projectId" = $2)"});
  auto row = sql_one(state, sql, {role_id, project_id});
  if (!row) throw api_error(404, "ROLE_NOT_FOUND", "Rol bulunamadı.");
  LoadedRole role;
  role.json = parse_db_json(row->text(0));
  role.handle = row->str(1);
  role.everyone = row->boolean(2);
  role.founder = row->boolean(3);
  return role;
}

bool is_role_handle_taken(const AppState& state, const std::string& project_id, const std::string& handle) {
  return sql_one(state, R"(SELECT 1 FROM "Role" WHERE "projectId" = $1 AND handle = $2)", {project_id, handle})
      .has_value();
}

void validate_role_or_group_input(const json::Value& body, bool partial, std::string_view handle_message) {
  FieldErrors errors;
  const json::Value* handle = find_member(body, "handle");
  if (!partial || present_not_null(handle)) {
    bool is_string = handle && handle->is_string();
    push_field_error(errors, "handle",
                     {RuleOutcome{handle_chars_ok(handle), std::string(handle_message)},
                      RuleOutcome{!is_string || string_of_length(handle, 2, 24), std::nullopt},
                      RuleOutcome{is_string, std::nullopt}});
  }
  const json::Value* name = find_member(body, "name");
  if (!partial || present_not_null(name)) {
    push_field_error(errors, "name", {RuleOutcome{string_of_length(name, 2, 40), std::nullopt}});
  }
  push_field_error(errors, "description",
                   {RuleOutcome{body_text_length_ok(body, "description", 0, 160), std::nullopt}});
  push_field_error(errors, "color", {RuleOutcome{body_text_length_ok(body, "color", 0, 20), std::nullopt}});
  check_fields(std::move(errors));
}

void ensure_role_editable(bool everyone, bool founder, std::string_view action) {
  if (everyone) throw api_error(409, "EVERYONE_PROTECTED", "Herkes rolü " + std::string(action) + ".");
  if (founder) throw api_error(409, "FOUNDER_PROTECTED", "Kurucu rolü " + std::string(action) + ".");
}

void emit_roles_changed(const AppState& state, const ProjectScope& scope) {
  emit_to_project(state, scope.organization_id, scope.project_id,
                  events::roles_changed(scope.organization_id, scope.project_id));
}

void emit_permissions_changed(const AppState& state, const std::string& organization_id, const std::string& project_id,
                              const std::vector<std::string>& user_ids) {
  std::unordered_set<std::string> handled;
  for (const auto& user : user_ids) {
    if (!handled.insert(user).second) continue;
    std::vector<std::string> permissions;
    try {
      permissions = load_project_access(state, project_id, user).permissions;
    } catch (const std::exception&) {
      continue;  // no longer a member, or the read failed: nothing to tell
    }
    emit_to_users(state, {user}, events::permissions_changed(organization_id, project_id, permissions));
  }
}

std::vector<std::string> read_role_holders(const AppState& state, const std::string& project_id,
                                           const std::string& role_id) {
  std::vector<std::string> holders;
  try {
    pg::Lease db = sql_lease(state);
    auto role = sql_one(db, R"(SELECT everyone FROM "Role" WHERE id = $1)", {role_id});
    if (!role) return holders;
    std::vector<pg::Row> rows;
    if (role->boolean(0)) {
      rows = sql_all(db, R"(SELECT "userId" FROM "ProjectMember" WHERE "projectId" = $1)", {project_id});
    } else {
      rows = sql_all(db, R"(SELECT "userId" FROM "RoleMember" WHERE "roleId" = $1
                             UNION ALL
                             SELECT gm."userId" FROM "RoleGroup" rg JOIN "UserGroupMember" gm ON gm."groupId" = rg."groupId"
                             WHERE rg."roleId" = $1)",
                     {role_id});
    }
    holders.reserve(rows.size());
    for (const auto& row : rows) holders.push_back(row.str(0));
  } catch (const std::exception&) {
    holders.clear();
  }
  return holders;
}

void notify_role_holders(const AppState& state, const std::string& organization_id, const std::string& project_id,
                         const std::string& role_id) {
  emit_permissions_changed(state, organization_id, project_id, read_role_holders(state, project_id, role_id));
}

// ---------------------------------------------------------------------------------------------
// Routes

http::Response list_roles(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  static const std::string sql = join_sql({"SELECT ", ROLE_JSON_SQL, R"( FROM "Role" r WHERE r."projectId" = $1
                                     ORDER BY r.founder DESC, r.everyone DESC, r.handle ASC)"});
  return json_response(200, parse_db_json_rows(sql_all(state, sql, {scope.project_id})));
}

http::Response create_role(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  json::Value& body = f.body;
  validate_role_or_group_input(body, false, ROLE_HANDLE_MESSAGE);
  require_scope_permission(scope, state, perm::MEMBER_ROLES);

  std::string handle = ops::ascii_lower(body_trimmed_str(body, "handle").value_or(""));
  if (is_role_handle_taken(state, scope.project_id, handle)) throw handle_taken();
  std::string id = random_uuid_v4();
  std::string now = utc_now_millis_text();
  sql_exec(
      state,
      R"(INSERT INTO "Role" (id, "organizationId", "projectId", handle, name, description, color, everyone, founder,
                             permissions, "createdById", "createdAt", "updatedAt")
         VALUES ($1, $2, $3, $4, $5, $6, $7, false, false, '{}', $8, $9::timestamp, $9::timestamp))",
      {id, scope.organization_id, scope.project_id, handle, std::string(body_trimmed_str(body, "name").value_or("")),
       body_trimmed_string(body, "description"), body_trimmed_string(body, "color"), scope.user_id, now});
  LoadedRole role = load_role_json(state, scope.project_id, id);
  emit_roles_changed(state, scope);
  return json_response(201, role.json);
}

http::Response update_role(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  json::Value& body = f.body;
  validate_role_or_group_input(body, true, ROLE_HANDLE_MESSAGE);
  require_scope_permission(scope, state, perm::MEMBER_ROLES);
  std::string role_id = f.param("roleId");
  LoadedRole role = load_role_json(state, scope.project_id, role_id);

  refuse_null(body, "handle");
  std::optional<std::string> new_handle;
  if (auto text = body_trimmed_str(body, "handle")) {
    std::string handle = ops::ascii_lower(*text);
    if (handle != role.handle) {
      ensure_role_editable(role.everyone, role.founder, "yeniden adlandırılamaz");
      if (is_role_handle_taken(state, scope.project_id, handle)) throw handle_taken();
      new_handle = std::move(handle);
    }
  }
  refuse_null(body, "name");
  refuse_null(body, "description");
  refuse_null(body, "color");
  std::optional<std::string_view> name = body_trimmed_str(body, "name");
  std::optional<std::string_view> description = body_trimmed_str(body, "description");
  std::optional<std::string_view> color = body_trimmed_str(body, "color");
  auto cleared = [](const std::optional<std::string_view>& v) -> std::optional<std::string> {
    if (!v || v->empty()) return std::nullopt;
    return std::string(*v);
  };
  sql_exec(state,
           R"(UPDATE "Role" SET handle = COALESCE($2, handle), name = COALESCE($3, name),
           description = CASE WHEN $4::boolean THEN $5 ELSE description END,
           color = CASE WHEN $6::boolean THEN $7 ELSE color END,
           "updatedAt" = $8::timestamp
         WHERE id = $1)",
           {role_id, new_handle, name ? std::optional<std::string>(std::string(*name)) : std::nullopt,
            description.has_value(), cleared(description), color.has_value(), cleared(color), utc_now_millis_text()});
  LoadedRole updated = load_role_json(state, scope.project_id, role_id);
  emit_roles_changed(state, scope);
  return json_response(200, updated.json);
}

http::Response set_role_permissions(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  json::Value& body = f.body;
  require_scope_permission(scope, state, perm::MEMBER_ROLES);
  std::string role_id = f.param("roleId");
  LoadedRole role = load_role_json(state, scope.project_id, role_id);
  if (role.founder) throw api_error(409, "FOUNDER_PROTECTED", "Kurucu rolünün yetkileri değiştirilemez.");

  std::vector<std::string> permissions = parse_permission_list(find_member(body, "permissions"));
  sql_exec(state, R"(UPDATE "Role" SET permissions = $2::text[], "updatedAt" = $3::timestamp WHERE id = $1)",
           {role_id, pg::text_array(permissions), utc_now_millis_text()});
  LoadedRole updated = load_role_json(state, scope.project_id, role_id);
  emit_roles_changed(state, scope);
  notify_role_holders(state, scope.organization_id, scope.project_id, role_id);
  return json_response(200, updated.json);
}

namespace {

// The checks every role route that names a role runs first: the permission, then the role in the
// project in force, then the guard of the built-in roles.
LoadedRole editable_role(Frame& f, const AppState& state, std::string_view action) {
  ProjectScope& scope = f.scope;
  require_scope_permission(scope, state, perm::MEMBER_ROLES);
  std::string role_id = f.param("roleId");
  LoadedRole role = load_role_json(state, scope.project_id, role_id);
  ensure_role_editable(role.everyone, role.founder, action);
  return role;
}

}  // namespace

http::Response delete_role(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  editable_role(f, state, "silinemez");
  std::string role_id = f.param("roleId");
  std::vector<std::string> holders = read_role_holders(state, scope.project_id, role_id);
  pg::Result removed = sql_exec(state, R"(DELETE FROM "Role" WHERE id = $1)", {role_id});
  if (removed.affected() == 0) throw internal_error("Role silinemedi");
  emit_roles_changed(state, scope);
  emit_permissions_changed(state, scope.organization_id, scope.project_id, holders);
  return json_response(200, json_object({{"id", role_id}, {"removed", true}}));
}

http::Response add_role_member(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  editable_role(f, state, "elle düzenlenemez");
  std::string role_id = f.param("roleId");
  std::string user_id = f.param("userId");
  if (!is_project_member(state, scope.project_id, user_id)) throw api_error(404, "MEMBER_NOT_FOUND", "Üye bulunamadı.");
  sql_exec(state, R"(INSERT INTO "RoleMember" ("roleId", "userId", "addedAt") VALUES ($1, $2, $3::timestamp)
                    ON CONFLICT DO NOTHING)",
           {role_id, user_id, utc_now_millis_text()});
  emit_roles_changed(state, scope);
  notify_role_holders(state, scope.organization_id, scope.project_id, role_id);
  return json_response(201, load_role_json(state, scope.project_id, role_id).json);
}

http::Response remove_role_member(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  editable_role(f, state, "elle düzenlenemez");
  std::string role_id = f.param("roleId");
  std::string user_id = f.param("userId");
  std::vector<std::string> holders = read_role_holders(state, scope.project_id, role_id);
  sql_exec(state, R"(DELETE FROM "RoleMember" WHERE "roleId" = $1 AND "userId" = $2)", {role_id, user_id});
  emit_roles_changed(state, scope);
  emit_permissions_changed(state, scope.organization_id, scope.project_id, holders);
  return json_response(200, load_role_json(state, scope.project_id, role_id).json);
}

http::Response link_role_group(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  editable_role(f, state, "gruba bağlanamaz");
  std::string role_id = f.param("roleId");
  std::string group_id = f.param("groupId");
  if (!sql_one(state, R"(SELECT 1 FROM "UserGroup" WHERE id = $1 AND "projectId" = $2)",
               {group_id, scope.project_id})) {
    throw api_error(404, "USER_GROUP_NOT_FOUND", "Grup bulunamadı.");
  }
  sql_exec(state, R"(INSERT INTO "RoleGroup" ("roleId", "groupId", "addedAt") VALUES ($1, $2, $3::timestamp)
                    ON CONFLICT DO NOTHING)",
           {role_id, group_id, utc_now_millis_text()});
  emit_roles_changed(state, scope);
  notify_role_holders(state, scope.organization_id, scope.project_id, role_id);
  return json_response(201, load_role_json(state, scope.project_id, role_id).json);
}

http::Response unlink_role_group(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  editable_role(f, state, "gruba bağlanamaz");
  std::string role_id = f.param("roleId");
  std::string group_id = f.param("groupId");
  std::vector<std::string> holders = read_role_holders(state, scope.project_id, role_id);
  sql_exec(state, R"(DELETE FROM "RoleGroup" WHERE "roleId" = $1 AND "groupId" = $2)", {role_id, group_id});
  emit_roles_changed(state, scope);
  emit_permissions_changed(state, scope.organization_id, scope.project_id, holders);
  return json_response(200, load_role_json(state, scope.project_id, role_id).json);
}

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

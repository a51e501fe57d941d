// The community module's project routes: the caller's projects, creating one without naming an
// organization, joining by an invite code and a project's member list.
#include "community/community_projects.h"

#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "community/organizations.h"
#include "core/body.h"
#include "core/error.h"
#include "core/response.h"
#include "instance/instance_store.h"
#include "instance/server_permissions.h"
#include "projects/projects.h"

namespace kovra {

using platform::http::Response;

Response list_my_projects(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  static const std::string sql = std::string("SELECT ") + MEMBER_PROJECT_JSON_SQL + R"(
      FROM "ProjectMember" m JOIN "Project" p ON p."id" = m."projectId"
      WHERE m."userId" = $1 AND p."deletedAt" IS NULL AND p."organizationId" IS NOT NULL
      ORDER BY p."updatedAt" DESC)";
  return json_rows_ok(sql_all(state, sql, {caller.sub}));
}

namespace {

// The caller's earliest organization membership.
std::optional<std::string> first_membership(const AppState& state, const std::string& user_id) {
  auto row = sql_one(
      state, R"(SELECT "organizationId" FROM "OrganizationMember" WHERE "userId" = $1 ORDER BY "joinedAt" ASC LIMIT 1)",
      {user_id});
  if (!row) return std::nullopt;
  return row->str(0);
}

}  // namespace

Response create_community_project(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  const json::Value& body = f.body;
  require_project_creation(state.db, caller.sub);

  // A named organization is taken as it is: create_project refuses one the caller is not in.
  std::optional<std::string> organization_id = body_string(body, "organizationId");
  if (!organization_id) organization_id = first_membership(state, caller.sub);
  if (!organization_id) {
    // A caller in no organization joins the default one; with no organization at all there is
    // none to join.
    join_default_organization(state.db, caller.sub);
    organization_id = first_membership(state, caller.sub);
    if (!organization_id) throw api_error(409, "NO_ORGANIZATION", "Bu sunucuda henüz kurulum yapılmamış.");
  }
  return json_response(201, create_project(state, *organization_id, caller.sub, body));
}

Response join_project_by_code(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  const json::Value& body = f.body;
  return json_response(201, join_by_invite_code(state, caller.sub, invite_code_field(body)));
}

Response join_invite(Frame& f, AppState& state) {
  return json_response(201, join_by_invite_code(state, f.caller.sub, f.param("code")));
}

Response list_project_members(Frame& f, AppState& state) {
  const ProjectScope& scope = f.scope;
  static const std::string sql = std::string("SELECT ") + PROJECT_MEMBER_LIST_JSON_SQL + R"(
      FROM "ProjectMember" pm JOIN "User" u ON u."id" = pm."userId" JOIN "Project" p ON p."id" = pm."projectId"
      WHERE pm."projectId" = $1
      ORDER BY pm."joinedAt" ASC, u."id" ASC)";
  return json_rows_ok(sql_all(state, sql, {scope.project_id}));
}

}  // namespace kovra

// The community module: project-centred routes that name no organization.
#include "community/community.h"

#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "community/community_projects.h"
#include "community/membership.h"
#include "community/organizations.h"
#include "core/body.h"
#include "core/error.h"
#include "core/response.h"
#include "projects/project_rules.h"

namespace kovra {

namespace {

using platform::http::Response;

// One builder serves the missing row in preview_invite and the path rule of both invite routes, so
// these cases give the same answer.
ApiError invite_not_found() { return api_error(404, "INVITE_NOT_FOUND", "Davet kodu bulunamadı."); }

// Which project a code leads to and whether the invite can still be used; a failed check is
// reported inside the answer, never as an error status.
Response preview_invite(Frame& f, AppState& state) {
  // The lookup below compares codes exactly, so the typed form is normalized first: " ab cd "
  // becomes "ABCD".
  const std::string code = normalize_invite_code(f.param("code"));
  // Columns are read by position below: 0 code, 1 project, 2 expiry, 3 use limit, 4 use count, 5
  // revoked. The expiry is turned into whole epoch milliseconds, the unit that check_invite_usable
  // compares. An invite of a deleted project, or of one without an organization, yields no row and
  // ends in the 404.
  auto row = sql_one(state,
                     R"(SELECT i.code,
                json_build_object('id', p.id, 'name', p.name, 'description', p.description, 'iconUrl', p."iconUrl",
                  'coverUrl', p."coverUrl",
                  'memberCount', (SELECT count(*) FROM "ProjectMember" pm WHERE pm."projectId" = p.id)::integer),
                floor(extract(epoch FROM i."expiresAt") * 1000)::bigint, i."maxUses", i."useCount", i.revoked
         FROM "ProjectInvite" i JOIN "Project" p ON p.id = i."projectId"
         WHERE i.code = $1 AND p."deletedAt" IS NULL AND p."organizationId" IS NOT NULL
         LIMIT 1)",
                     {code});
  if (!row) throw invite_not_found();

  // A null expiry or use limit means that there is none. It stays an empty optional, which makes
  // check_invite_usable skip that test.
  std::optional<std::int64_t> expires_at;
  if (!row->is_null(2)) expires_at = row->i64(2);
  std::optional<std::int32_t> max_uses;
  if (!row->is_null(3)) max_uses = static_cast<std::int32_t>(row->i64(3));
  const auto use_count = static_cast<std::int32_t>(row->i64(4));

  json::Value reason = nullptr;
  // The check reports by throwing, so its error is caught here and only the code is kept. With 5
  // uses allowed and 5 made, `reason` becomes "INVITE_FULL" and the preview is still answered. If
  // nothing is thrown, `reason` stays null.
  try {
    check_invite_usable(row->boolean(5), expires_at, max_uses, use_count);
  } catch (const ApiError& e) {
    reason = e.body.at("code");
  }

  json::Value out = json::Value::object();
  json::append_member(out, "code", row->str(0));
  json::append_member(out, "project", parse_db_json(row->text(1)));
  json::append_member(out, "expiresAt",
                      expires_at ? json::Value(format_iso_millis(*expires_at)) : json::Value(nullptr));
  json::append_member(out, "maxUses", max_uses ? json::Value(*max_uses) : json::Value(nullptr));
  json::append_member(out, "useCount", use_count);
  // "valid" has to be worked out before the next line moves `reason` away.
  json::append_member(out, "valid", reason.is_null());
  json::append_member(out, "reason", std::move(reason));
  return json_ok(out);
}

// A member leaves a project himself; its primary owner must hand it over first.
Response leave_project(Frame& f, AppState& state) {
  const ProjectScope& scope = f.scope;
  auto owner = sql_one(state, R"(SELECT "ownerId" FROM "Project" WHERE id = $1)", {scope.project_id});
  // This test comes before the removal, so the member row of the primary owner is left untouched.
  // If no project row is found the test is skipped and the removal goes ahead.
  if (owner && owner->text(0) == scope.user_id) {
    throw api_error(409, "OWNER_CANNOT_LEAVE", "Projenin sahibi ayrılamaz; önce sahipliği devret.");
  }
  remove_project_member(state, scope.organization_id, scope.project_id, scope.user_id, false);
  return json_response(201, json_object({{"projectId", scope.project_id}, {"left", true}}));
}

// Both paths lead to one handler. Each is registered with scope(), since leave_project takes the
// project, organization and user from `f.scope` and not from the path itself.
void add_leave_routes(RouteTable& routes) {
  routes.post("/projects/{projectId}/leave", "leave_project", leave_project).scope().no_body();
  routes.post("/organizations/{organizationId}/projects/{projectId}/leave", "leave_project", leave_project)
      .scope()
      .no_body();
}

}  // namespace

// The options on each route must fit what its handler reads: those using `f.scope` need scope(),
// those using `f.body` need json_body(), and those using `f.caller` are registered with bearer().
// Only the preview is public, and its handler reads nothing but the code in the path.
platform::http::Router community_router(const AppState& state) {
  RouteTable routes(state);
  routes.get("/invites/{code}", "preview_invite", preview_invite).public_route().path(invite_not_found());
  routes.post("/invites/{code}/join", "join_invite", join_invite).bearer().path(invite_not_found()).no_body();
  routes.get("/projects", "list_my_projects", list_my_projects).bearer();
  routes.post("/projects", "create_community_project", create_community_project).bearer().json_body();
  routes.post("/projects/join", "join_project_by_code", join_project_by_code).bearer().json_body();
  add_leave_routes(routes);
  routes.get("/projects/{projectId}/members", "list_project_members", list_project_members).scope();
  routes.get(std::string(ORG_PROJECT_PREFIX) + "/members", "list_project_members", list_project_members).scope();
  return routes.build();
}

}  // namespace kovra

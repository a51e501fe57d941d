// The community module's routes that name no organization: the invite preview, leaving a project
// and the router of the project routes.
#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "community/community.h"
#include "community/community_project_routes.h"
#include "community/community_rules.h"
#include "community/invite_store.h"
#include "community/membership.h"
#include "community/membership_store.h"
#include "community/organizations.h"
#include "core/body.h"
#include "core/error.h"
#include "core/response.h"
#include "projects/project_rules.h"

namespace kovra {

namespace {

using platform::http::Response;

// Built in one place so that an unknown code in preview_invite and the path rule of both invite
// routes share the same status, code and text.
ApiError invite_not_found() { return api_error(404, "INVITE_NOT_FOUND", "Davet kodu bulunamadı."); }

// Which project a code leads to and whether the invite can still be used; a failed check is
// reported inside the answer, never as an error status.
Response preview_invite(Frame& f, const AppState& state) {
  // Stored codes are matched in their normalized form, so lower case and inner spaces make no
  // difference: "abc 123" is looked up as "ABC123".
  const std::string code = normalize_invite_code(f.param("code"));
  const std::optional<InvitePreview> invite = find_invite_preview(state, code);
  if (!invite) throw invite_not_found();

  // These are references into `invite`, not copies, so `invite` has to stay alive and unchanged
  // until the answer is built.
  const std::optional<std::int64_t>& expires_at = invite->use.expires_at_millis;
  const std::optional<std::int32_t>& max_uses = invite->use.max_uses;
  const std::int32_t use_count = invite->use.use_count;

  json::Value reason = nullptr;
  try {
    // Revocation, expiry and the use limit are tested in that order, and the first failure throws.
    // The handler turns that throw into a value: a revoked invite that has also expired gives
    // "INVITE_REVOKED". Only ApiError is caught; any other exception leaves the handler.
    check_invite_usable(invite->use.revoked, expires_at, max_uses, use_count);
  } catch (const ApiError& e) {
    reason = e.body.at("code");
  }

  json::Value out = json::Value::object();
  json::append_member(out, "code", invite->code);
  json::append_member(out, "project", parse_db_json(invite->project_json));
  json::append_member(out, "expiresAt",
                      expires_at ? json::Value(format_iso_millis(*expires_at)) : json::Value(nullptr));
  json::append_member(out, "maxUses", max_uses ? json::Value(*max_uses) : json::Value(nullptr));
  json::append_member(out, "useCount", use_count);
  // `reason` is still null exactly when no check failed. It must be read here, ahead of the move
  // on the next line.
  json::append_member(out, "valid", reason.is_null());
  json::append_member(out, "reason", std::move(reason));
  return json_ok(out);
}

// A member leaves a project himself; its primary owner must hand it over first.
Response leave_project(Frame& f, const AppState& state) {
  const ProjectScope& scope = f.scope;
  const std::optional<std::string> owner_id = project_owner_id(state, scope.project_id);
  // The owner is refused before anything is removed. An empty `owner_id` does not block the call,
  // so the removal then runs as for an ordinary member.
  if (owner_id && *owner_id == scope.user_id) {
    throw api_error(409, "OWNER_CANNOT_LEAVE", "Projenin sahibi ayrılamaz; önce sahipliği devret.");
  }
  remove_project_member(state, scope.organization_id, scope.project_id, scope.user_id, false);
  return json_response(201, json_object({{"projectId", scope.project_id}, {"left", true}}));
}

// The short path and the organization path share one handler and one route name. Both need
// scope(), because leave_project reads its ids from `f.scope`.
void add_leave_routes(RouteTable& routes) {
  routes.post("/projects/{projectId}/leave", "leave_project", leave_project).scope().no_body();
  routes.post("/organizations/{organizationId}/projects/{projectId}/leave", "leave_project", leave_project)
      .scope()
      .no_body();
}

}  // namespace

// Each registration has to agree with its handler. json_body<JoinCode>() goes with the
// `f.checked<JoinCode>()` call in join_project_by_code, so the two types must be changed together.
// join_invite takes its code from the path, which is why that route has no body and does not pass
// through JoinCode. The handlers that read `f.scope` are the ones registered with scope().
platform::http::Router community_router(const AppState& state) {
  RouteTable routes(state);
  routes.get("/invites/{code}", "preview_invite", preview_invite).public_route().path(invite_not_found());
  routes.post("/invites/{code}/join", "join_invite", join_invite).bearer().path(invite_not_found()).no_body();
  routes.get("/projects", "list_my_projects", list_my_projects).bearer();
  routes.post("/projects", "create_community_project", create_community_project).bearer().json_body();
  routes.post("/projects/join", "join_project_by_code", join_project_by_code).bearer().json_body<JoinCode>();
  add_leave_routes(routes);
  routes.get("/projects/{projectId}/members", "list_project_members", list_project_members).scope();
  routes.get(std::string(ORG_PROJECT_PREFIX) + "/members", "list_project_members", list_project_members).scope();
  return routes.build();
}

}  // namespace kovra

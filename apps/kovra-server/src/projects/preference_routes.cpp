// Per-organization preferences of a user about people and channels: starred, hidden and how to be
// notified.
#include "projects/preference_routes.h"

#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/body.h"
#include "core/error.h"
#include "core/response.h"
#include "projects/activity.h"
#include "projects/preference_rules.h"
#include "projects/preference_store.h"

namespace kovra {

namespace {

using platform::http::Response;

// The role check comes before the read, so a caller with no role in the organization gets its
// error and not an empty list.
Response list_preferences(Frame& f, const AppState& state) {
  const AuthUser& caller = f.caller;
  const std::string organization_id = f.param("organizationId");
  require_organization_role(state, organization_id, caller.sub);
  return json_ok(list_user_preferences(state, caller.sub, organization_id));
}

Response set_preference(Frame& f, const AppState& state) {
  const AuthUser& caller = f.caller;
  const std::string organization_id = f.param("organizationId");
  const PreferenceChange& in = f.checked<PreferenceChange>();

  require_organization_role(state, organization_id, caller.sub);

  std::string resolved_scope;
  // A person's preference is kept per scope: with none sent it is "home", and another value must
  // be a project the caller is a member of. For a channel the sent scope is not used.
  if (in.kind == "PERSON") {
    resolved_scope = in.scope.value_or("home");
    if (resolved_scope != "home" && !is_project_member(state, ProjectId(resolved_scope), UserId(caller.sub))) {
      throw api_error(404, "PROJECT_NOT_FOUND", "Proje bulunamadı.");
    }
  }

  // A null "starred", "notify" or "hidden" is refused only here, so the errors of the role check
  // and of the project win over this 400.
  in.refuse_cleared();

  // Members absent from the body go on as empty optionals; the upsert decides whether each one
  // becomes a default or keeps the stored value.
  return json_ok(upsert_preference(state, PreferenceWrite{caller.sub, organization_id, in.kind, in.target_id,
                                                          in.starred, in.notify, in.hidden, resolved_scope}));
}

}  // namespace

platform::http::Router preferences_router(const AppState& state) {
  RouteTable routes(state);
  routes.get("/organizations/{organizationId}/preferences", "list_preferences", list_preferences).bearer().path();
  routes.put("/organizations/{organizationId}/preferences", "set_preference", set_preference)
      .bearer()
      .path()
      .json_body<PreferenceChange>();
  return routes.build();
}

}  // namespace kovra

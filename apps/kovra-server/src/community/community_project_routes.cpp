// The community module's project routes: the caller's projects, creating one without naming an
// organization, joining by an invite code and a project's member list.
#include "community/community_project_routes.h"

#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "community/community_rules.h"
#include "community/membership_store.h"
#include "community/organization_store.h"
#include "community/organizations.h"
#include "core/body.h"
#include "core/error.h"
#include "core/response.h"
#include "instance/instance_store.h"
#include "instance/server_permissions.h"
#include "projects/projects.h"

namespace kovra {

using platform::http::Response;

Response list_my_projects(Frame& f, const AppState& state) {
  const AuthUser& caller = f.caller;
  return json_rows_ok(member_project_rows(state, caller.sub));
}

Response create_community_project(Frame& f, const AppState& state) {
  const AuthUser& caller = f.caller;
  const json::Value& body = f.body;
  require_project_creation(state.db, caller.sub);

  // A named organization is taken as it is: create_project refuses one the caller is not in.
  std::optional<std::string> organization_id = ProjectOrganizationChoice::read(body).organization_id;
  if (!organization_id) organization_id = first_organization_id(state, caller.sub);
  if (!organization_id) {
    // A caller in no organization joins the default one; with no organization at all there is
    // none to join.
    join_default_organization(state.db, caller.sub);
    organization_id = first_organization_id(state, caller.sub);
    if (!organization_id) throw api_error(409, "NO_ORGANIZATION", "Bu sunucuda henüz kurulum yapılmamış.");
  }
  return json_response(201, create_project(state, *organization_id, caller.sub, body));
}

Response join_project_by_code(Frame& f, const AppState& state) {
  const AuthUser& caller = f.caller;
  return json_response(201, join_by_invite_code(state, caller.sub, f.checked<JoinCode>().code));
}

Response join_invite(Frame& f, const AppState& state) {
  return json_response(201, join_by_invite_code(state, f.caller.sub, f.param("code")));
}

Response list_project_members(Frame& f, const AppState& state) {
  const ProjectScope& scope = f.scope;
  return json_rows_ok(project_member_rows(state, scope.project_id));
}

}  // namespace kovra

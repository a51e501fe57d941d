// The routes of organizations: the caller's organizations, creating one, joining through an invite
// code and an organization's member list.
#include "access/perm.h"
#include "access/route_table.h"
#include "accounts/ctx.h"
#include "community/community_rules.h"
#include "community/membership_store.h"
#include "community/organization_store.h"
#include "community/organizations.h"
#include "core/body.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/response.h"
#include "core/sql.h"
#include "http/url.h"
#include "instance/server_permissions.h"

namespace kovra {

namespace {

using platform::http::Response;

Response list_my_organizations(Frame& f, const AppState& state) {
  const AuthUser& caller = f.caller;
  json::Value out = json::Value::array();
  for (const auto& organization : organization_memberships(state, caller.sub)) {
    json::Value item = json::Value::object();
    json::append_member(item, "id", organization.id);
    json::append_member(item, "name", organization.name);
    json::append_member(item, "slug", organization.slug);
    json::append_member(item, "role", organization.role);
    out.push_back(std::move(item));
  }
  return json_ok(out);
}

Response create_organization(Frame& f, const AppState& state) {
  const AuthUser& caller = f.caller;
  require_server_permission(state.db, caller.sub, ServerPermKey::ADMIN);
  const auto in = NewOrganization::read(f.body);
  const std::string& stored_name = in.name;
  const std::string& stored_slug = in.slug;

  if (organization_slug_taken(state, stored_slug)) throw slug_taken_error();
  const std::string id = random_uuid_v4();
  const std::string now = utc_now_millis_text();
  // An address that another creation took since the check answers as it would a moment later.
  std::optional<json::Value> created = sql_transaction(state, [&](pg::Transaction& tx) {
    return insert_organization(tx, id, stored_name, stored_slug, caller.sub, now);
  });
  if (!created) throw slug_taken_error();
  json::Value organization = std::move(*created);
  json::append_member(organization, "role", "OWNER");
  return json_response(201, organization);
}

Response join_organization(Frame& f, const AppState& state) {
  const AuthUser& caller = f.caller;
  const json::Value joined = join_by_invite_code(state, caller.sub, f.checked<JoinCode>().code);

  // The organization as the caller now sees it, followed by the project of the join.
  const auto organization = joined.find("organization");
  json::Value out = organization != joined.end() && organization->is_object() ? *organization : json::Value::object();
  for (const char* key : {"projectId", "project", "joined"}) {
    const auto it = joined.find(key);
    const json::Value value = it != joined.end() ? *it : json::Value(nullptr);
    if (out.contains(key)) {
      out[key] = value;
    } else {
      json::append_member(out, key, value);
    }
  }
  return json_response(201, out);
}

// The caller himself and the organization's members who share a live project of it with him; with
// a project filter, the organization's members in that project.
Response list_organization_members(Frame& f, const AppState& state) {
  const AuthUser& caller = f.caller;
  const std::string& organization_id = f.param("organizationId");
  const auto query = platform::http::parse_form(f.request().query);
  if (!query) return Response::text(400, "Failed to deserialize query string");
  require_organization_role(state, organization_id, caller.sub);
  std::optional<std::string> project_id;
  for (const auto& [name, value] : *query) {
    if (name == "projectId") project_id = value;  // a repeated name keeps its last value
  }
  if (project_id && project_id->empty()) project_id.reset();
  if (project_id)
    require_project_member(state, ProjectId(*project_id), OrganizationId(organization_id), UserId(caller.sub));

  return json_rows_ok(organization_member_rows(state, organization_id, project_id, caller.sub));
}

}  // namespace

platform::http::Router organizations_router(const AppState& state) {
  RouteTable routes(state);
  routes.get("/organizations", "list_my_organizations", list_my_organizations).bearer();
  routes.post("/organizations", "create_organization", create_organization).bearer().json_body();
  routes.post("/organizations/join", "join_organization", join_organization).bearer().json_body<JoinCode>();
  routes.get("/organizations/{organizationId}/members", "list_organization_members", list_organization_members)
      .bearer()
      .path();
  return routes.build();
}

}  // namespace kovra

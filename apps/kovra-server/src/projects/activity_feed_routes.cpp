// The reading side of the activity feed: the caller's entries with their unread count, and marking
// entries read.
#include "projects/activity_feed_routes.h"

#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/response.h"
#include "http/url.h"
#include "projects/activity.h"
#include "projects/activity_store.h"

namespace kovra {

namespace {

using platform::http::Response;

json::Value ok_body() {
  json::Value out = json::Value::object();
  json::append_member(out, "ok", true);
  return out;
}

Response list_activity(Frame& f, const AppState& state) {
  const AuthUser& caller = f.caller;
  // The query is parsed before the role check, so a malformed one answers 400 even to a caller
  // outside the organization.
  auto query = platform::http::parse_form(f.request().query);
  if (!query) return Response::text(400, "Failed to deserialize query string");
  const std::string organization_id = f.param("organizationId");
  // The returned role is ignored: any role may read the feed, and the call matters for the 404 it
  // throws.
  require_organization_role(state, organization_id, caller.sub);

  const std::string* limit = nullptr;
  for (const auto& [name, value] : *query) {
    // Points into query, which therefore has to stay alive until activity_page_size has read the
    // value.
    if (name == "limit") limit = &value;  // a repeated name keeps its last value
  }
  const std::int64_t page = activity_page_size(limit);

  json::Value items = list_activity_items(state, organization_id, caller.sub, page);
  // Counted separately from the page and not bounded by its size: with 75 visible unread entries
  // and a page of 60, the answer holds 60 items and an unread count of 75.
  const std::int64_t unread = count_unread_activity(state, organization_id, caller.sub);
  json::Value out = json::Value::object();
  json::append_member(out, "items", std::move(items));
  json::append_member(out, "unread", unread);
  return json_ok(out);
}

Response mark_all_activity_read(Frame& f, const AppState& state) {
  const AuthUser& caller = f.caller;
  const std::string organization_id = f.param("organizationId");
  require_organization_role(state, organization_id, caller.sub);
  set_all_activity_read(state, organization_id, caller.sub);
  return json_response(201, ok_body());
}

// The role check covers the organization in the path, while the update matches the entry by its id
// and the caller's. It reports nothing back, so an unknown id or somebody else's entry also
// answers 201 with ok, and no row changes.
Response mark_activity_read(Frame& f, const AppState& state) {
  const AuthUser& caller = f.caller;
  const std::string organization_id = f.param("organizationId");
  const std::string activity_id = f.param("activityId");
  require_organization_role(state, organization_id, caller.sub);
  set_activity_read(state, activity_id, caller.sub);
  return json_response(201, ok_body());
}

}  // namespace

// Each handler reads f.caller without a check of its own, and each route is declared with
// bearer(). The two POST paths differ in their number of segments, so "read" can't be taken for an
// activityId.
platform::http::Router activity_router(const AppState& state) {
  RouteTable routes(state);
  routes.get("/organizations/{organizationId}/activity", "list_activity", list_activity).bearer().path();
  routes.post("/organizations/{organizationId}/activity/read", "mark_all_activity_read", mark_all_activity_read)
      .bearer()
      .path()
      .no_body();
  routes.post("/organizations/{organizationId}/activity/{activityId}/read", "mark_activity_read", mark_activity_read)
      .bearer()
      .path()
      .no_body();
  return routes.build();
}

}  // namespace kovra

// The reading side of the activity feed: the caller's entries with their unread count, and marking
// entries read.
#include "projects/activity_feed_routes.h"

#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/js.h"
#include "core/response.h"
#include "http/url.h"
#include "projects/activity.h"

#include <algorithm>
#include <cmath>

namespace kovra {

namespace {

using platform::http::Response;

json::Value ok_body() {
  json::Value out = json::Value::object();
  json::append_member(out, "ok", true);
  return out;
}

Response list_activity(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  auto query = platform::http::parse_form(f.request().query);
  if (!query) return Response::text(400, "Failed to deserialize query string");
  const std::string organization_id = f.param("organizationId");
  require_organization_role(state, organization_id, caller.sub);

  const std::string* limit = nullptr;
  for (const auto& [name, value] : *query) {
    if (name == "limit") limit = &value;  // a repeated name keeps its last value
  }
  const std::int64_t page = activity_page_size(limit);

  static const std::string items_sql = join_sql({"SELECT ", ACTIVITY_JSON_SQL, R"( FROM "Activity" a
      WHERE a."organizationId" = $1 AND a."userId" = $2 AND )",
                                                 ACTIVITY_VISIBLE_SQL, R"(
      ORDER BY a."createdAt" DESC LIMIT $3::bigint)"});
  static const std::string unread_sql = join_sql({R"(SELECT count(*) FROM "Activity" a
      WHERE a."organizationId" = $1 AND a."userId" = $2 AND a."readAt" IS NULL AND )",
                                                  ACTIVITY_VISIBLE_SQL});

  json::Value items = parse_db_json_rows(sql_all(state, items_sql, {organization_id, caller.sub, page}));
  auto unread = sql_one(state, unread_sql, {organization_id, caller.sub});
  json::Value out = json::Value::object();
  json::append_member(out, "items", std::move(items));
  json::append_member(out, "unread", unread ? unread->i64(0) : 0);
  return json_ok(out);
}

Response mark_all_activity_read(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  const std::string organization_id = f.param("organizationId");
  require_organization_role(state, organization_id, caller.sub);
  sql_exec(state, R"(UPDATE "Activity" SET "readAt" = $3::timestamp(3)
                    WHERE "organizationId" = $1 AND "userId" = $2 AND "readAt" IS NULL)",
           {organization_id, caller.sub, utc_now_millis_text()});
  return json_response(201, ok_body());
}

Response mark_activity_read(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  const std::string organization_id = f.param("organizationId");
  const std::string activity_id = f.param("activityId");
  require_organization_role(state, organization_id, caller.sub);
  sql_exec(state, R"(UPDATE "Activity" SET "readAt" = $3::timestamp(3) WHERE id = $1 AND "userId" = $2)",
           {activity_id, caller.sub, utc_now_millis_text()});
  return json_response(201, ok_body());
}

}  // namespace

const char* const ACTIVITY_VISIBLE_SQL =
    R"((a."projectId" IS NULL OR EXISTS (
          SELECT 1 FROM "ProjectMember" vm JOIN "Project" vp ON vp.id = vm."projectId"
          WHERE vm."projectId" = a."projectId" AND vm."userId" = a."userId" AND vp."deletedAt" IS NULL)))";

std::int64_t activity_page_size(const std::string* limit) {
  double n = 60;
  if (limit) {
    const std::optional<double> parsed = parse_js_number(*limit);
    if (parsed && *parsed != 0) n = *parsed;
  }
  n = std::min(200.0, std::max(1.0, n));
  return static_cast<std::int64_t>(std::trunc(n));
}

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

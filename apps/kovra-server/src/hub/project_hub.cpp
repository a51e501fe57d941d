#include "hub/project_hub.h"

#include "access/perm.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/js.h"
#include "core/modules.h"
#include "core/routes.h"
#include "core/scope.h"
#include "hub/hub_routes.h"
#include "messages/message_json.h"
#include "realtime/realtime.h"

namespace kovra {

namespace {

using Request = http::Request;
using Response = http::Response;

constexpr int SUMMARY_POSTS = 60;

json::Value ok_answer() { return json_object({{"ok", true}}); }

// --- handlers ----------------------------------------------------------------------------------

Response get_project_hub(Request& request, AppState& state) {
  const HubPath path = read_hub_path(request, state);
  return json_ok(hub_summary(state, path.user_id, path.organization_id, path.project_id));
}

Response delete_hub_post(Request& request, AppState& state) {
  const HubPath path = read_hub_path(request, state, "postId");
  const HubRights rights = hub_access(state, path.organization_id, path.project_id, path.user_id);
  const std::string author_id = require_hub_post(state, path.target_id, path.project_id);
  if (author_id != path.user_id && !rights.manage) {
    throw api_error(404, "PERMISSION_DENIED", "Bu gönderiyi silemezsin.");
  }
  if (sql_exec(state, R"(DELETE FROM "ProjectPost" WHERE id = $1)", {path.target_id}).affected() == 0) {
    throw record_missing_error("ProjectPost");
  }
  emit_hub_changed(state, path.organization_id, path.project_id, "posts");
  return json_ok(ok_answer());
}

Response delete_review(Request& request, AppState& state) {
  const HubPath path = read_hub_path(request, state);
  hub_access(state, path.organization_id, path.project_id, path.user_id);
  sql_exec(state, R"(DELETE FROM "ProjectReview" WHERE "projectId" = $1 AND "userId" = $2)",
           {path.project_id, path.user_id});
  emit_hub_changed(state, path.organization_id, path.project_id, "reviews");
  return json_ok(ok_answer());
}

Response delete_achievement(Request& request, AppState& state) {
  const HubPath path = read_hub_path(request, state, "achievementId");
  const HubRights rights = hub_access(state, path.organization_id, path.project_id, path.user_id);
  if (!rights.manage) throw api_error(404, "PERMISSION_DENIED", "Başarım silme yetkin yok.");
  if (sql_exec(state, R"(DELETE FROM "ProjectAchievement" WHERE id = $1 AND "projectId" = $2)",
               {path.target_id, path.project_id})
          .affected() == 0) {
    throw api_error(404, "ACHIEVEMENT_NOT_FOUND", "Başarım bulunamadı.");
  }
  emit_hub_changed(state, path.organization_id, path.project_id, "achievements");
  return json_ok(ok_answer());
}

// {mine, lastPlayedAt, team, players}: the caller's seconds over all of the caller's installs,
// and the seconds and number of the users who have played at all.
json::Value playtime(const AppState& state, const std::string& project_id, const std::string& user_id) {
  static const std::string mine_sql = join_sql({R"(SELECT COALESCE(SUM(i."playSeconds"), 0)::bigint, )",
                                                iso_timestamp_sql(R"(MAX(i."lastLaunchedAt"))"),
                                                R"( FROM "ReleaseInstall" i WHERE i."projectId" = $1 AND i."userId" = $2)"});
  const auto mine = sql_one(state, mine_sql, {project_id, user_id});
  const auto team = sql_one(state, R"(SELECT COALESCE(SUM(g.seconds), 0)::bigint, COUNT(*)
      FROM (SELECT SUM(i."playSeconds")::bigint AS seconds FROM "ReleaseInstall" i
            WHERE i."projectId" = $1 AND i."playSeconds" > 0 GROUP BY i."userId") g)",
                            {project_id});
  json::Value out = json::Value::object();
  json::append_member(out, "mine", mine ? mine->i64(0) : 0);
  json::append_member(out, "lastPlayedAt", mine && !mine->is_null(1) ? json::Value(mine->str(1)) : json::Value());
  json::append_member(out, "team", team ? team->i64(0) : 0);
  json::append_member(out, "players", team ? team->i64(1) : 0);
  return out;
}

}  // namespace

HubPath read_hub_path(const http::Request& request, const AppState& state, std::string_view target) {
  const AuthUser caller = auth_extractor(request, state);
  const PathParams params = decoded_params(request);
  return {caller.sub, path_param(params, "organizationId"), path_param(params, "projectId"),
          target.empty() ? std::string() : path_param(params, target)};
}

std::optional<std::string> opt_trimmed_text(const json::Value& body, std::string_view key) {
  const json::Value* v = find_member(body, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(trim_text(v->get_ref<const std::string&>()));
}

HubRights hub_access(const AppState& state, const std::string& organization_id, const std::string& project_id,
                     const std::string& user_id) {
  // The membership statement joins the live project of the organization, so it also answers
  // whether that project row exists.
  require_project_member(state, project_id, organization_id, user_id);
  const ProjectAccess access = load_project_access(state, project_id, user_id);
  HubRights rights;
  rights.manage = access.has("channel.manage");
  rights.post = rights.manage || access.has("release.publish");
  return rights;
}

std::string require_hub_post(const AppState& state, const std::string& post_id, const std::string& project_id) {
  auto row = sql_one(state, R"(SELECT "authorId" FROM "ProjectPost" WHERE id = $1 AND "projectId" = $2)",
                     {post_id, project_id});
  if (!row) throw api_error(404, "POST_NOT_FOUND", "Gönderi bulunamadı.");
  return row->str(0);
}

void require_achievement(const AppState& state, const std::string& achievement_id, const std::string& project_id) {
  if (!sql_one(state, R"(SELECT 1 FROM "ProjectAchievement" WHERE id = $1 AND "projectId" = $2)",
               {achievement_id, project_id})) {
    throw api_error(404, "ACHIEVEMENT_NOT_FOUND", "Başarım bulunamadı.");
  }
}

void emit_hub_changed(const AppState& state, const std::string& organization_id, const std::string& project_id,
                      const std::string& what) {
  emit_to_project(state, organization_id, project_id, "hub:changed",
                  json_object({{"projectId", project_id}, {"what", what}}));
}

NullableString empty_to_null(const std::optional<std::string>& text) {
  if (!text) return {};
  if (text->empty()) return {NullableString::Kind::null, {}};
  return {NullableString::Kind::text, *text};
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

json::Value hub_summary(const AppState& state, const std::string& user_id, const std::string& organization_id,
                        const std::string& project_id) {
  const HubRights rights = hub_access(state, organization_id, project_id, user_id);

  static const std::string posts_sql =
      join_sql({"SELECT ", hub_post_json_sql(), R"( FROM "ProjectPost" x WHERE x."projectId" = $1
                 ORDER BY x."createdAt" DESC LIMIT )",
                std::to_string(SUMMARY_POSTS)});
  static const std::string achievements_sql = join_sql(
      {"SELECT ", achievement_json_sql(true),
       R"( FROM "ProjectAchievement" x WHERE x."projectId" = $1 ORDER BY x."createdAt" ASC)"});
  static const std::string reviews_sql = join_sql(
      {"SELECT ", review_json_sql(), R"( FROM "ProjectReview" x WHERE x."projectId" = $1 ORDER BY x."updatedAt" DESC)"});

  json::Value posts = parse_db_json_rows(sql_all(state, posts_sql, {project_id}));
  json::Value achievements = json::Value::array();
  for (const auto& row : sql_all(state, achievements_sql, {project_id})) {
    achievements.push_back(mark_unlocked_by_me(parse_db_json(row.text(0)), user_id));
  }
  json::Value reviews = parse_db_json_rows(sql_all(state, reviews_sql, {project_id}));

  json::Value summary = json::Value::object();
  json::append_member(summary, "posts", std::move(posts));
  json::append_member(summary, "achievements", std::move(achievements));
  json::append_member(summary, "reviews", std::move(reviews));
  json::append_member(summary, "playtime", playtime(state, project_id, user_id));
  json::append_member(summary, "permissions",
                      json_object({{"post", rights.post}, {"manage", rights.manage}, {"review", true}}));
  return summary;
}

platform::http::Router project_hub_router(const AppState& state) {
  const std::string base = std::string(ORG_PROJECT_PREFIX) + "/hub";
  RouteTable routes(state);
  routes.get(base, "get_project_hub", get_project_hub)
      .post(base + "/posts", "create_hub_post", create_hub_post)
      .patch(base + "/posts/{postId}", "update_hub_post", update_hub_post)
      .del(base + "/posts/{postId}", "delete_hub_post", delete_hub_post)
      .post(base + "/achievements", "create_achievement", create_achievement)
      .patch(base + "/achievements/{achievementId}", "update_achievement", update_achievement)
      .del(base + "/achievements/{achievementId}", "delete_achievement", delete_achievement)
      .post(base + "/achievements/{achievementId}/unlock", "set_achievement_unlock", set_achievement_unlock)
      .put(base + "/reviews", "put_review", put_review)
      .del(base + "/reviews", "delete_review", delete_review);
  return routes.build();
}

}  // namespace kovra

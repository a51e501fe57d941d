// The project hub: posts, achievements and unlocks, reviews and play time, and their change notice.
#include "hub/project_hub.h"

#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/error.h"
#include "core/response.h"
#include "core/trim.h"
#include "hub/hub_routes.h"
#include "messages/message_store.h"
#include "stream/emit.h"

namespace kovra {

namespace {

using Response = http::Response;

// Serves the hub's summary and deletions, and holds the guard, lookups and text helpers around
// them. A request enters through project_hub_router, its handler reads the ids with read_hub_path,
// and hub_access settles membership and rights before hub data is touched. A deletion then changes
// the database, sends the change notice and answers, in that order, so a refusal thrown on the way
// leaves no notice behind. The summary is one SQL statement whose JSON text becomes the response
// body. The constant caps how many of the newest posts it carries.
constexpr int SUMMARY_POSTS = 60;

json::Value ok_answer() { return json_object({{"ok", true}}); }

// --- handlers ----------------------------------------------------------------------------------

Response get_project_hub(Frame& f, AppState& state) {
  const HubPath path = read_hub_path(f);
  // There is no guard call here because hub_summary runs hub_access itself before it queries.
  return json_text_response(200, hub_summary(state, path.user_id, path.organization_id, path.project_id));
}

Response delete_hub_post(Frame& f, AppState& state) {
  const HubPath path = read_hub_path(f, "postId");
  // Membership is settled before the post is looked up, so an outsider is refused for the project
  // and learns nothing about the post id.
  const HubRights rights = hub_access(state, path.organization_id, path.project_id, path.user_id);
  const std::string author_id = require_hub_post(state, path.target_id, path.project_id);
  // Authors may delete their own posts without any right, and channel managers may delete
  // anyone's. A caller who is neither is refused, even with the right to post.
  if (author_id != path.user_id && !rights.manage) {
    throw api_error(404, "PERMISSION_DENIED", "Bu gönderiyi silemezsin.");
  }
  // The id alone is enough because require_hub_post has just matched it with the project. No
  // affected row means that the post was deleted after that lookup, and the throw then skips the
  // notice.
  if (sql_exec(state, R"(DELETE FROM "ProjectPost" WHERE id = $1)", {path.target_id}).affected() == 0) {
    throw record_missing_error("ProjectPost");
  }
  emit_hub_changed(state, path.organization_id, path.project_id, "posts");
  return json_ok(ok_answer());
}

Response delete_review(Frame& f, AppState& state) {
  const HubPath path = read_hub_path(f);
  // Called for its refusal of non-members; the rights it returns are not needed, since callers can
  // delete only their own review.
  hub_access(state, path.organization_id, path.project_id, path.user_id);
  // The affected count is ignored, so deleting a review that was never written still answers ok
  // and still sends the notice.
  sql_exec(state, R"(DELETE FROM "ProjectReview" WHERE "projectId" = $1 AND "userId" = $2)",
           {path.project_id, path.user_id});
  emit_hub_changed(state, path.organization_id, path.project_id, "reviews");
  return json_ok(ok_answer());
}

Response delete_achievement(Frame& f, AppState& state) {
  const HubPath path = read_hub_path(f, "achievementId");
  const HubRights rights = hub_access(state, path.organization_id, path.project_id, path.user_id);
  if (!rights.manage) throw api_error(404, "PERMISSION_DENIED", "Başarım silme yetkin yok.");
  // The WHERE names the project too, so no lookup comes first: an unknown id, another project's
  // achievement and one already deleted all end in the same 404.
  if (sql_exec(state, R"(DELETE FROM "ProjectAchievement" WHERE id = $1 AND "projectId" = $2)",
               {path.target_id, path.project_id})
          .affected() == 0) {
    throw api_error(404, "ACHIEVEMENT_NOT_FOUND", "Başarım bulunamadı.");
  }
  emit_hub_changed(state, path.organization_id, path.project_id, "achievements");
  return json_ok(ok_answer());
}

}  // namespace

// The values are positional and are all strings, so their order must follow the fields of HubPath;
// a swap would still compile. The target is the name of a path parameter, such as "postId", and
// without one target_id stays empty.
HubPath read_hub_path(const Frame& f, std::string_view target) {
  return {f.caller.sub, f.param("organizationId"), f.param("projectId"),
          target.empty() ? std::string() : f.param(target)};
}

// An absent key, a null and a value of another type all give none, so the caller cannot tell them
// apart. A text that trims down to nothing comes back as an empty string, not as none.
std::optional<std::string> opt_trimmed_text(const json::Value& body, std::string_view key) {
  const json::Value* v = find_member(body, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(trim_text(v->get_ref<const std::string&>()));
}

HubRights hub_access(const AppState& state, const std::string& organization_id, const std::string& project_id,
                     const std::string& user_id) {
  // The member row is read with the live project of the organization, so it also answers whether
  // that project row exists.
  const ProjectAccess access = load_project_member_access(state, project_id, organization_id, user_id);
  HubRights rights;
  // Managing implies posting, so manage is worked out first. With only RELEASE_PUBLISH the result
  // is post true and manage false; with only CHANNEL_MANAGE both are true; with neither both stay
  // false and nothing is thrown, as a plain member may still read and review.
  rights.manage = access.has(perm::CHANNEL_MANAGE);
  rights.post = rights.manage || access.has(perm::RELEASE_PUBLISH);
  return rights;
}

std::string require_hub_post(const AppState& state, const std::string& post_id, const std::string& project_id) {
  // Matching on the project as well keeps a post id of another project from passing under this
  // one. The author is returned so that the caller can decide on ownership without a second query.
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
  // The project id is used twice, to pick the recipients and inside the event. The event names the
  // part that changed and carries none of its rows.
  emit_to_project(state, organization_id, project_id, events::hub_changed(project_id, what));
}

// Keeps three cases apart: none gives a default NullableString, an empty text gives the null kind,
// and "abc" gives the text kind with "abc". An empty text therefore never travels on as text.
NullableString empty_to_null(const std::optional<std::string>& text) {
  if (!text) return {};
  if (text->empty()) return {NullableString::Kind::null, {}};
  return {NullableString::Kind::text, *text};
}

// Folds none and empty text into none, so unlike empty_to_null it loses whether a text was given
// at all.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::string hub_summary(const AppState& state, const std::string& user_id, const std::string& organization_id,
                        const std::string& project_id) {
  // Must come first: it throws for a non-member before any hub data is read, and its two rights
  // are bound into the statement for the "permissions" object.
  const HubRights rights = hub_access(state, organization_id, project_id, user_id);

  // One statement builds the whole answer, $1 the project, $2 the caller, $3 and $4 the rights.
  // Play time: the caller's seconds over all of the caller's installs, and the seconds and number
  // of the users who have played at all.
  static const std::string sql = join_sql({
      R"(SELECT json_build_object(
        'posts', (SELECT COALESCE(json_agg(p.j ORDER BY p.k DESC), '[]'::json)
                  FROM (SELECT )",
      hub_post_json_sql(), R"( AS j, x."createdAt" AS k FROM "ProjectPost" x
                        WHERE x."projectId" = $1 ORDER BY x."createdAt" DESC LIMIT )",
      std::to_string(SUMMARY_POSTS), R"() p),
        'achievements', (SELECT COALESCE(json_agg()",
      achievement_seen_by_json_sql(), R"( ORDER BY x."createdAt" ASC), '[]'::json)
                         FROM "ProjectAchievement" x WHERE x."projectId" = $1),
        'reviews', (SELECT COALESCE(json_agg()",
      review_json_sql(), R"( ORDER BY x."updatedAt" DESC), '[]'::json)
                    FROM "ProjectReview" x WHERE x."projectId" = $1),
        'playtime', (SELECT json_build_object('mine', COALESCE(SUM(i."playSeconds"), 0)::bigint,
                                              'lastPlayedAt', )",
      iso_timestamp_sql(R"(MAX(i."lastLaunchedAt"))"), R"(,
                                              'team', team.seconds, 'players', team.players)
                     FROM (SELECT COALESCE(SUM(g.seconds), 0)::bigint AS seconds, COUNT(*) AS players
                           FROM (SELECT SUM(t."playSeconds")::bigint AS seconds FROM "ReleaseInstall" t
                                 WHERE t."projectId" = $1 AND t."playSeconds" > 0 GROUP BY t."userId") g) team
                     LEFT JOIN "ReleaseInstall" i ON i."projectId" = $1 AND i."userId" = $2
                     GROUP BY team.seconds, team.players),
        'permissions', json_build_object('post', $3::boolean, 'manage', $4::boolean, 'review', true)))"});
  // The order fixes the parameter numbers, and the achievement fragment relies on the caller being
  // $2. The outermost SELECT has no FROM, so there is one row to read even when the hub is empty.
  const auto row = sql_one(state, sql, {project_id, user_id, rights.post, rights.manage});
  return json::compact(row->text(0));
}

// The names in braces must equal those the handlers pass to read_hub_path, such as {postId} for
// "postId". Routes that take a body add json_body; the GET and the DELETE routes do not.
platform::http::Router project_hub_router(const AppState& state) {
  const std::string base = std::string(ORG_PROJECT_PREFIX) + "/hub";
  RouteTable routes(state);
  routes.get(base, "get_project_hub", get_project_hub).bearer().path();
  routes.post(base + "/posts", "create_hub_post", create_hub_post).bearer().path().json_body();
  routes.patch(base + "/posts/{postId}", "update_hub_post", update_hub_post).bearer().path().json_body();
  routes.del(base + "/posts/{postId}", "delete_hub_post", delete_hub_post).bearer().path();
  routes.post(base + "/achievements", "create_achievement", create_achievement).bearer().path().json_body();
  routes.patch(base + "/achievements/{achievementId}", "update_achievement", update_achievement)
      .bearer()
      .path()
      .json_body();
  routes.del(base + "/achievements/{achievementId}", "delete_achievement", delete_achievement).bearer().path();
  routes.post(base + "/achievements/{achievementId}/unlock", "set_achievement_unlock", set_achievement_unlock)
      .bearer()
      .path()
      .json_body();
  // The path has no review id, because the project and the caller together identify the review.
  routes.put(base + "/reviews", "put_review", put_review).bearer().path().json_body();
  routes.del(base + "/reviews", "delete_review", delete_review).bearer().path();
  return routes.build();
}

}  // namespace kovra

// The project hub's routes: the hub summary, deleting posts, reviews and achievements, the guard
// and lookups every hub route shares, and the hub's router.
#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/error.h"
#include "core/response.h"
#include "hub/hub_routes.h"
#include "hub/hub_rules.h"
#include "hub/hub_store.h"
#include "hub/project_hub.h"
#include "messages/message_store.h"
#include "stream/emit.h"

namespace kovra {

namespace {

using Response = http::Response;

// Handles the hub's requests on top of the statements in the hub store. The router binds each path
// to a handler, which reads its ids with read_hub_path and passes hub_access before it touches hub
// data. Deletions then call the store, turn its false or none into an ApiError, and send the
// change notice only once the store call has succeeded. The body helpers translate a
// NullableString into the form that the store's partial updates expect.
json::Value ok_answer() { return json_object({{"ok", true}}); }

// --- handlers ----------------------------------------------------------------------------------

Response get_project_hub(Frame& f, const AppState& state) {
  const HubPath path = read_hub_path(f);
  // The guard runs inside hub_summary, so it is not repeated here.
  return json_text_response(200, hub_summary(state, path.user_id, path.organization_id, path.project_id));
}

Response delete_hub_post(Frame& f, const AppState& state) {
  const HubPath path = read_hub_path(f, "postId");
  const HubRights rights = hub_access(state, path.organization_id, path.project_id, path.user_id);
  const std::string author_id = require_hub_post(state, path.target_id, path.project_id);
  // Either condition is enough: being the author or holding manage. The author id comes from the
  // lookup above, which has also tied the post to this project.
  if (author_id != path.user_id && !rights.manage) {
    throw api_error(404, "PERMISSION_DENIED", "Bu gönderiyi silemezsin.");
  }
  // The store deletes by id alone and gives false if the post vanished after the lookup; the throw
  // keeps a notice from going out for it.
  if (!delete_hub_post_row(state, path.target_id)) throw record_missing_error("ProjectPost");
  emit_hub_changed(state, path.organization_id, path.project_id, "posts");
  return json_ok(ok_answer());
}

Response delete_review(Frame& f, const AppState& state) {
  const HubPath path = read_hub_path(f);
  // The result is dropped on purpose: only the membership check matters, as the delete below is
  // bound to the caller's own review.
  hub_access(state, path.organization_id, path.project_id, path.user_id);
  delete_hub_review(state, path.project_id, path.user_id);
  emit_hub_changed(state, path.organization_id, path.project_id, "reviews");
  return json_ok(ok_answer());
}

Response delete_achievement(Frame& f, const AppState& state) {
  const HubPath path = read_hub_path(f, "achievementId");
  const HubRights rights = hub_access(state, path.organization_id, path.project_id, path.user_id);
  if (!rights.manage) throw api_error(404, "PERMISSION_DENIED", "Başarım silme yetkin yok.");
  // The store checks the project within the delete itself, so its false covers both an unknown id
  // and an achievement of another project.
  if (!delete_achievement_row(state, path.target_id, path.project_id)) {
    throw api_error(404, "ACHIEVEMENT_NOT_FOUND", "Başarım bulunamadı.");
  }
  emit_hub_changed(state, path.organization_id, path.project_id, "achievements");
  return json_ok(ok_answer());
}

}  // namespace

// Fills HubPath by position, so the order here must follow its fields. An empty target skips the
// parameter lookup, for routes that name no post or achievement.
HubPath read_hub_path(const Frame& f, std::string_view target) {
  return {f.caller.sub, f.param("organizationId"), f.param("projectId"),
          target.empty() ? std::string() : f.param(target)};
}

HubRights hub_access(const AppState& state, const std::string& organization_id, const std::string& project_id,
                     const std::string& user_id) {
  // The member row is read with the live project of the organization, so it also answers whether
  // that project row exists.
  const ProjectAccess access =
      load_project_member_access(state, ProjectId(project_id), OrganizationId(organization_id), UserId(user_id));
  HubRights rights;
  rights.manage = access.has(perm::CHANNEL_MANAGE);
  // A manager may post without holding RELEASE_PUBLISH. A member with neither permission gets both
  // rights false and is still let through, so handlers that need a right must test it themselves.
  rights.post = rights.manage || access.has(perm::RELEASE_PUBLISH);
  return rights;
}

std::string require_hub_post(const AppState& state, const std::string& post_id, const std::string& project_id) {
  std::optional<std::string> author_id = hub_post_author_id(state, post_id, project_id);
  if (!author_id) throw api_error(404, "POST_NOT_FOUND", "Gönderi bulunamadı.");
  // The optional is known to be filled here, and it is not const, so its string can be moved out
  // instead of copied.
  return std::move(*author_id);
}

void require_achievement(const AppState& state, const std::string& achievement_id, const std::string& project_id) {
  if (!hub_achievement_exists(state, achievement_id, project_id)) {
    throw api_error(404, "ACHIEVEMENT_NOT_FOUND", "Başarım bulunamadı.");
  }
}

void emit_hub_changed(const AppState& state, const std::string& organization_id, const std::string& project_id,
                      const std::string& what) {
  // The wrapped id types keep the two strings from being swapped, while the event itself takes the
  // plain project id.
  emit_to_project(state, OrganizationId(organization_id), ProjectId(project_id), events::hub_changed(project_id, what));
}

// Absent and null both come out as none; column_change is the one that keeps them apart.
std::optional<std::string> stored_text(const NullableString& value) {
  return value.has_text() ? std::optional<std::string>(value.text) : std::nullopt;
}

// An absent field gives {false, none} and the column is kept, a null gives {true, none} and the
// column becomes NULL, and the text "abc" gives {true, "abc"}. These are the flag and value pairs
// that the CASE expressions of the store's updates read.
ColumnChange column_change(const NullableString& value) { return {!value.is_absent(), stored_text(value)}; }

std::string hub_summary(const AppState& state, const std::string& user_id, const std::string& organization_id,
                        const std::string& project_id) {
  // The store checks no membership, so this call has to stay ahead of hub_summary_json.
  const HubRights rights = hub_access(state, organization_id, project_id, user_id);
  return hub_summary_json(state, project_id, user_id, rights.post, rights.manage);
}

platform::http::Router project_hub_router(const AppState& state) {
  const std::string base = std::string(ORG_PROJECT_PREFIX) + "/hub";
  RouteTable routes(state);
  routes.get(base, "get_project_hub", get_project_hub).bearer().path();
  // Creating and updating a post share one body type, and the achievement routes below do the same
  // with theirs.
  routes.post(base + "/posts", "create_hub_post", create_hub_post).bearer().path().json_body<HubPostBody>();
  routes.patch(base + "/posts/{postId}", "update_hub_post", update_hub_post).bearer().path().json_body<HubPostBody>();
  routes.del(base + "/posts/{postId}", "delete_hub_post", delete_hub_post).bearer().path();
  routes.post(base + "/achievements", "create_achievement", create_achievement)
      .bearer()
      .path()
      .json_body<AchievementBody>();
  routes.patch(base + "/achievements/{achievementId}", "update_achievement", update_achievement)
      .bearer()
      .path()
      .json_body<AchievementBody>();
  routes.del(base + "/achievements/{achievementId}", "delete_achievement", delete_achievement).bearer().path();
  routes.post(base + "/achievements/{achievementId}/unlock", "set_achievement_unlock", set_achievement_unlock)
      .bearer()
      .path()
      .json_body<AchievementUnlockBody>();
  // PUT suits the upsert behind a review: there is one per user and project, so the path needs no
  // review id.
  routes.put(base + "/reviews", "put_review", put_review).bearer().path().json_body<ReviewBody>();
  routes.del(base + "/reviews", "delete_review", delete_review).bearer().path();
  return routes.build();
}

}  // namespace kovra

// The project hub: posts, achievements and unlocks, reviews and play time, and the pieces its
// routes share with the release flow (the guard, the post JSON and the change notice).
//
// The JSON objects are built by the database (json_build_object over a row aliased x, so the keys
// keep their order); only unlockedByMe is added here. Every refusal is thrown as ApiError.
#pragma once

#include "core/body.h"
#include "core/state.h"
#include "http/router.h"
#include "json/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace kovra {

namespace json = platform::json;

// The caller's two hub rights, derived from the effective project permissions on every request.
struct HubRights {
  bool post = false;    // release.publish or channel.manage
  bool manage = false;  // channel.manage
};

// The guard of every hub route: membership of that live project of that organization (404
// PROJECT_NOT_FOUND), then the caller's effective permissions. Refuses nobody for lack of a right.
HubRights hub_access(const AppState& state, const std::string& organization_id, const std::string& project_id,
                     const std::string& user_id);
// The author of a post of the project (either kind); 404 POST_NOT_FOUND otherwise.
std::string require_hub_post(const AppState& state, const std::string& post_id, const std::string& project_id);
// 404 ACHIEVEMENT_NOT_FOUND unless the project has that achievement.
void require_achievement(const AppState& state, const std::string& achievement_id, const std::string& project_id);
// "hub:changed" {"projectId", "what"} to the project's online members; never fails.
void emit_hub_changed(const AppState& state, const std::string& organization_id, const std::string& project_id,
                      const std::string& what);

// Partial updates of a field that is absent or a trimmed text: empty_to_null clears the column for
// the empty text, non_empty keeps it.
NullableString empty_to_null(const std::optional<std::string>& text);
std::optional<std::string> non_empty(const std::optional<std::string>& text);

// HubPostJson, AchievementJson (without unlockedByMe; unlocks newest first when asked) and
// ReviewJson of the row aliased x.
const std::string& hub_post_json_sql();
const std::string& achievement_json_sql(bool order_unlocks);
const std::string& review_json_sql();
// AchievementJson with unlocks newest first and unlockedByMe for the user $2 of the statement.
const std::string& achievement_seen_by_json_sql();

// Sets unlockedByMe: whether the unlocks array holds an element whose userId is the user. A value
// that is not an object comes back unchanged.
json::Value mark_unlocked_by_me(json::Value achievement, std::string_view user_id);

// The optional fields of a post: title (trimmed, null when blank) and cover (an upload path).
struct PostInput {
  NullableString title;
  NullableString cover_url;
};
// 400 VALIDATION_ERROR "title" for a title over 120 counted characters or of a wrong type, then
// 404 UPLOAD_NOT_FOUND for a cover that is not an upload path.
PostInput check_post_input(const json::Value& body);
// 400 VALIDATION_ERROR for the first failing field of title, description, icon.
void check_achievement_input(const json::Value& body);

// The whole hub as the caller sees it, as JSON text: {posts, achievements, reviews, playtime,
// permissions}.
std::string hub_summary(const AppState& state, const std::string& user_id, const std::string& organization_id,
                        const std::string& project_id);

// The project hub routes: the hub, its posts and achievements.
platform::http::Router project_hub_router(const AppState& state);

}  // namespace kovra

// The project hub: posts, achievements and unlocks, reviews and play time, and the pieces its
// routes share (the guard, the lookups that refuse a missing post or achievement, the change
// notice). Every refusal is thrown as ApiError.
#pragma once

#include "core/body.h"
#include "core/state.h"
#include "http/router.h"
#include "hub/hub_store.h"

#include <optional>
#include <string>

namespace kovra {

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

// A field of a body as the store writes it: its text, none for an absent or null field; and as
// a change of its column, made unless the field is absent.
std::optional<std::string> stored_text(const NullableString& value);
ColumnChange column_change(const NullableString& value);

// The whole hub as the caller sees it, as JSON text: {posts, achievements, reviews, playtime,
// permissions}.
std::string hub_summary(const AppState& state, const std::string& user_id, const std::string& organization_id,
                        const std::string& project_id);

// The project hub routes: the hub, its posts and achievements.
platform::http::Router project_hub_router(const AppState& state);

}  // namespace kovra

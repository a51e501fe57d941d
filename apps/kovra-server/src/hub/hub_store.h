// The statements of the project hub: posts, reviews, achievements and their unlocks, and the
// summary of the whole hub.
//
// The JSON objects are built by the database (json_build_object over a row aliased x, so the keys
// keep their order); unlockedByMe is added by the routes.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace kovra {

namespace json = platform::json;

// One column of a partial update: kept as it is unless `set`, then `value` (none: NULL).
struct ColumnChange {
  bool set = false;
  std::optional<std::string> value;
};

// The JSON text that a writing statement returns for its one row, parsed; the internal error
// (record_missing_error of the table) when the row is not there.
json::Value returned_row_json(const AppState& state, std::string_view sql, const pg::Params& params,
                              std::string_view table);
// The same, none when the row is not there (an update of a row deleted meanwhile).
std::optional<json::Value> returned_row_json_if_any(const AppState& state, std::string_view sql,
                                                    const pg::Params& params);

// The author of a post of the project (either kind); none when the project has no such post.
std::optional<std::string> hub_post_author_id(const AppState& state, const std::string& post_id,
                                              const std::string& project_id);
// Whether the project has that achievement.
bool hub_achievement_exists(const AppState& state, const std::string& achievement_id, const std::string& project_id);

// The HubPostJson of a post written now (a new id), or of the post with its content, its update
// time and the changed columns set (none when it is gone).
json::Value insert_hub_post(const AppState& state, const std::string& project_id, const std::string& author_id,
                            const std::string& content, const std::optional<std::string>& title,
                            const std::optional<std::string>& cover_url);
std::optional<json::Value> update_hub_post_row(const AppState& state, const std::string& post_id,
                                               const std::string& content, const ColumnChange& title,
                                               const ColumnChange& cover_url);
// False when there was no such post.
bool delete_hub_post_row(const AppState& state, const std::string& post_id);

// The ReviewJson of the user's review of the project, written or rewritten now.
json::Value upsert_hub_review(const AppState& state, const std::string& project_id, const std::string& user_id,
                              bool recommended, const std::optional<std::string>& body);
void delete_hub_review(const AppState& state, const std::string& project_id, const std::string& user_id);

// The AchievementJson (without unlockedByMe, unlocks in the database's order) of an achievement
// defined now, or of one with the given title and icon (none: kept) and description (none when it
// is gone).
json::Value insert_achievement(const AppState& state, const std::string& project_id, const std::string& created_by_id,
                               const std::string& title, const std::optional<std::string>& description,
                               const std::string& icon);
std::optional<json::Value> update_achievement_row(const AppState& state, const std::string& achievement_id,
                                                  const std::optional<std::string>& title,
                                                  const ColumnChange& description,
                                                  const std::optional<std::string>& icon);
// False when the project has no such achievement.
bool delete_achievement_row(const AppState& state, const std::string& achievement_id, const std::string& project_id);
// The user's unlock of the achievement, made now (kept when there is one; false when the
// achievement is gone) or taken back.
bool insert_achievement_unlock(const AppState& state, const std::string& achievement_id, const std::string& user_id);
void delete_achievement_unlock(const AppState& state, const std::string& achievement_id, const std::string& user_id);

// The whole hub as the user sees it, as compact JSON text: {posts, achievements, reviews,
// playtime, permissions}, the permissions holding the two rights given.
std::string hub_summary_json(const AppState& state, const std::string& project_id, const std::string& user_id,
                             bool may_post, bool may_manage);

}  // namespace kovra

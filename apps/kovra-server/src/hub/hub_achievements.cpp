// Hub achievements: defining and editing them, and each member's own unlocks.
#include "access/perm.h"
#include "access/route_table.h"
#include "core/body.h"
#include "core/field_errors.h"
#include "core/ids.h"
#include "core/response.h"
#include "hub/hub_routes.h"
#include "hub/project_hub.h"
#include "messages/message_json.h"
#include "messages/message_store.h"

namespace kovra {

namespace {

// Builds the SQL expressions that render an achievement with its unlocks as JSON, and handles the
// requests that define, edit and unlock one. The expressions expect the achievement row under the
// alias x; the create and edit statements supply it by naming their CTE x, so one statement both
// stores and renders the row. The handlers check the fields of the body before the caller's
// rights, and send the change event once the write has gone through.
constexpr std::size_t MAX_TITLE = 60;
constexpr std::size_t MAX_DESCRIPTION = 240;
constexpr std::size_t MAX_ICON = 8;
// Used for a new achievement whose icon is absent or blank; an edit keeps the stored icon in that
// case.
constexpr const char* DEFAULT_ICON = "🏆";

// `extra_members` goes after "unlocks" (", 'key', expression" pairs).
std::string achievement_sql(bool order_unlocks, std::string_view extra_members = {}) {
  // json_agg over no rows gives NULL, so COALESCE turns an achievement without unlocks into an
  // empty array. The subquery is tied to the outer row by x.id, and the optional ORDER BY sits
  // inside the aggregate because that is what orders the array's elements.
  return join_sql(
      {R"(json_build_object('id', x.id, 'projectId', x."projectId", 'title', x.title, 'description', x.description,
         'icon', x.icon, 'createdById', x."createdById", 'createdAt', )",
       iso_timestamp_sql(R"(x."createdAt")"),
       R"(, 'unlocks', COALESCE((SELECT json_agg(json_build_object('achievementId', au."achievementId",
         'userId', au."userId", 'unlockedAt', )",
       iso_timestamp_sql(R"(au."unlockedAt")"), ", 'user', ", message_author_json_sql(R"(au."userId")"), ")",
       order_unlocks ? R"( ORDER BY au."unlockedAt" DESC)" : "",
       R"() FROM "AchievementUnlock" au WHERE au."achievementId" = x.id), '[]'::json))", extra_members, ")"});
}

}  // namespace

// Both texts are built on the first call and live until the program ends, so the returned
// reference stays valid.
const std::string& achievement_json_sql(bool order_unlocks) {
  static const std::string ordered = achievement_sql(true);
  static const std::string unordered = achievement_sql(false);
  return order_unlocks ? ordered : unordered;
}

// A query that uses this expression must bind the viewing user's id as $2. The insert and update
// below use $2 for the project id and the title, so they take the plain expression and add the
// mark in C++.
const std::string& achievement_seen_by_json_sql() {
  static const std::string sql =
      achievement_sql(true, R"(, 'unlockedByMe', EXISTS (SELECT 1 FROM "AchievementUnlock" mine
                                         WHERE mine."achievementId" = x.id AND mine."userId" = $2))");
  return sql;
}

// Works from the unlocks already in the JSON, without another query. With unlocks of users "a" and
// "b" and user_id "b", the second element sets the mark and ends the loop; a missing unlocks array
// gives false.
json::Value mark_unlocked_by_me(json::Value achievement, std::string_view user_id) {
  if (!achievement.is_object()) return achievement;
  bool mine = false;
  const json::Value* unlocks = find_member(achievement, "unlocks");
  if (unlocks && unlocks->is_array()) {
    for (const auto& unlock : *unlocks) {
      const json::Value* id = find_member(unlock, "userId");
      if (id && id->is_string() && id->get_ref<const std::string&>() == user_id) {
        mine = true;
        break;
      }
    }
  }
  set_json_field(achievement, "unlockedByMe", mine);
  return achievement;
}

// The first failing field decides the error, in the order title, description, icon. A missing
// title is left to create_achievement, since an edit may omit it.
void check_achievement_input(const json::Value& body) {
  if (!body_text_length_ok(body, "title", 1, MAX_TITLE)) throw invalid_field("title");
  if (!body_text_length_ok(body, "description", 0, MAX_DESCRIPTION)) throw invalid_field("description");
  if (!body_text_length_ok(body, "icon", 1, MAX_ICON)) throw invalid_field("icon");
}

http::Response create_achievement(Frame& f, AppState& state) {
  const HubPath path = read_hub_path(f);
  const json::Value& body = f.body;
  check_achievement_input(body);
  if (!hub_access(state, path.organization_id, path.project_id, path.user_id).manage) {
    throw api_error(404, "PERMISSION_DENIED", "Başarım tanımlama yetkin yok.");
  }
  const std::optional<std::string> title = non_empty(opt_trimmed_text(body, "title"));
  if (!title) throw api_error(404, "ACHIEVEMENT_TITLE", "Başarım adı gerekli.");
  const std::optional<std::string> description = non_empty(opt_trimmed_text(body, "description"));
  const std::string icon = non_empty(opt_trimmed_text(body, "icon")).value_or(DEFAULT_ICON);

  // The SELECT reads the row that RETURNING hands over, so the answer shows what was stored. The
  // unordered expression is enough because a new achievement has no unlocks to sort.
  static const std::string sql = join_sql({R"(WITH x AS (
        INSERT INTO "ProjectAchievement" (id, "projectId", "createdById", title, description, icon, "createdAt")
        VALUES ($1, $2, $3, $4, $5, $6, $7::timestamp) RETURNING *)
      SELECT )",
                                           achievement_json_sql(false), " FROM x"});
  auto row =
      sql_one(state, sql,
              {random_uuid_v4(), path.project_id, path.user_id, *title, description, icon, utc_now_millis_text()});
  if (!row) throw record_missing_error("ProjectAchievement");
  json::Value achievement = parse_db_json(row->text(0));
  emit_hub_changed(state, path.organization_id, path.project_id, "achievements");
  if (achievement.is_object()) set_json_field(achievement, "unlockedByMe", false);
  return json_response(201, achievement);
}

http::Response update_achievement(Frame& f, AppState& state) {
  const HubPath path = read_hub_path(f, "achievementId");
  const json::Value& body = f.body;
  check_achievement_input(body);
  if (!hub_access(state, path.organization_id, path.project_id, path.user_id).manage) {
    throw api_error(404, "PERMISSION_DENIED", "Başarım düzenleme yetkin yok.");
  }
  // Has to come before the UPDATE, which matches by id alone and does not look at the project from
  // the path.
  require_achievement(state, path.target_id, path.project_id);

  // A title or icon sent as null keeps the stored one; a description sent as null clears it.
  const std::optional<std::string> title = non_empty(opt_trimmed_text(body, "title"));
  const json::Value* sent_description = find_member(body, "description");
  // Null and absent must stay apart. A null is replaced by "", which empty_to_null makes a null
  // field: $3 is true, $4 is NULL, and the column is cleared. An absent key gives none, $3 is
  // false, and the stored text stays.
  const NullableString description =
      empty_to_null(sent_description && sent_description->is_null() ? std::optional<std::string>("")
                                                                    : opt_trimmed_text(body, "description"));
  const std::optional<std::string> icon = non_empty(opt_trimmed_text(body, "icon"));

  // COALESCE is enough for title and icon, where NULL means keep. It could not clear a column, so
  // the description has its own flag in $3.
  static const std::string sql = join_sql({R"(WITH x AS (
        UPDATE "ProjectAchievement" SET title = COALESCE($2, title),
          description = CASE WHEN $3::boolean THEN $4 ELSE description END, icon = COALESCE($5, icon)
        WHERE id = $1 RETURNING *)
      SELECT )",
                                           achievement_json_sql(false), " FROM x"});
  auto row = sql_one(state, sql,
                     {path.target_id, title, !description.is_absent(),
                      description.has_text() ? pg::Param(description.text) : pg::Param(), icon});
  // No row means that the id matched nothing, for example because the achievement was deleted
  // after the check above.
  if (!row) throw record_missing_error("ProjectAchievement");
  json::Value achievement = parse_db_json(row->text(0));
  emit_hub_changed(state, path.organization_id, path.project_id, "achievements");
  return json_ok(mark_unlocked_by_me(std::move(achievement), path.user_id));
}

http::Response set_achievement_unlock(Frame& f, AppState& state) {
  const HubPath path = read_hub_path(f, "achievementId");
  const json::Value& body = f.body;
  const json::Value* unlocked = find_member(body, "unlocked");
  // Just a JSON boolean will do: 1 or "true" is refused as well as a missing member.
  if (!unlocked || !unlocked->is_boolean()) throw invalid_field("unlocked");
  // The returned rights are not looked at, so a member needs no manage right to unlock.
  hub_access(state, path.organization_id, path.project_id, path.user_id);
  require_achievement(state, path.target_id, path.project_id);
  if (unlocked->get<bool>()) {
    // Unlocking twice is no error: the conflict leaves the existing row alone, and with it the
    // first unlockedAt.
    sql_exec(state, R"(INSERT INTO "AchievementUnlock" ("achievementId", "userId", "unlockedAt")
        VALUES ($1, $2, $3::timestamp) ON CONFLICT ("achievementId", "userId") DO NOTHING)",
             {path.target_id, path.user_id, utc_now_millis_text()});
  } else {
    // Without an unlock this deletes no row, so clearing twice gives the same answer as clearing
    // once.
    sql_exec(state, R"(DELETE FROM "AchievementUnlock" WHERE "achievementId" = $1 AND "userId" = $2)",
             {path.target_id, path.user_id});
  }
  emit_hub_changed(state, path.organization_id, path.project_id, "achievements");
  return json_response(201, json_object({{"ok", true}, {"unlocked", unlocked->get<bool>()}}));
}

}  // namespace kovra

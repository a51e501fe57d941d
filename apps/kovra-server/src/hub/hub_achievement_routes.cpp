// The routes of hub achievements: defining and editing them, and each member's own unlocks.
#include "access/route_table.h"
#include "core/body.h"
#include "core/response.h"
#include "hub/hub_routes.h"
#include "hub/hub_rules.h"
#include "hub/hub_store.h"
#include "hub/project_hub.h"
#include "messages/message_json.h"

namespace kovra {

namespace {

// Answers the requests that define an achievement, edit one, and set or clear the caller's own
// unlock. The handlers take the path and the typed body from the frame, ask hub_access about the
// caller, and then leave the SQL to the store functions. Defining and editing need the manage
// right; unlocking does not. The change event follows the write, so a request that throws earlier
// announces nothing.
constexpr const char* DEFAULT_ICON = "🏆";

}  // namespace

http::Response create_achievement(Frame& f, const AppState& state) {
  const HubPath path = read_hub_path(f);
  const AchievementBody& in = f.checked<AchievementBody>();
  if (!hub_access(state, path.organization_id, path.project_id, path.user_id).manage) {
    throw api_error(404, "PERMISSION_DENIED", "Başarım tanımlama yetkin yok.");
  }
  const std::optional<std::string>& title = in.title;
  // The same body type serves edits, where a title may be left out, so a definition has to refuse
  // a missing one here.
  if (!title) throw api_error(404, "ACHIEVEMENT_TITLE", "Başarım adı gerekli.");
  // Absent and null both become none: a new row has no stored description to keep, so the
  // difference matters just for edits.
  const std::optional<std::string> description =
      in.description.has_text() ? std::optional<std::string>(in.description.text) : std::nullopt;
  const std::string icon = in.icon.value_or(DEFAULT_ICON);

  json::Value achievement = insert_achievement(state, path.project_id, path.user_id, *title, description, icon);
  emit_hub_changed(state, path.organization_id, path.project_id, "achievements");
  // Nobody can have unlocked an achievement that was just defined, so the mark is set without
  // searching the unlocks.
  if (achievement.is_object()) set_json_field(achievement, "unlockedByMe", false);
  return json_response(201, achievement);
}

http::Response update_achievement(Frame& f, const AppState& state) {
  const HubPath path = read_hub_path(f, "achievementId");
  const AchievementBody& in = f.checked<AchievementBody>();
  if (!hub_access(state, path.organization_id, path.project_id, path.user_id).manage) {
    throw api_error(404, "PERMISSION_DENIED", "Başarım düzenleme yetkin yok.");
  }
  require_achievement(state, path.target_id, path.project_id);

  // A title or icon sent as null keeps the stored one; a description sent as null clears it.
  std::optional<json::Value> achievement =
      update_achievement_row(state, path.target_id, in.title, column_change(in.description), in.icon);
  // An achievement deleted since it was found answers as it would a moment later.
  if (!achievement) require_achievement(state, path.target_id, path.project_id);
  // Reached when the second lookup still finds the achievement although the update gave no row
  // back.
  if (!achievement) throw internal_error("ProjectAchievement");
  emit_hub_changed(state, path.organization_id, path.project_id, "achievements");
  return json_ok(mark_unlocked_by_me(std::move(*achievement), path.user_id));
}

http::Response set_achievement_unlock(Frame& f, const AppState& state) {
  const HubPath path = read_hub_path(f, "achievementId");
  const bool unlocked = f.checked<AchievementUnlockBody>().unlocked;
  hub_access(state, path.organization_id, path.project_id, path.user_id);
  require_achievement(state, path.target_id, path.project_id);
  if (unlocked) {
    // A false result is first taken as the achievement having vanished after the check above; if
    // it is still there, the failure becomes an internal error.
    if (!insert_achievement_unlock(state, path.target_id, path.user_id)) {
      require_achievement(state, path.target_id, path.project_id);  // gone meanwhile: its 404
      throw internal_error("AchievementUnlock");
    }
  } else {
    delete_achievement_unlock(state, path.target_id, path.user_id);
  }
  emit_hub_changed(state, path.organization_id, path.project_id, "achievements");
  return json_response(201, json_object({{"ok", true}, {"unlocked", unlocked}}));
}

}  // namespace kovra

// The pure rules of the project hub: post and achievement fields, partial-update converters and
// the unlock mark.
#include "hub/hub_rules.h"

#include "core/error.h"
#include "core/field_errors.h"
#include "core/trim.h"
#include "messages/message_json.h"
#include "projects/project_rules.h"
#include "projects/projects.h"

#include <cstddef>

namespace kovra {

namespace {

constexpr std::size_t MAX_CONTENT = 4000;
constexpr std::size_t MAX_POST_TITLE = 120;
constexpr std::size_t MAX_ACHIEVEMENT_TITLE = 60;
constexpr std::size_t MAX_ACHIEVEMENT_DESCRIPTION = 240;
constexpr std::size_t MAX_ACHIEVEMENT_ICON = 8;

}  // namespace

std::optional<std::string> opt_trimmed_text(const json::Value& body, std::string_view key) {
  const json::Value* v = find_member(body, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(trim_text(v->get_ref<const std::string&>()));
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

std::string checked_content(const json::Value& body) {
  const json::Value* content = find_member(body, "content");
  if (!content || !content->is_string() || !body_text_length_ok(body, "content", 1, MAX_CONTENT)) {
    throw invalid_field("content");
  }
  return std::string(trim_text(content->get_ref<const std::string&>()));
}

PostInput check_post_input(const json::Value& body) {
  if (!body_text_length_ok(body, "title", 0, MAX_POST_TITLE)) throw invalid_field("title");
  PostInput input;
  if (find_member(body, "title")) {
    const std::optional<std::string> title = non_empty(opt_trimmed_text(body, "title"));
    input.title =
        title ? NullableString{NullableString::Kind::text, *title} : NullableString{NullableString::Kind::null, {}};
  }
  if (const json::Value* cover = find_member(body, "coverUrl")) {
    const UploadUrl url = parse_upload_url(*cover);
    if (url.kind == UploadUrl::Kind::invalid) throw api_error(404, "UPLOAD_NOT_FOUND", "Görsel bulunamadı.");
    input.cover_url = url.kind == UploadUrl::Kind::path ? NullableString{NullableString::Kind::text, url.path}
                                                        : NullableString{NullableString::Kind::null, {}};
  }
  return input;
}

void check_achievement_input(const json::Value& body) {
  if (!body_text_length_ok(body, "title", 1, MAX_ACHIEVEMENT_TITLE)) throw invalid_field("title");
  if (!body_text_length_ok(body, "description", 0, MAX_ACHIEVEMENT_DESCRIPTION)) throw invalid_field("description");
  if (!body_text_length_ok(body, "icon", 1, MAX_ACHIEVEMENT_ICON)) throw invalid_field("icon");
}

}  // namespace kovra

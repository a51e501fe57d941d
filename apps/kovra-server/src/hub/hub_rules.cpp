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

// Turns request bodies into typed, trimmed values for the hub handlers and throws at the first
// field that fails. The static read functions check the fields and take them out through the small
// text helpers, whose results differ in how they treat absent, null and empty. Nothing here
// queries the database or knows the caller's rights, so those checks stay with the handlers.
constexpr std::size_t MAX_CONTENT = 4000;
constexpr std::size_t MAX_POST_TITLE = 120;
constexpr std::size_t MAX_ACHIEVEMENT_TITLE = 60;
constexpr std::size_t MAX_ACHIEVEMENT_DESCRIPTION = 240;
constexpr std::size_t MAX_ACHIEVEMENT_ICON = 8;
constexpr std::size_t MAX_REVIEW = 2000;

}  // namespace

// A null counts as not a text and gives none, just like an absent key. A caller that must tell the
// two apart has to look at the member itself.
std::optional<std::string> opt_trimmed_text(const json::Value& body, std::string_view key) {
  const json::Value* v = find_member(body, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(trim_text(v->get_ref<const std::string&>()));
}

// None gives the default value, which stands for an absent field; "" gives null, and "Beta" gives
// the text "Beta".
NullableString empty_to_null(const std::optional<std::string>& text) {
  if (!text) return {};
  if (text->empty()) return {NullableString::Kind::null, {}};
  return {NullableString::Kind::text, *text};
}

// None and "" both come out as none, so this result cannot ask for a column to be cleared.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Stops at the first match. Elements without a text userId are passed over, and a missing or
// non-array unlocks gives false.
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

// The presence and type tests come before get_ref, which needs a string. The length is checked on
// the body as sent, and trimming follows.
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
  // The presence of the key is what counts: an absent title leaves the field at its default, while
  // a null or blank one is set to null explicitly.
  if (find_member(body, "title")) {
    const std::optional<std::string> title = non_empty(opt_trimmed_text(body, "title"));
    input.title =
        title ? NullableString{NullableString::Kind::text, *title} : NullableString{NullableString::Kind::null, {}};
  }
  if (const json::Value* cover = find_member(body, "coverUrl")) {
    const UploadUrl url = parse_upload_url(*cover);
    if (url.kind == UploadUrl::Kind::invalid) throw api_error(404, "UPLOAD_NOT_FOUND", "Görsel bulunamadı.");
    // A value that is neither invalid nor a path becomes null, which asks for the cover to be
    // removed.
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

HubPostBody HubPostBody::read(const json::Value& body) {
  // Content goes first, so a body with both a bad content and a bad title reports "content".
  std::string content = checked_content(body);
  return {std::move(content), check_post_input(body)};
}

AchievementBody AchievementBody::read(const json::Value& body) {
  check_achievement_input(body);
  // opt_trimmed_text would hide a null, so it is swapped for "" here. A null description thus
  // becomes "" and then a null field that clears the column, while an absent one becomes none and
  // stays absent.
  const json::Value* sent_description = find_member(body, "description");
  return {non_empty(opt_trimmed_text(body, "title")),
          empty_to_null(sent_description && sent_description->is_null() ? std::optional<std::string>("")
                                                                        : opt_trimmed_text(body, "description")),
          non_empty(opt_trimmed_text(body, "icon"))};
}

AchievementUnlockBody AchievementUnlockBody::read(const json::Value& body) {
  const json::Value* unlocked = find_member(body, "unlocked");
  // There is no conversion: 0, 1 and "true" fail just as a missing member does.
  if (!unlocked || !unlocked->is_boolean()) throw invalid_field("unlocked");
  return {unlocked->get<bool>()};
}

ReviewBody ReviewBody::read(const json::Value& body) {
  const json::Value* recommended = find_member(body, "recommended");
  if (!recommended || !recommended->is_boolean()) throw invalid_field("recommended");
  if (!body_text_length_ok(body, "body", 0, MAX_REVIEW)) throw invalid_field("body");
  // A review has no partial update, so an absent, null or blank text may all become none.
  return {recommended->get<bool>(), non_empty(opt_trimmed_text(body, "body"))};
}

}  // namespace kovra

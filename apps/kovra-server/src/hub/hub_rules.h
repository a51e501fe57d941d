// The pure rules of the project hub: the fields of posts and achievements as bodies send them,
// the converters of partial updates, and the caller's mark on an achievement.
#pragma once

#include "core/body.h"
#include "json/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace kovra {

namespace json = platform::json;

// The text member trimmed by trim_text (it may end up empty); none when the member is absent or
// not a text.
std::optional<std::string> opt_trimmed_text(const json::Value& body, std::string_view key);

// Partial updates of a field that is absent or a trimmed text: empty_to_null clears the column for
// the empty text, non_empty keeps it.
NullableString empty_to_null(const std::optional<std::string>& text);
std::optional<std::string> non_empty(const std::optional<std::string>& text);

// Sets unlockedByMe: whether the unlocks array holds an element whose userId is the user. A value
// that is not an object comes back unchanged.
json::Value mark_unlocked_by_me(json::Value achievement, std::string_view user_id);

// The content of a post: a non-empty text of at most 4000 counted characters, stored trimmed;
// else 400 VALIDATION_ERROR "content".
std::string checked_content(const json::Value& body);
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

// A hub post, created or edited: checked_content, then check_post_input.
struct HubPostBody {
  std::string content;  // trimmed
  PostInput extra;
  static HubPostBody read(const json::Value& body);
};

// An achievement, defined or edited (check_achievement_input). A title or icon that is absent,
// null or blank keeps the stored one (a definition refuses a missing title, or takes the default
// icon); a description sent as null or blank clears it.
struct AchievementBody {
  std::optional<std::string> title;  // trimmed
  NullableString description;        // trimmed
  std::optional<std::string> icon;   // trimmed
  static AchievementBody read(const json::Value& body);
};

// A member's unlock of an achievement: a boolean "unlocked", else 400 VALIDATION_ERROR.
struct AchievementUnlockBody {
  bool unlocked = false;
  static AchievementUnlockBody read(const json::Value& body);
};

// A member's review: a boolean "recommended", then a "body" of at most 2000 counted characters.
struct ReviewBody {
  bool recommended = false;
  std::optional<std::string> text;  // trimmed; none when absent, null or blank
  static ReviewBody read(const json::Value& body);
};

}  // namespace kovra

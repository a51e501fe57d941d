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

}  // namespace kovra

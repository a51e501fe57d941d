// Time, text and body rules of projects: the recycle bin's purge time, ISO 8601 times of
// milliseconds, the image fields' upload paths, the literal ILIKE pattern, the JavaScript order of
// object keys, and the checks of the members of a project's body.
#pragma once

#include "core/error.h"
#include "json/json.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra {

namespace json = platform::json;

// How long a deleted project, category or channel stays in the recycle bin: 30 days.
inline constexpr std::int64_t RECYCLE_BIN_MILLIS = 2592000LL * 1000LL;

// The purge time of something deleted at `deleted_at_millis` (milliseconds since 1970, UTC).
inline std::int64_t purge_at_from_now(std::int64_t deleted_at_millis) { return deleted_at_millis + RECYCLE_BIN_MILLIS; }

// "2026-09-02T08:05:09.042Z" for milliseconds since 1970 (UTC); also usable as a timestamp
// parameter, which ignores the trailing zone letter.
std::string format_iso_millis(std::int64_t unix_millis);

// An image field of a body: clear (null or ""), an upload path, or invalid.
struct UploadUrl {
  enum class Kind { clear, path, invalid };
  Kind kind = Kind::invalid;
  std::string path;
};
UploadUrl parse_upload_url(const json::Value& value);

// The ILIKE pattern (with ESCAPE '\') under which `text` matches only itself, letter case aside:
// the backslash, "%" and "_" escaped.
std::string literal_like_pattern(std::string_view text);

// True when `a` sorts before `b` as a JavaScript object lists its keys: array-index names first
// in numeric order; every other name is equivalent to every other (a stable sort keeps them).
bool compare_object_keys(std::string_view a, std::string_view b);
// The value of an array-index name (canonical decimal below 4294967295).
std::optional<std::uint32_t> array_index_value(std::string_view name);

// Absent, null, or exactly "", "DEV", "GAME", "MUSIC", "OTHER", "COMMUNITY" or "EDUCATION".
bool is_valid_project_category(const json::Value* value);

// Absent, null, or a string of min..max characters.
bool optional_text_ok(const json::Value& body, std::string_view key, std::size_t min, std::size_t max);
// A string of min..max characters.
bool required_text_ok(const json::Value& body, std::string_view key, std::size_t min, std::size_t max);
// Absent, null, or one of the options.
bool optional_choice_ok(const json::Value& body, std::string_view key, std::initializer_list<std::string_view> options);
// The "slug" member: 2..40 of a-z, 0-9 and "-".
bool slug_ok(const json::Value& body);

// The trimmed text of a string member; none when absent, null, not a string or empty once trimmed.
std::optional<std::string> trimmed_or_null(const json::Value& body, std::string_view key);
// The text of a string member; none when absent, null or not a string.
std::optional<std::string> string_or_null(const json::Value& body, std::string_view key);

// The bodies of the project, channel and category routes. Each reader throws the 400
// VALIDATION_ERROR of the first failed field, in the order listed.

// A new project: "name" a text of 2 to 60, "slug" (slug_ok), "description" of at most 240,
// "engine" (UNITY, GODOT, UNREAL, CUSTOM), "visibility" (PRIVATE, PUBLIC), "category"
// (is_valid_project_category), "tagline" of at most 120; all but the first two may be absent or
// null.
struct ProjectCreation {
  std::string name;  // trimmed
  std::string slug;
  std::optional<std::string> description;  // trimmed_or_null
  std::optional<std::string> engine;
  std::string visibility;               // "PRIVATE" unless sent
  std::optional<std::string> category;  // none for ""
  std::optional<std::string> tagline;   // trimmed_or_null
  static ProjectCreation read(const json::Value& body);
};

// A project's changes: "name" a text of 2 to 60 that is not blank, "description" of at most 4000,
// "libraryEnabled" a boolean, "visibility" (PUBLIC, PRIVATE), "category"
// (is_valid_project_category), "tagline" of at most 120, each absent or null as well; the images
// and the default channel are checked against the stored data by the route. A member sent, null
// too, is `*_sent`.
struct ProjectUpdate {
  std::optional<std::string> name;  // a text, trimmed
  bool library_sent = false;
  bool library_enabled = false;  // a true boolean
  std::optional<std::string> visibility;
  bool category_sent = false;
  std::optional<std::string> category;  // none for null and ""
  bool tagline_sent = false;
  std::optional<std::string> tagline;  // trimmed_or_null
  bool description_sent = false;
  std::optional<std::string> description;  // trimmed_or_null
  std::optional<UploadUrl> cover;          // "coverUrl" as parse_upload_url reads it
  std::optional<UploadUrl> icon;           // "iconUrl"
  bool default_channel_sent = false;
  std::optional<std::string> default_channel_id;  // a value other than null and "", as JavaScript writes it
  static ProjectUpdate read(const json::Value& body);
};

// A new channel: "categoryId" a text, "name" a text of 1 to 40 counted characters, "type" (TEXT,
// VOICE, FORUM, ANNOUNCEMENT).
struct NewChannel {
  std::string category_id;
  std::string name;  // trimmed (trim_text); empty: channel_name_invalid()
  std::string type;
  static NewChannel read(const json::Value& body);
};
// A channel's changes: "name" a text of 1 to 40, "topic" of at most 240, each absent or null. A
// null one is refused after the caller's rights by refuse_null_name() and refuse_null_topic().
struct ChannelChange {
  std::optional<std::string> name;  // trimmed (trim_text); empty: channel_name_invalid()
  bool name_null = false;
  bool topic_sent = false;           // null too
  std::optional<std::string> topic;  // trimmed; none when empty
  bool topic_null = false;
  static ChannelChange read(const json::Value& body);
  void refuse_null_name() const;
  void refuse_null_topic() const;
};
// A new category: "name" a text of 1 to 32 counted characters.
struct NewChannelCategory {
  std::string name;  // trimmed (trim_text); empty: category_name_invalid()
  static NewChannelCategory read(const json::Value& body);
};

// The 409s of channel and category names, naming "name".
ApiError channel_name_invalid();
ApiError channel_name_taken();
ApiError category_name_invalid();
ApiError category_name_taken();

}  // namespace kovra

// Time, text and body rules of projects: the recycle bin's purge time, ISO 8601 times of
// milliseconds, the image fields' upload paths, the literal ILIKE pattern, the JavaScript order of
// object keys, and the checks of the members of a project's body.
#pragma once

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

// The 400 VALIDATION_ERROR naming, in order, every field whose check failed; nothing when all
// passed.
void fail_first(const std::vector<std::pair<const char*, bool>>& checks);

}  // namespace kovra

// Time and text rules of projects that other modules share: the recycle bin's purge time, ISO 8601
// times of milliseconds, the image fields' upload paths, the literal ILIKE pattern and the
// JavaScript order of object keys.
#pragma once

#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace kovra

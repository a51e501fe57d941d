// The pure rules of screenshots: the image paths they may name, the values of their bodies, the
// caption as stored and the time a picture was taken.
#pragma once

#include "core/error.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra {

namespace json = platform::json;

// Whether the text names an uploaded PNG, JPEG or WebP image ("/uploads/<uuid>.<ext>", any case).
bool is_screenshot_path(std::string_view text);
// The value of a JSON number as a double.
double number_of(const json::Value& v);
// A number without a fraction, at least `minimum`.
bool is_whole_number(const json::Value* v, double minimum);
// An absent, null or text member.
bool is_optional_text(const json::Value* v);
// 400 VALIDATION_ERROR "caption" for a caption over 500 counted characters or of a wrong type.
void check_caption(const json::Value& body);

// Number() of a JSON value (nullptr: absent, which is NaN).
double js_number(const json::Value* value);
// A caption as stored: String() of the value with every run of white space (and U+FEFF) one blank,
// trimmed, cut to 500 UTF-16 units; none for an absent or null value and for what ends up empty.
std::optional<std::string> normalize_caption(const json::Value* value);
// When a picture was taken, in unix milliseconds: the text as an RFC 3339 time, a bare date
// (midnight UTC) or a local date and time (the local zone's offset in force then); `now_millis`
// for anything else, for a local time the clock skips or shows twice, and for a time more than
// 365 days before or 5 minutes after `now_millis`.
std::int64_t parse_taken_at(const json::Value* value, std::int64_t now_millis);

// A screenshot added to the gallery.
struct ScreenshotDraft {
  std::string upload_path;
  double width = 0;
  double height = 0;
  double reported_size = 0;               // Number() of "size", 0 when absent or null
  std::optional<std::string> caption;     // as stored (normalize_caption)
  std::optional<std::string> release_id;  // a non-empty "releaseId"
  json::Value taken_at;                   // null when absent, else a text
  // Order: uploadPath (a text), width and height (whole numbers of at least 1), size (absent,
  // null or a whole number), caption, releaseId and takenAt (absent, null or a text); throws
  // 400 VALIDATION_ERROR naming the first that fails.
  static ScreenshotDraft read(const json::Value& body);
};
// The 400 VALIDATION_ERROR "size": a reported size that the stored length cannot replace and
// that is too large.
ApiError reported_size_error();

// A screenshot's caption edit (check_caption).
struct ScreenshotCaption {
  bool sent = false;                   // "caption" given, null too
  std::optional<std::string> caption;  // as stored; none with `sent` clears it
  static ScreenshotCaption read(const json::Value& body);
};

}  // namespace kovra

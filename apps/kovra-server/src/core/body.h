// Request bodies as JSON objects, and the getters that read their members.
#pragma once

#include "core/error.h"
#include "http/types.h"
#include "text/strings.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra {

namespace http = platform::http;

// The request's body as an object. Throws 400 INVALID_BODY "Gövde okunamadı." when the body
// could not be read (over the limit, broken off), else what parse_json_body gives. The body bytes
// are released afterwards.
json::Value read_json_body(http::Request& request);

// Body bytes to an object: a blank body (only TAB, LF, FF, CR, SPACE) or a JSON value that is not
// an object gives an empty object; malformed JSON throws 400 with
// {"message": "<fault> at line L column C", "error": "Bad Request", "statusCode": 400}. A member
// holding U+0000 in any text or key within it throws 400 VALIDATION_ERROR "Girdi alanlarını
// kontrol edin." with that member as the field.
json::Value parse_json_body(std::string_view bytes);
// The 400 of parse_json_body for malformed JSON.
ApiError json_fault_error(const json::ParseError& fault);

// The member of that key when `value` is an object that has it, else null.
const json::Value* find_member(const json::Value& value, std::string_view key);
// A member find_member did not find, or a null one.
inline bool absent_or_null(const json::Value* member) { return !member || member->is_null(); }

// Getters on a body object. "Other" below means a boolean, number, array or object member.

// The string member's text; empty for absent, null or other.
std::string_view body_str(const json::Value& body, std::string_view key);
// The string member's text (empty too); none for absent, null or other.
std::optional<std::string_view> body_str_9(const json::Value& body, std::string_view key);
// body_str_9 of "avatarUrl".
std::optional<std::string_view> body_avatar_url(const json::Value& body);
// The string member's text trimmed of Unicode white space (may be empty); none otherwise.
std::optional<std::string_view> body_trimmed_str(const json::Value& body, std::string_view key);
// As body_trimmed_str, copied; none also when the trimmed text is empty.
std::optional<std::string> body_trimmed_string(const json::Value& body, std::string_view key);
// A copy of the string member's text, untrimmed; none when absent, null, other or empty.
std::optional<std::string> body_string(const json::Value& body, std::string_view key);

// Absent member, explicit null (also for other types and the empty text), or a text.
struct NullableString {
  enum class Kind { absent, null, text };
  Kind kind = Kind::absent;
  std::string text;  // when kind == text

  bool is_absent() const { return kind == Kind::absent; }
  bool is_null() const { return kind == Kind::null; }
  bool has_text() const { return kind == Kind::text; }
  bool operator==(const NullableString&) const = default;
};
NullableString body_nullable_string(const json::Value& body, std::string_view key);

// A copy of the string member's text (empty too); none when absent. A null member throws the 400
// VALIDATION_ERROR naming it; another that is not text the internal error for "TypeError: <key>".
std::optional<std::string> body_required_string(const json::Value& body, std::string_view key);

// True for an absent or null member, false for other, and for a string whether
// minimum <= text_length_count(text) <= maximum.
bool body_text_length_ok(const json::Value& body, std::string_view key, std::size_t minimum, std::size_t maximum);
// A null member throws the 400 VALIDATION_ERROR naming it: an update's text member cannot be
// cleared with null.
void refuse_null(const json::Value& body, std::string_view key);
// Code points, not counting a variation selector (U+FE0E, U+FE0F) that directly follows a code
// point which is not itself one.
std::size_t text_length_count(std::string_view text);

// Operations on any JSON value.

// A copy of the member when `value` is an object with a non-null member of that key, else the
// fallback.
json::Value json_field_or(const json::Value& value, std::string_view key, json::Value fallback);
// A copy of the member when it exists and is truthy (true, non-zero number, non-empty string,
// any array or object).
std::optional<json::Value> json_truthy_field(const json::Value& value, std::string_view key);
// An object with these members in this order.
json::Value json_object(std::initializer_list<std::pair<const char*, json::Value>> members);
// Sets member `key` of `object` to its current integer count plus `delta` (a missing or
// non-integer member counts 0). An existing member keeps its place; a new one goes last. The sum
// saturates at the signed 64-bit minimum.
void add_to_count(json::Value& object, std::string key, std::int64_t delta);

using platform::text::contains;

// Group `group` of a match read as a decimal number (a text that does not read gives +infinity);
// none when the group did not take part or matched the empty text.
std::optional<double> capture_str(const std::vector<std::optional<std::string_view>>& captures, std::size_t group);

}  // namespace kovra

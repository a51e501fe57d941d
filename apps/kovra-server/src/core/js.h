// JavaScript-compatible conversions of JSON values and texts (String(), Number(), truthiness,
// trimming, UTF-16 lengths), the "TypeError: " internal error, the clock and invite codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "text/time.h"
#include "text/utf8.h"

namespace kovra {

// --- UTF-8 -------------------------------------------------------------------------------------

// Decoding, encoding and UTF-16 lengths are platform::text's (see text/utf8.h).
using platform::text::append_utf8;
using platform::text::next_code_point;
using platform::text::truncate_utf16;
using platform::text::utf16_length;

// --- white space -------------------------------------------------------------------------------

// Unicode White_Space (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) is platform::text's.
using platform::text::is_unicode_white_space;
// The ECMAScript WhiteSpace and LineTerminator set: the set above without U+0085, plus U+FEFF.
bool is_js_white_space(char32_t c);
// What trim_text strips: Unicode white space and U+FEFF.
bool is_text_trim_space(char32_t c);

// Trims Unicode white space (U+FEFF stays).
using platform::text::trim_unicode_ws;
// Trims Unicode white space and U+FEFF.
std::string_view trim_text(std::string_view text);
// Trims JavaScript white space (U+FEFF goes, U+0085 stays).
std::string_view js_trim(std::string_view text);
// Every maximal run of characters of the set (by default JavaScript white space) becomes one
// space; nothing is trimmed.
std::string collapse_whitespace(std::string_view text, bool (*is_space)(char32_t) = is_js_white_space);

// --- String() ----------------------------------------------------------------------------------

// null -> "null", booleans, strings as they are, arrays joined with "," (null elements empty),
// objects "[object Object]". The three differ only in numbers:
//   js_string:     integers via the nearest double; integral doubles below 1e21 as exact digits
//                  (-0 -> "0"); other doubles in plain printing.
//   js_string_i64: as js_string, but integral doubles saturate to the signed 64-bit range.
//   js_string_exp: integers as exact digits; integral doubles in plain printing (-0 -> "-0");
//                  other doubles as the JSON writer prints them.
std::string js_string(const json::Value& value);
std::string js_string_exp(const json::Value& value);
std::string js_string_i64(const json::Value& value);

// --- truthiness and numbers --------------------------------------------------------------------

// false for absent, null, false, 0, -0 and ""; true otherwise (empty arrays and objects too).
bool js_truthy(const json::Value& value);
bool js_truthy(const json::Value* value);  // a null pointer is an absent value
bool js_truthy(const std::optional<json::Value>& value);

// The decimal number reading: [+-] digits with an optional point (a digit on at least one side),
// an optional exponent, or inf / infinity / nan in any case. Nothing else. Too large reads as
// infinity, too small as zero (with the sign). None when the text does not read.
std::optional<double> read_decimal_number(std::string_view text);

// Number() of a text: none means NaN.
std::optional<double> parse_js_number(std::string_view text);

// A number between -2^31 and 2^31-1, truncated toward zero. Anything else throws the internal
// error for "TypeError: int overflow".
std::int32_t json_i32(const json::Value& value);

// --- objects ----------------------------------------------------------------------------------

// Sets each member of `fields` in list order: a key the object has keeps its place and takes the
// new value, a new key goes after the members present. Anything but an object is returned as it
// is and the fields are dropped.
json::Value extend_json_object(json::Value value, std::vector<std::pair<std::string, json::Value>> fields);

// --- errors, time, codes -----------------------------------------------------------------------

// The internal error (logged cause "TypeError: <message>", fixed 500 body).
ApiError type_error(std::string_view message);

// Milliseconds since 1970-01-01T00:00:00Z, truncated.
using platform::text::now_millis;

// "KOVRA-" and eight upper-case hexadecimal digits from a cryptographically secure generator.
std::string generate_invite_code();

}  // namespace kovra

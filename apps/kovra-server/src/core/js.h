// JavaScript-compatible conversions of JSON values and texts: String(), Number(), truthiness,
// 32-bit integers and the extension of an object.
#pragma once

#include "core/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra {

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

// A number between -2^31 and 2^31-1, truncated toward zero. Anything else (a number outside that
// range too: the server cannot keep it) throws the 400 VALIDATION_ERROR naming `field`.
std::int32_t json_i32(const json::Value& value, std::string_view field);
// Whether json_i32 takes the value.
bool fits_i32(const json::Value& value);

// --- objects ----------------------------------------------------------------------------------

// Sets each member of `fields` in list order: a key the object has keeps its place and takes the
// new value, a new key goes after the members present. Anything but an object is returned as it
// is and the fields are dropped.
json::Value extend_json_object(json::Value value, std::vector<std::pair<std::string, json::Value>> fields);

}  // namespace kovra

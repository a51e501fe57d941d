// The payload readers of client events: JavaScript's String() and Number() of a JSON value.
#pragma once

#include "json/json.h"

#include <optional>
#include <string>

namespace kovra {

namespace json = platform::json;

// Payload readers of client events (JavaScript conversions of a JSON value; a null pointer is an
// absent field).
// String(): numbers as in JavaScript, except that whole numbers below 1e21 saturate to the signed
// 64-bit range and exponents start below 1e-5 ("1e-7", "1e21").
std::string payload_text(const json::Value& value);
// payload_text of a truthy field, else "".
std::string truthy_text(const json::Value* field);
// Number(); none for NaN (and for an absent field).
std::optional<double> payload_number(const json::Value* field);
// A double as sent: an integer when whole and below 2^53 in magnitude, null when not finite.
json::Value json_number(double value);

}  // namespace kovra

// Percent-encoding and decoding of URL parts: path segments and form names and values.
#pragma once

#include "text/strings.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// Percent-decoding of a path segment ('+' stays '+'). Malformed escapes stay as written.
using platform::text::percent_decode;
// The text as one path segment: every byte but the unreserved ones (A-Z, a-z, 0-9, "-", ".", "_",
// "~") as %XX with upper-case digits.
std::string percent_encode_segment(std::string_view text);
// Percent-decoding of a form name or value: '+' is a space.
std::string form_decode(std::string_view text);

// application/x-www-form-urlencoded parsing ('+' is a space); none when the text is malformed or
// a decoded name or value is not UTF-8.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_form(std::string_view text);

}  // namespace platform::http

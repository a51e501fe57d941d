// The operations library's text helpers: UTF-8, trimming, case, hexadecimal and decimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/utf8.h"

namespace kovra::ops {

// Validation, decoding, encoding and the lossy reading are platform::text's.
using platform::text::append_utf8;
using platform::text::next_code_point;
using platform::text::truncate_utf16;
using platform::text::utf8_lossy;
using platform::text::valid_utf8;

// `text` without Unicode white space at either end.
std::string trim_unicode(std::string_view text);
std::string trim_unicode_end(std::string_view text);
// Full Unicode lower-case mapping (language-neutral: "I" becomes "i", "İ" becomes "i̇").
std::string unicode_lower(std::string_view text);
std::string ascii_lower(std::string_view text);

// Every byte as two lower-case hexadecimal digits.
std::string hex_lower(std::string_view bytes);

// `n` bytes from the operating system's random source as 2n lower-case hexadecimal digits.
std::string random_hex(std::size_t n);

// ASCII digits after an optional "+", read as a number of at most `max` (which is at least 9);
// none for an empty text, any other character, or a larger value.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

}  // namespace kovra::ops

// Small helpers on byte strings: membership in a list, hexadecimal digits, percent escapes,
// decimal numbers and dotted IPv4 addresses, independent of locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// Whether `list` holds `text`.
bool contains(const std::vector<std::string>& list, std::string_view text);

// Every byte as two lower-case hexadecimal digits.
std::string hex_lower(std::string_view bytes);
std::string hex_lower(const unsigned char* bytes, std::size_t count);
void append_hex_lower(std::string& out, const unsigned char* bytes, std::size_t count);

// Percent-decoding ("%41" is "A"); malformed escapes stay as written, and so does "+".
std::string percent_decode(std::string_view text);
// The same, appended to `out`; `plus_is_space` reads "+" as a space, as forms write it.
void append_percent_decoded(std::string& out, std::string_view text, bool plus_is_space);

// Whether `text` is one or more ASCII digits.
bool ascii_digits(std::string_view text);

// One or more ASCII digits (leading zeros allowed) read as a number of at most `max`; none for
// an empty text, any other byte, or a larger value.
std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max);

// parse_decimal after an optional "+", as an unsigned integer of configuration or tool output
// is read.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// A dotted IPv4 address in its one canonical form: four decimal numbers of 0 to 255 without
// leading zeros ("1.2.3.4"; not "01.2.3.4", "1.2.3" or "1.2.3.256").
bool canonical_ipv4(std::string_view text);

}  // namespace platform::text

// UTF-8 by the strict rules: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// Length of the well-formed sequence that starts at `pos` (1 to 4), or 0 when the bytes there do
// not form one. `pos` must be < text.size().
std::size_t sequence_length(std::string_view text, std::size_t pos);

// True when every byte of `text` belongs to a well-formed sequence.
bool valid_utf8(std::string_view text);

// Decodes the code point that starts at `pos` and moves `pos` past it. A byte that does not start
// a well-formed sequence yields U+FFFD and moves `pos` by one byte. `pos` must be < text.size().
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the encoding of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// The White_Space property of Unicode: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t c);

// `text` without the code points at both ends (trim_if) or at its end (trim_end_if) for which
// `strip` holds. An ill-formed byte reads as U+FFFD.
std::string_view trim_if(std::string_view text, bool (*strip)(char32_t));
std::string_view trim_end_if(std::string_view text, bool (*strip)(char32_t));

// `text` without Unicode white space (is_unicode_white_space) at both ends, or at its end.
std::string_view trim_unicode_ws(std::string_view text);
std::string_view trim_unicode_ws_end(std::string_view text);

// UTF-16 code units of `text` (an ill-formed byte counts as one, as its U+FFFD does).
std::size_t utf16_length(std::string_view text);

// The longest prefix of whole code points that is at most `max_units` UTF-16 code units long.
std::string truncate_utf16(std::string_view text, std::size_t max_units);

// Code points of `text` (an ill-formed byte counts as one, as its U+FFFD does).
std::size_t code_point_count(std::string_view text);

// The longest prefix of `text` that holds at most `max_code_points` code points.
std::string_view first_code_points(std::string_view text, std::size_t max_code_points);

// `bytes` with every ill-formed sequence replaced by U+FFFD: one replacement for each maximal
// subpart of a well-formed prefix, or for a byte that starts none.
std::string utf8_lossy(std::string_view bytes);

}  // namespace platform::text

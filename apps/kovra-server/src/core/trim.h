// The white-space sets of the server's texts, trimming by each, and collapsing runs of white space.
#pragma once

#include "core/utf8.h"

#include <optional>
#include <string>
#include <string_view>

namespace kovra {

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
// The text trimmed as js_trim does, or none when nothing is left.
std::optional<std::string> js_trimmed_or_none(std::string_view text);
// Every maximal run of characters of the set (by default JavaScript white space) becomes one
// space; nothing is trimmed.
std::string collapse_whitespace(std::string_view text, bool (*is_space)(char32_t) = is_js_white_space);

}  // namespace kovra

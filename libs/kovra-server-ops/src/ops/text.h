// The operations library's text helpers: UTF-8, trimming, case, hexadecimal and decimal digits
// (most of them platform::text's).
#pragma once

#include "text/ascii.h"
#include "text/case.h"
#include "text/strings.h"
#include "text/utf8.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::ops {

// Validation, decoding, encoding and the lossy reading are platform::text's.
using platform::text::append_utf8;
using platform::text::next_code_point;
using platform::text::truncate_utf16;
using platform::text::utf8_lossy;
using platform::text::valid_utf8;

// Trimming Unicode white space, the language-neutral case mapping, hexadecimal digits and
// unsigned numbers (an optional "+" before the digits) are platform::text's too.
using platform::text::ascii_lower;
using platform::text::hex_lower;
using platform::text::parse_unsigned;
using platform::text::trim_unicode_ws;
using platform::text::trim_unicode_ws_end;
using platform::text::unicode_lower;

// `n` bytes from the operating system's random source as 2n lower-case hexadecimal digits.
std::string random_hex(std::size_t n);

}  // namespace kovra::ops

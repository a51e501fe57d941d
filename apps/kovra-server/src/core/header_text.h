// Reading request header values: which may be read as plain text, and the Range header's form.
#pragma once

#include "core/pattern.h"

#include <string_view>

namespace kovra {

// "bytes=<first>-<last>" of a Range header, each side an optional run of ASCII digits (groups 1
// and 2). Each file route applies its own rules to what it captures.
const CompiledPattern& byte_range_pattern();

// Every byte is a TAB or visible ASCII (0x20 to 0x7E): a header value safe to read as plain text.
bool is_visible_ascii_or_tab(std::string_view value);

}  // namespace kovra

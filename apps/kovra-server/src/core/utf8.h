// UTF-8 decoding, encoding and UTF-16 lengths under the server's names (platform::text's).
#pragma once

#include "text/utf8.h"

namespace kovra {

using platform::text::append_utf8;
using platform::text::next_code_point;
using platform::text::truncate_utf16;
using platform::text::utf16_length;

}  // namespace kovra

// Reading request header values as plain text, and the Range header's pattern.
#include "core/header_text.h"

#include "core/pattern.h"

#include <algorithm>

namespace kovra {

const CompiledPattern& byte_range_pattern() {
  static const CompiledPattern pattern(R"(^bytes=(\d*)-(\d*)$)", PatternOptions{.utf = false});
  return pattern;
}

bool is_visible_ascii_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

}  // namespace kovra

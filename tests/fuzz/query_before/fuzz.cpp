// The "before" cursor: an RFC 3339 date-time or nothing; what it reads is a timestamp parameter
// of the form YYYY-MM-DD HH:MM:SS.ffffff (years of four or more digits), or the era's start.
#include "core/query.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto cursor = kovra::read_before_cursor(&text);
  if (!cursor) return 0;
  const std::string& c = *cursor;
  if (c == "0001-01-01 00:00:00") return 0;  // every cursor before the era
  const std::size_t dash = c.find('-');
  if (dash == std::string::npos || c.size() != dash + 22 || c[dash + 6] != ' ' || c[dash + 15] != '.') std::abort();
  return 0;
}

// The JSON reader: any bytes either parse or fail with a positioned fault; what parses writes
// back to text that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = platform::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::ParseError error;
  auto value = json::parse(text, &error);
  if (!value) {
    // Lines count from 1; column 0 is the place before a line's first byte (an input that ends
    // there, such as the empty one, reads "at line 1 column 0").
    if (error.line == 0) std::abort();
    return 0;
  }
  auto again = json::parse(json::write(*value));
  if (!again || json::write(*again) != json::write(*value)) std::abort();
  return 0;
}

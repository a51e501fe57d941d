// The "limit" reader of the list routes: any text gives the fallback or a count within 1..maximum.
#include "core/query.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::int64_t limit = kovra::read_limit(&text, 50, 100);
  if (limit != 50 && (limit < 1 || limit > 100)) std::abort();
  return 0;
}

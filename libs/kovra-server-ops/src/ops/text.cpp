// The operations library's text helpers.
#include "ops/text.h"

#include "os/system.h"

namespace kovra::ops {

std::string random_hex(std::size_t n) {
  std::string bytes(n, '\0');
  if (n) platform::os::random_bytes(bytes.data(), n);
  return hex_lower(bytes);
}

}  // namespace kovra::ops

// Fresh identifiers for new rows.
#include "core/ids.h"

#include "text/strings.h"

#include <stdexcept>

#include <openssl/rand.h>

namespace kovra {

// Draws 16 random bytes, fixes the version and variant bits and writes them as hyphenated hex.
std::string random_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source failed");
  // The high half becomes 4, the version: 0xab turns into 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits become 10, so this group starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 8-4-4-4-12 digits.
  std::string out;
  out.reserve(36);
  platform::text::append_hex_lower(out, b, 4);
  for (int at : {4, 6, 8}) {
    out.push_back('-');
    platform::text::append_hex_lower(out, b + at, 2);
  }
  out.push_back('-');
  platform::text::append_hex_lower(out, b + 10, 6);
  return out;
}

}  // namespace kovra

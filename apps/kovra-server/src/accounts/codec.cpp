// Byte encodings and clock readings shared by the token and password code of the accounts.
#include "accounts/codec.h"

#include <array>
#include <stdexcept>

#include <openssl/rand.h>

namespace kovra::account_codec {

// Turns bytes into base64 text and back with an alphabet the caller supplies, and draws random
// bytes from OpenSSL. The encoder indexes up to 63, so the alphabet needs 64 characters, and it
// adds no padding. The decoder answers malformed text with none, while a failed random source
// throws.
std::string b64_encode(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  // The exact unpadded length, rounded up: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Two characters carry 12 bits for these 8, so the low four are zero, which the decoder
    // insists on.
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t n =
        (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
  }
  return out;
}

// Unpadded decoding; none for a character outside the alphabet, a dangling single character or
// leftover bits that are not zero.
std::optional<std::string> b64_decode(std::string_view text, std::string_view alphabet, B64Padding padding) {
  if (padding == B64Padding::required) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pads = 0;
    while (pads < 2 && !text.empty() && text.back() == '=') {
      text.remove_suffix(1);
      ++pads;
    }
    // One "=" completes three characters of a group, two complete two.
    if (pads != (4 - text.size() % 4) % 4) return std::nullopt;
  }
  if (text.size() % 4 == 1) return std::nullopt;
  std::array<signed char, 256> values;
  values.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  std::string out(text.size() * 3 / 4, '\0');
  char* w = out.data();
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = values[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Bits already written out drift up and off the top; only the lowest `bits`, at most 6 between
    // characters, still count.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *w++ = static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // With the standard alphabet "QQ" gives "A" and leaves 0000, while "QR" leaves 0001 and is
  // refused, so one value has one spelling.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // The length is passed as an int, so n must fit in one. Anything but 1 throws, so the
  // zero-filled string is not returned as random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("güvenli rastgele kaynak okunamadı");
  }
  return out;
}

}  // namespace kovra::account_codec

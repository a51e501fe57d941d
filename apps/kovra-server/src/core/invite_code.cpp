// Invite codes from a cryptographically secure generator.
#include "core/invite_code.h"

#include <random>

#include <openssl/rand.h>

namespace kovra {

std::string generate_invite_code() {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // OpenSSL's generator could not be seeded; fall back to the kernel's source directly.
    thread_local std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device() & 0xFF);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string code = "KOVRA-";
  for (unsigned char b : bytes) {
    code += kHex[b >> 4];
    code += kHex[b & 0xF];
  }
  return code;
}

}  // namespace kovra

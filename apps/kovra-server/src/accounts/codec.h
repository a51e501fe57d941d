// Byte encodings and clock readings shared by the token and password code of the accounts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::account_codec {

// Base64 (RFC 4648): the URL-safe alphabet for tokens, the standard one for password hashes;
// both without padding.
inline constexpr std::string_view B64_STD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view B64_URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64_encode(std::string_view bytes, std::string_view alphabet);
std::optional<std::string> b64_decode(std::string_view text, std::string_view alphabet);
std::string to_hex(const unsigned char* bytes, std::size_t n);
std::string random_bytes(std::size_t n);
std::int64_t now_seconds();

}  // namespace kovra::account_codec

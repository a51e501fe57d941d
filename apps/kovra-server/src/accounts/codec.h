// Byte encodings and the clock shared by the token and password code of the accounts.
#pragma once

#include "text/time.h"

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
// Decoding is strict: only the alphabet's characters, and the spare low bits of the last one
// zero. Without padding the text must not carry "="; with it, the text must end with exactly the
// "=" characters that complete its last group of four.
enum class B64Padding { none, required };
std::optional<std::string> b64_decode(std::string_view text, std::string_view alphabet,
                                      B64Padding padding = B64Padding::none);
std::string random_bytes(std::size_t n);
using platform::text::now_seconds;

}  // namespace kovra::account_codec

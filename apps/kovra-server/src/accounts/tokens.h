// Access and refresh tokens: signing and checking.
#pragma once

#include "core/error.h"
#include "core/state.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kovra {

// The payload of an access token, in written order.
struct AccessClaims {
  std::string sub;
  std::string username;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
};

// The payload of a refresh token, in written order.
struct RefreshClaims {
  std::string sub;
  std::string nonce;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
};

inline constexpr std::int64_t ACCESS_TOKEN_LIFETIME = 900;
inline constexpr std::int64_t REFRESH_TOKEN_LIFETIME = 86400;
inline constexpr std::int64_t REMEMBERED_REFRESH_TOKEN_LIFETIME = 2592000;

// Verification of a compact JWT: HS256, HS384 or HS512 with the secret's bytes, every claim of
// the set present once with its type, `exp` not before `now` (whole Unix seconds; no leeway).
// None for anything else; the cause is not reported.
std::optional<AccessClaims> decode_access_token(std::string_view token, std::string_view secret);
std::optional<RefreshClaims> decode_refresh_token(std::string_view token, std::string_view secret);
std::optional<AccessClaims> decode_access_token_at(std::string_view token, std::string_view secret, std::int64_t now);
std::optional<RefreshClaims> decode_refresh_token_at(std::string_view token, std::string_view secret, std::int64_t now);

// HS256 token with the header {"typ":"JWT","alg":"HS256"} and the given payload text.
std::string sign_hs256_token(std::string_view payload_json, std::string_view secret);

// An access token for the user: iat now, exp iat + 900, signed with the access secret. Throws the
// 500 ApiError when signing fails.
std::string make_access_token(const AppConfig& config, const std::string& user_id, const std::string& username);

struct RefreshToken {
  std::string token;
  std::int64_t lifetime = 0;  // seconds
};
// A refresh token with a fresh 48-byte nonce; 30 days with remember-me, else one day.
RefreshToken make_refresh_token(const std::string& user_id, bool remember_me, std::string_view secret);

// SHA-256 of the token text as 64 lower-case hexadecimal digits: what "Session"."tokenHash" holds.
std::string refresh_token_hash(std::string_view token);

}  // namespace kovra

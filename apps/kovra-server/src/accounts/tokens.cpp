// Access and refresh tokens: compact JSON Web Tokens signed with HMAC, and the refresh token hash.
#include "accounts/tokens.h"

#include "accounts/codec.h"
#include "core/body.h"
#include "core/js.h"
#include "text/strings.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace kovra {

using namespace account_codec;

namespace {

// ---------------------------------------------------------------------------------------------
// JSON Web Tokens (compact JWS with HMAC)

const EVP_MD* hmac_digest(std::string_view alg) {
  // The match is exact and case-sensitive, so "none", "hs256" or "RS256" falls through to null,
  // which verified_payload turns into a rejection before it computes a MAC.
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Returns the raw MAC bytes, as long as the digest: 32 for SHA-256, 48 for SHA-384, 64 for
// SHA-512. None means that OpenSSL reported a failure.
std::optional<std::string> hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char empty_key = 0;
  // An empty view may hold a null pointer, which OpenSSL's HMAC setup can take as "keep the
  // earlier key"; a real address with length zero avoids that.
  const unsigned char* key_ptr = key.empty() ? &empty_key : reinterpret_cast<const unsigned char*>(key.data());
  if (!HMAC(md, key_ptr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
            out, &len)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Used for the header as well as the payload, so a repeated "alg" or "exp" fails the parse instead
// of one of the two values winning.
const json::ParseOptions TOKEN_JSON{.reject_duplicate_keys = true};

// The verified payload object of a token, or none.
std::optional<json::Value> verified_payload(std::string_view token, std::string_view secret) {
  // Exactly two dots are required. In "ab.cde.f", first is 2 and second is 6, so the payload is
  // the 3 characters from index 3; "ab.cde" and "a.b.c.d" are refused.
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view header_part = token.substr(0, first);
  const std::string_view payload_part = token.substr(first + 1, second - first - 1);
  const std::string_view signature_part = token.substr(second + 1);

  auto header_text = b64_decode(header_part, B64_URL);
  if (!header_text) return std::nullopt;
  auto header = json::parse(*header_text, nullptr, TOKEN_JSON);
  if (!header || !header->is_object()) return std::nullopt;
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return std::nullopt;
  // The header is still unauthenticated here; its "alg" only selects one of three HMAC digests,
  // all keyed with the same secret.
  const EVP_MD* md = hmac_digest(alg->get_ref<const std::string&>());
  if (!md) return std::nullopt;

  // The MAC covers the encoded text as received, up to but not including the second dot, so
  // nothing has to be serialized again to match what sign_token signed.
  auto expected = hmac(md, secret, token.substr(0, second));
  if (!expected) return std::nullopt;
  // The expected MAC is encoded rather than the received one decoded, so a single spelling passes:
  // for HS256, 43 characters without padding.
  const std::string expected_text = b64_encode(*expected, B64_URL);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree first;
  // its running time does not reveal where the texts differ.
  if (expected_text.size() != signature_part.size() ||
      CRYPTO_memcmp(expected_text.data(), signature_part.data(), expected_text.size()) != 0) {
    return std::nullopt;
  }

  // The payload is decoded and parsed only after the signature has matched.
  auto payload_text = b64_decode(payload_part, B64_URL);
  if (!payload_text) return std::nullopt;
  auto payload = json::parse(*payload_text, nullptr, TOKEN_JSON);
  if (!payload || !payload->is_object()) return std::nullopt;
  return payload;
}

// A missing claim or one of another type gives false and leaves `out` untouched; an empty string
// is accepted.
bool claim_text(const json::Value& payload, const char* key, std::string& out) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

bool claim_i64(const json::Value& payload, const char* key, std::int64_t& out) {
  auto it = payload.find(key);
  if (it == payload.end()) return false;
  // Unsigned values are tested first so that one above the signed maximum, such as
  // 9223372036854775808, is refused instead of turning negative in the cast.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return true;
  }
  return false;
}

// The last second counts as valid: exp 1000 passes at now 1000 and fails at 1001. A negative exp
// fails whatever the clock says.
bool unexpired(std::int64_t exp, std::int64_t now) { return exp >= 0 && exp >= now; }

std::string sign_token(std::string_view payload_json, std::string_view secret) {
  // The header never varies, so it is encoded once, on the first call.
  static const std::string header = b64_encode(R"({"typ":"JWT","alg":"HS256"})", B64_URL);
  std::string token = header;
  token += '.';
  token += b64_encode(payload_json, B64_URL);
  // Must run before the second dot is appended, because verified_payload computes its MAC over
  // header, dot and payload only.
  auto signature = hmac(EVP_sha256(), secret, token);
  if (!signature) throw std::runtime_error("HMAC-SHA256 imzası hesaplanamadı");
  token += '.';
  token += b64_encode(*signature, B64_URL);
  return token;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tokens

std::optional<AccessClaims> decode_access_token_at(std::string_view token, std::string_view secret, std::int64_t now) {
  auto payload = verified_payload(token, secret);
  if (!payload) return std::nullopt;
  AccessClaims c;
  // An access token needs "username" where a refresh token needs "nonce", so neither kind made
  // here decodes as the other, even under one secret. "iat" must be present as an integer but is
  // not compared with the clock.
  if (!claim_text(*payload, "sub", c.sub) || !claim_text(*payload, "username", c.username) ||
      !claim_i64(*payload, "iat", c.iat) || !claim_i64(*payload, "exp", c.exp)) {
    return std::nullopt;
  }
  if (!unexpired(c.exp, now)) return std::nullopt;
  return c;
}

std::optional<RefreshClaims> decode_refresh_token_at(std::string_view token, std::string_view secret,
                                                     std::int64_t now) {
  auto payload = verified_payload(token, secret);
  if (!payload) return std::nullopt;
  RefreshClaims c;
  if (!claim_text(*payload, "sub", c.sub) || !claim_text(*payload, "nonce", c.nonce) ||
      !claim_i64(*payload, "iat", c.iat) || !claim_i64(*payload, "exp", c.exp)) {
    return std::nullopt;
  }
  if (!unexpired(c.exp, now)) return std::nullopt;
  return c;
}

std::optional<AccessClaims> decode_access_token(std::string_view token, std::string_view secret) {
  return decode_access_token_at(token, secret, now_seconds());
}

std::optional<RefreshClaims> decode_refresh_token(std::string_view token, std::string_view secret) {
  return decode_refresh_token_at(token, secret, now_seconds());
}

std::string sign_hs256_token(std::string_view payload_json, std::string_view secret) {
  return sign_token(payload_json, secret);
}

std::string make_access_token(const AppConfig& config, const std::string& user_id, const std::string& username) {
  // One clock reading serves both times, so exp minus iat is exactly the lifetime: iat 1000 gives
  // exp 1900.
  const std::int64_t iat = now_seconds();
  json::Value claims = json::Value::object();
  json::append_member(claims, "sub", user_id);
  json::append_member(claims, "username", username);
  json::append_member(claims, "iat", iat);
  json::append_member(claims, "exp", iat + ACCESS_TOKEN_LIFETIME);
  try {
    return sign_token(json::write(claims), config.jwt_access_secret);
  } catch (const std::exception& e) {
    throw internal_error(std::string("erişim belirteci üretilemedi: ") + e.what());
  }
}

RefreshToken make_refresh_token(const std::string& user_id, bool remember_me, std::string_view secret) {
  try {
    const std::int64_t now = now_seconds();
    const std::int64_t lifetime = remember_me ? REMEMBERED_REFRESH_TOKEN_LIFETIME : REFRESH_TOKEN_LIFETIME;
    // 48 bytes encode to exactly 64 characters. The fresh nonce keeps two tokens made for one user
    // in the same second distinct, and so their hashes too.
    std::string nonce_bytes = random_bytes(48);
    json::Value claims = json::Value::object();
    json::append_member(claims, "sub", user_id);
    json::append_member(claims, "nonce", b64_encode(nonce_bytes, B64_URL));
    json::append_member(claims, "iat", now);
    json::append_member(claims, "exp", now + lifetime);
    // Wiping has to follow the encoding above, which reads these bytes.
    OPENSSL_cleanse(nonce_bytes.data(), nonce_bytes.size());
    return RefreshToken{sign_token(json::write(claims), secret), lifetime};
  } catch (const std::exception& e) {
    throw internal_error(std::string("yenileme belirteci üretilemedi: ") + e.what());
  }
}

std::string refresh_token_hash(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The digest covers the whole token text, signature included, with no salt, so the same token
  // always gives the same hash and can be found by it.
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return platform::text::hex_lower(digest, sizeof digest);
}

}  // namespace kovra

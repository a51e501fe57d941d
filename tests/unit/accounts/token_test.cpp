/*
 * Checks how signed tokens, the authorization header, bans, the client version header and the code
 * body are accepted or refused. Tokens are mostly built here by token_with, which signs any header
 * and payload with a chosen digest and secret, so the decoder is fed input the server's own signer
 * would not make. Tests of the decoder pass a fixed time, which makes expiry exact to the second,
 * while those going through authenticate need tokens from make_access_token that are still valid
 * when the test runs. The set of banned users is shared by the whole process, so the test that
 * adds to it also removes its entry.
 */
#include "accounts/bans.h"
#include "accounts/bearer.h"
#include "accounts/client_version.h"
#include "accounts/code_body.h"
#include "accounts/tokens.h"
#include "signin/signin.h"
#include "support/api_error.h"

#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kovra {
namespace {

// Also the default signing secret of token_with, so a test passes another one only to get a
// signature that must not match.
constexpr const char* SECRET = "access-secret";
// A fixed moment in Unix seconds, handed to the decoder in place of the clock.
constexpr std::int64_t NOW = 1700000000;

// Encodes with the URL alphabet and no padding. The byte "a" is 01100001: its top six bits give
// 24, "Y", and the two left over are filled with zeros to 16, "Q", so the result is "YQ".
std::string b64url(std::string_view bytes) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Old bits are never cleared. They move out at the top of the unsigned word, and the mask of
    // 63 below keeps them out of the result.
    buf = (buf << 8) | c;
    bits += 8;
    // Runs once or twice per byte: with four bits waiting, eight more make twelve, enough for two
    // characters.
    while (bits >= 6) {
      bits -= 6;
      out.push_back(A[(buf >> bits) & 63]);
    }
  }
  // Two or four bits may be left; they are moved to the high end of a last group of six. No "="
  // follows, since the decoder refuses padding in a part.
  if (bits > 0) out.push_back(A[(buf << (6 - bits)) & 63]);
  return out;
}

// A token signed here, independently of the server's signer, with any header.
std::string token_with(std::string_view header, std::string_view payload, const EVP_MD* md,
                       std::string_view secret = SECRET) {
  // The signature covers the encoded text of both parts with the dot between them, not the raw
  // JSON.
  std::string input = b64url(header) + "." + b64url(payload);
  // Sized for the largest digest; len then tells how many bytes were written, 32 for SHA-256 and
  // 64 for SHA-512.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  // The length is passed explicitly because the signature is binary and may contain zero bytes.
  return input + "." + b64url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// Sets iat 900 seconds before exp, the same lifetime the server gives its own access tokens. A
// caller chooses only the expiry.
std::string access_payload(std::int64_t exp) {
  return R"({"sub":"u-1","username":"ayse","iat":)" + std::to_string(exp - 900) + R"(,"exp":)" + std::to_string(exp) +
         "}";
}

TEST(AccessToken, MadeTokensCarryExactlyTheFourClaims) {
  AppConfig config{SECRET, "refresh-secret", "dev"};
  const std::string token = make_access_token(config, "u-1", "ayse");
  // The header is compared as encoded text, so the order of its members counts: typ has to come
  // before alg.
  EXPECT_EQ(token.substr(0, token.find('.')), b64url(R"({"typ":"JWT","alg":"HS256"})"));
  auto claims = decode_access_token(token, SECRET);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->sub, "u-1");
  EXPECT_EQ(claims->username, "ayse");
  EXPECT_EQ(claims->exp - claims->iat, 900);
  EXPECT_FALSE(decode_access_token(token, "another-secret"));
}

// Each algorithm name is paired with its matching digest. The second check changes only the
// secret, so a refusal there comes from the signature and not from the header or the claims.
TEST(AccessToken, AcceptsEveryHmacVariant) {
  for (const auto& [alg, md] :
       {std::pair{"HS256", EVP_sha256()}, std::pair{"HS384", EVP_sha384()}, std::pair{"HS512", EVP_sha512()}}) {
    const std::string header = std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})";
    EXPECT_TRUE(decode_access_token_at(token_with(header, access_payload(NOW), md), SECRET, NOW)) << alg;
    EXPECT_FALSE(decode_access_token_at(token_with(header, access_payload(NOW), md, "wrong"), SECRET, NOW)) << alg;
  }
}

// Apart from the rows about the signature itself, the broken tokens carry a signature that fits
// their content. Their refusal must therefore come from the header, the shape or the claims.
TEST(AccessToken, RefusesEverythingElse) {
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const std::string good = token_with(hs256, access_payload(NOW), EVP_sha256());
  const std::string header_b64 = good.substr(0, good.find('.'));
  struct Case {
    const char* what;
    std::string token;
  };
  // The changed signature alters the last character but one: 32 bytes take 43 characters, and the
  // last of them carries just four real bits, so changing that one might decode to the same bytes.
  // Payload rows use an exp of 1800000000, later than NOW, so expiry cannot be what refuses them.
  // An exp of 1.8e9 has the same value but is still refused, because it is written as a double.
  const Case cases[] = {
      {"alg none without signature", b64url(R"({"alg":"none"})") + "." + b64url(access_payload(NOW)) + "."},
      {"alg none signed anyway", token_with(R"({"alg":"none"})", access_payload(NOW), EVP_sha256())},
      {"asymmetric alg", token_with(R"({"alg":"RS256"})", access_payload(NOW), EVP_sha256())},
      {"alg in lower case", token_with(R"({"alg":"hs256"})", access_payload(NOW), EVP_sha256())},
      {"alg not a string", token_with(R"({"alg":256})", access_payload(NOW), EVP_sha256())},
      {"header without alg", token_with(R"({"typ":"JWT"})", access_payload(NOW), EVP_sha256())},
      {"header repeats alg", token_with(R"({"alg":"HS256","alg":"HS256"})", access_payload(NOW), EVP_sha256())},
      {"header not an object", token_with(R"(["HS256"])", access_payload(NOW), EVP_sha256())},
      {"two parts", good.substr(0, good.rfind('.'))},
      {"four parts", good + ".x"},
      {"padding in a part", header_b64 + "=" + good.substr(good.find('.'))},
      {"signature changed",
       good.substr(0, good.size() - 2) + (good[good.size() - 2] == 'A' ? "B" : "A") + good.substr(good.size() - 1)},
      {"empty", ""},
      {"expired a second ago", token_with(hs256, access_payload(NOW - 1), EVP_sha256())},
      {"negative exp", token_with(hs256, R"({"sub":"u","username":"a","iat":0,"exp":-1})", EVP_sha256())},
      {"username missing", token_with(hs256, R"({"sub":"u","iat":1,"exp":1800000000})", EVP_sha256())},
      {"sub not text", token_with(hs256, R"({"sub":7,"username":"a","iat":1,"exp":1800000000})", EVP_sha256())},
      {"exp as text", token_with(hs256, R"({"sub":"u","username":"a","iat":1,"exp":"1800000000"})", EVP_sha256())},
      {"exp as a fraction",
       token_with(hs256, R"({"sub":"u","username":"a","iat":1,"exp":1800000000.5})", EVP_sha256())},
      {"exp written as a double", token_with(hs256, R"({"sub":"u","username":"a","iat":1,"exp":1.8e9})", EVP_sha256())},
      {"iat beyond 64 bits",
       token_with(hs256, R"({"sub":"u","username":"a","iat":18446744073709551615,"exp":1800000000})", EVP_sha256())},
      {"repeated sub",
       token_with(hs256, R"({"sub":"u","sub":"v","username":"a","iat":1,"exp":1800000000})", EVP_sha256())},
      {"payload not an object", token_with(hs256, R"([1,2])", EVP_sha256())},
      {"payload not JSON", token_with(hs256, "sub=u", EVP_sha256())},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_access_token_at(c.token, SECRET, NOW)) << c.what;
}

// The second named by exp is the last valid one: a token with exp equal to NOW passes at NOW and
// fails at NOW + 1.
TEST(AccessToken, ExpiryHasNoLeeway) {
  const std::string token = token_with(R"({"alg":"HS256"})", access_payload(NOW), EVP_sha256());
  EXPECT_TRUE(decode_access_token_at(token, SECRET, NOW));
  EXPECT_FALSE(decode_access_token_at(token, SECRET, NOW + 1));
}

// An nbf far in the future does not hold the token back, and neither an unknown role nor a nested
// object disturbs the read of the four known claims.
TEST(AccessToken, ExtraClaimsAreIgnored) {
  auto claims = decode_access_token_at(
      token_with(R"({"alg":"HS256"})",
                 R"({"role":"ADMIN","sub":"u-1","nbf":9999999999,"username":"ayse","iat":5,"exp":1700000000,"x":{}})",
                 EVP_sha256()),
      SECRET, NOW);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->sub, "u-1");
  EXPECT_EQ(claims->iat, 5);
}

// With the same secret on both sides the signatures verify either way, so what keeps the two kinds
// apart must be their content. The lifetime of 86400 seconds is one day, given when the second
// argument is false.
TEST(RefreshToken, NeverPassesAsAnAccessTokenAndBack) {
  AppConfig config{SECRET, SECRET, "dev"};  // even with one secret for both
  const RefreshToken refresh = make_refresh_token("u-1", false, SECRET);
  EXPECT_EQ(refresh.lifetime, 86400);
  EXPECT_TRUE(decode_refresh_token(refresh.token, SECRET));
  EXPECT_FALSE(decode_access_token(refresh.token, SECRET));
  EXPECT_FALSE(decode_refresh_token(make_access_token(config, "u-1", "ayse"), SECRET));
}

// Two calls with equal arguments must differ, which the 64-character nonce brings about even
// within the same second. The longer lifetime, 2592000 seconds, is 30 days.
TEST(RefreshToken, LifetimesAndNonces) {
  const RefreshToken a = make_refresh_token("u-1", true, "s");
  const RefreshToken b = make_refresh_token("u-1", true, "s");
  EXPECT_EQ(a.lifetime, 2592000);
  EXPECT_NE(a.token, b.token);
  auto claims = decode_refresh_token(a.token, "s");
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->nonce.size(), 64u);
  EXPECT_EQ(claims->exp - claims->iat, 2592000);
  // The expected value is the known SHA-256 digest of "abc" in lower-case hex, so the hash depends
  // on the token text alone, with no salt or secret mixed in.
  EXPECT_EQ(refresh_token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Gives "ok" when authenticate returns, otherwise the status followed by the JSON body, as in the
// expected strings below.
std::string auth_error(const http::Headers& headers, const AppConfig& config) {
  return test_support::error_text([&] { authenticate(headers, config); });
}

// Two messages are told apart. A missing header, a blank value, a lone scheme or a value with a
// control or non-ASCII byte counts as no session, while a value that is present but fails as a
// token counts as an invalid one. The scheme may be in any case, may touch the token or may be
// left out, but a space after the token spoils it.
TEST(Authenticate, HeaderRules) {
  const AppConfig config{SECRET, "refresh-secret", "dev"};
  const std::string token = make_access_token(config, "u-auth", "ayse");
  const std::string required = R"(401 {"code":"UNAUTHORIZED","message":"Oturum gerekli."})";
  const std::string invalid = R"(401 {"code":"UNAUTHORIZED","message":"Oturum geçersiz."})";
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, required},
      {"", required},
      {"Bearer", required},
      {"bearer   \t ", required},
      {"Bearer " + token, "ok"},
      {"BEARER \t  " + token, "ok"},
      {"bEaReR" + token, "ok"},
      {token, "ok"},
      {"Bearer " + token + " ", invalid},
      {"Token " + token, invalid},
      {"Bearer " + token + "\x01", required},
      {"Bearer " + token + "\xC3\xA7", required},
      {"Bearer \t" + token, "ok"},
      {"Bearer x.y.z", invalid},
      {"Bearer " + make_refresh_token("u-auth", true, "refresh-secret").token, invalid},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    // Without a value no header is added at all, which is a different case from the header with an
    // empty value.
    if (c.value) headers.add("Authorization", *c.value);
    EXPECT_EQ(auth_error(headers, config), c.expected) << (c.value ? *c.value : "<none>");
  }
}

// The ban is looked up only for a token that has passed its own checks: the expired token of a
// banned user gets the plain invalid-session error, so the ban is not revealed to it.
TEST(Authenticate, BannedUsersAfterTheSignatureCheck) {
  const AppConfig config{SECRET, "refresh-secret", "dev"};
  // Changes the live set that authenticate consults, so the entry must be gone again before the
  // test ends. The checks in between are EXPECT, which lets the erase run even after one has
  // failed.
  banned_users().insert("u-banned");
  http::Headers good;
  good.add("authorization", "Bearer " + make_access_token(config, "u-banned", "kara"));
  EXPECT_EQ(auth_error(good, config), R"(401 {"code":"SERVER_BANNED","message":"Bu sunucudan yasaklandın."})");
  http::Headers expired;
  expired.add("authorization", token_with(R"({"alg":"HS256"})",
                                          R"({"sub":"u-banned","username":"kara","iat":1,"exp":2})", EVP_sha256()));
  EXPECT_EQ(auth_error(expired, config), R"(401 {"code":"UNAUTHORIZED","message":"Oturum geçersiz."})");
  banned_users().erase("u-banned");
  // The same token passes once the entry is removed, so the ban is read on each call and is not
  // bound to the token.
  EXPECT_EQ(auth_error(good, config), "ok");
}

// The message gets the trimmed reason, while the reason member repeats it exactly as given. A
// blank reason adds nothing to the message yet is still sent back. The status is 403 here, whereas
// authenticate answers a ban with 401.
TEST(ServerBannedError, MessageAndReason) {
  struct Case {
    std::optional<std::string> reason;
    std::string body;
  };
  const Case cases[] = {
      {std::nullopt,
       R"({"code":"SERVER_BANNED","message":"Bu sunucudan yasaklandın.","context":{"safe":true},"reason":null})"},
      {"  spam  ",
       R"({"code":"SERVER_BANNED","message":"Bu sunucudan yasaklandın. Gerekçe: spam","context":{"safe":true},"reason":"  spam  "})"},
      {"   ",
       R"({"code":"SERVER_BANNED","message":"Bu sunucudan yasaklandın.","context":{"safe":true},"reason":"   "})"},
  };
  for (const auto& c : cases) {
    const ApiError e = server_banned_error(c.reason);
    EXPECT_EQ(e.status, 403u);
    EXPECT_EQ(json::write(e.body), c.body);
  }
}

// The value is trimmed first and then has to fit: 32 characters pass and 33 do not. An inner
// space, a slash or a non-ASCII byte makes the whole value count as absent; nothing is cut off or
// replaced.
TEST(ClientVersion, HeaderRules) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"  1.2.3-beta+7\t", "1.2.3-beta+7"},
      {"1.0_rc", "1.0_rc"},
      {std::string(32, '1'), std::string(32, '1')},
      {std::string(33, '1'), std::nullopt},
      {"1.0 beta", std::nullopt},
      {"1.0\xC3\xA7", std::nullopt},
      {"1.0/2", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    if (c.value) headers.add("X-Kovra-Client-Version", *c.value);
    EXPECT_EQ(read_client_version(headers), c.expected) << (c.value ? *c.value : "<none>");
  }
}

// Length is what counts, not digits: "12 456" and "12345a" pass unchanged, and "123 456" fails
// with seven characters. The row with U+FE0F passes although it has seven code points, so that
// mark is not counted, yet it stays in the result.
TEST(CodeBody, SixCharactersAsSent) {
  struct Case {
    const char* body;
    const char* expected;  // nullptr: refused
  };
  // The expected text with U+FE0F is split into two literals because a hex escape takes in every
  // hex digit after it, and the 6 would otherwise become part of \x8F.
  const Case cases[] = {
      {R"({"code":"123456"})", "123456"},
      {R"({"code":"12 456"})", "12 456"},
      {R"({"code":"12345a"})", "12345a"},
      {R"({"code":"12345\ufe0f6"})", "12345\xEF\xB8\x8F"
                                     "6"},
      {R"({"code":123456})", nullptr},
      {R"({"code":"12345"})", nullptr},
      {R"({"code":"123 456"})", nullptr},
      {R"({"code":null})", nullptr},
      {"", nullptr},
      {"[]", nullptr},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(read_code_body(c.body), c.expected) << c.body;
      continue;
    }
    try {
      read_code_body(c.body);
      // Reached only when nothing was thrown. It records the failure without ending the test, so
      // the remaining rows still run.
      ADD_FAILURE() << c.body;
    } catch (const ApiError& e) {
      // An empty body and an array give the same error as a bad code, with the field named as
      // code.
      EXPECT_EQ(json::write(e.body),
                R"({"code":"VALIDATION_ERROR","message":"Girdi alanlarını kontrol edin.","field":"code"})")
          << c.body;
    }
  }
}

}  // namespace
}  // namespace kovra

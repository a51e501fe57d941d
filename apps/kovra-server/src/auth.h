// Accounts and sign-in: tokens, the bearer check, passwords, sessions, the user's JSON and the
// direct routes (health, first-run setup, /auth).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "http/router.h"
#include "http/types.h"
#include "json/json.h"
#include "state.h"

namespace kovra {

// ---------------------------------------------------------------------------------------------
// Tokens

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

// ---------------------------------------------------------------------------------------------
// The bearer check

// True when every byte is visible ASCII or a tab: a header text that may be read at all.
bool visible_ascii_or_tab(std::string_view text);

// The bearer check of every protected route: the "authorization" header's access token, then the
// server-ban set. Throws the 401 ApiError of each refusal. No database query.
AccessClaims authenticate(const platform::http::Headers& headers, const AppConfig& config);

// 403 SERVER_BANNED, marked safe, with "reason" (the stored reason untrimmed, or null).
ApiError server_banned_error(const std::optional<std::string>& reason);

// The client's version from "x-kovra-client-version": visible ASCII (and tabs) only, trimmed,
// 1 to 32 characters of letters, digits, "+", "-", "." and "_"; else none.
std::optional<std::string> read_client_version(const platform::http::Headers& headers);

// The "code" of a two-factor body: a string of exactly six characters, returned as sent.
std::string read_code_body(std::string_view body);

// ---------------------------------------------------------------------------------------------
// Passwords

// Argon2id, version 19, m=65536 KiB, t=3, p=4, 32-byte output, 16-byte fresh salt, as a PHC
// string. Throws std::runtime_error when the random source fails.
std::string hash_password(std::string password);

enum class PasswordCheck { match, no_match };
// Thrown by verify_password for a stored text that is not a well-formed PHC string.
struct MalformedPasswordHash : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Follows the algorithm, version and parameters written in the stored text.
PasswordCheck verify_password(std::string_view stored, std::string_view password);

// The same two as jobs of the blocking pool, at most one per processor at a time; the caller
// waits. Failures are answered with the 500 ApiError (cause logged); a mismatch is no failure.
std::string hash_password_job(std::string password);
PasswordCheck verify_password_job(std::string stored, std::string password);

// ---------------------------------------------------------------------------------------------
// Users and sessions

struct UserRow {
  std::string id;
  std::string email;
  std::string username;
  std::string display_name;
  std::string status;
  std::optional<std::string> title;
  std::optional<std::string> avatar_url;
  bool two_factor_enabled = false;
  std::optional<std::string> two_factor_secret;
  std::string password_hash;
};

// Runs a query that selects the ten columns of UserRow (in its field order) and decodes at most
// one row. A database failure or an undecodable column throws the 500 ApiError.
std::optional<UserRow> fetch_user_row(const std::shared_ptr<pg::Pool>& db, std::string_view sql,
                                      const pg::Params& params);
// The user by id; a missing row is the 500 ApiError too ("kullanıcı yok: <id>" in the log).
UserRow load_user(const std::shared_ptr<pg::Pool>& db, const std::string& user_id);

// {"id","email","username","displayName","status","title","avatarUrl","twoFactorEnabled"}
json::Value user_json(const UserRow& user);
// Sets "serverPermissions" (appended, or replaced where it stands).
json::Value attach_server_permissions(json::Value user, const std::shared_ptr<pg::Pool>& db);

// Makes the token pair, stores the refresh session (and the client version) in one transaction
// and answers {"user", "accessToken", "refreshToken"}.
json::Value issue_tokens(const AppState& state, const UserRow& user, const std::optional<std::string>& client_version,
                         bool remember_me);

// POST /auth/refresh: 201 with a new access token and the same refresh token.
http::Response refresh_session(const AppState& state, const platform::http::Headers& headers, std::string_view body);

// Creates the account of a checked registration body with the given server role ("USER" or
// "ADMIN") and signs it in.
json::Value register_user(const AppState& state, const platform::http::Headers& headers, const json::Value& body,
                          const std::string& role);

// TIMESTAMP(3) text ("2026-10-05 14:03:09.120") of a Unix time in milliseconds, in UTC.
std::string sql_timestamp(std::int64_t unix_millis);

// ---------------------------------------------------------------------------------------------
// Routes

// Registers the 12 direct routes on the main router.
void register_direct_routes(platform::http::Router& router, const AppState& state);

}  // namespace kovra

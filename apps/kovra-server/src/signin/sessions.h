// Users and sessions: user rows and JSON, token pairs, refresh and account creation.
#pragma once

#include "core/response.h"
#include "core/state.h"
#include "http/types.h"
#include "json/json.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kovra {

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

// The ten columns of UserRow, in its field order, for the selects that fetch_user_row decodes.
inline constexpr const char* USER_COLUMNS =
    R"("id", "email", "username", "displayName", "status"::TEXT, "title", "avatarUrl", "twoFactorEnabled", "twoFactorSecret", "passwordHash")";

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

// Writes more of a new account inside the transaction that creates it (the account's id given).
using AccountWrites = std::function<void(pg::Session& tx, const std::string& user_id)>;

// Creates the account of a checked registration body with the given server role ("USER" or
// "ADMIN") and signs it in; `then` answers the request with the token pair. The password is hashed
// on the blocking pool, so the handler answers with what this returns and the rest of the work
// (the account, `then`) runs later on a worker (answer_later, core/routes.h); the hash takes its
// turn among the request's peer address's password jobs (hash_password_then). The user
// row, the default organization's membership and `also` are written in one transaction: when
// `also` throws, nothing of the account remains.
platform::http::Response register_user(const AppState& state, const platform::http::Request& request,
                                       const json::Value& body, const std::string& role, AccountWrites also,
                                       std::function<platform::http::Response(json::Value)> then);

}  // namespace kovra

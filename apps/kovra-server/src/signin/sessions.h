// Users and sessions: the user's JSON, token pairs, refresh and account creation.
#pragma once

#include "accounts/account_form.h"
#include "core/response.h"
#include "core/state.h"
#include "http/types.h"
#include "json/json.h"
#include "signin/user_store.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kovra {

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

// Creates the account of a registration form with the given server role ("USER" or
// "ADMIN") and signs it in; `then` answers the request with the token pair. The password is hashed
// on the blocking pool, so the handler answers with what this returns and the rest of the work
// (the account, `then`) runs later on a worker (answer_later, core/routes.h); the hash takes its
// turn among the request's peer address's password jobs (hash_password_then). The user
// row, the default organization's membership and `also` are written in one transaction: when
// `also` throws, nothing of the account remains.
platform::http::Response register_user(const AppState& state, const platform::http::Request& request,
                                       const RegistrationForm& form, const std::string& role, AccountWrites also,
                                       std::function<platform::http::Response(json::Value)> then);

}  // namespace kovra

// Users and sessions: the user's JSON, token pairs, refresh and account creation.
#include "signin/sessions.h"

#include "accounts/bans.h"
#include "accounts/client_version.h"
#include "accounts/codec.h"
#include "accounts/passwords.h"
#include "accounts/tokens.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/field_errors.h"
#include "core/ids.h"
#include "core/response.h"
#include "core/sql.h"
#include "core/trim.h"
#include "core/unicode_case.h"
#include "instance/instance_store.h"
#include "instance/server_permissions.h"
#include "signin/session_store.h"
#include "signin/user_store.h"
#include "text/time.h"

#include <stdexcept>

namespace kovra {

using namespace account_codec;

// ---------------------------------------------------------------------------------------------
// Users and sessions

json::Value user_json(const UserRow& user) {
  json::Value out = json::Value::object();
  json::append_member(out, "id", user.id);
  json::append_member(out, "email", user.email);
  json::append_member(out, "username", user.username);
  json::append_member(out, "displayName", user.display_name);
  json::append_member(out, "status", user.status);
  // Absent optional fields are written as null, so both keys are present for every user.
  json::append_member(out, "title", user.title ? json::Value(*user.title) : json::Value(nullptr));
  json::append_member(out, "avatarUrl", user.avatar_url ? json::Value(*user.avatar_url) : json::Value(nullptr));
  json::append_member(out, "twoFactorEnabled", user.two_factor_enabled);
  return out;
}

// Adds the codes to a user object, or replaces those it has. Input of another shape does not fail:
// without a string id the lookup runs with an empty id, and a value that is not an object gives
// way to a new one holding only the permissions.
json::Value attach_server_permissions(json::Value user, const std::shared_ptr<pg::Pool>& db) {
  std::string id;
  if (user.is_object()) {
    auto it = user.find("id");
    if (it != user.end() && it->is_string()) id = it->get<std::string>();
  }
  json::Value codes = json::Value::array();
  for (auto& code : server_permissions_of(db, id)) codes.push_back(std::move(code));
  if (!user.is_object()) user = json::Value::object();
  // Looked up first so that an existing member is overwritten in place and the key does not appear
  // twice.
  auto it = user.find("serverPermissions");
  if (it != user.end()) {
    *it = std::move(codes);
  } else {
    json::append_member(user, "serverPermissions", std::move(codes));
  }
  return user;
}

// Makes both tokens, stores the refresh session and builds the sign-in answer. Nothing is returned
// until the session is committed, so a client does not receive a refresh token that has no stored
// session.
json::Value issue_tokens(const AppState& state, const UserRow& user, const std::optional<std::string>& client_version,
                         bool remember_me) {
  const std::string access = make_access_token(*state.config, user.id, user.username);
  const RefreshToken refresh_token = make_refresh_token(user.id, remember_me, state.config->jwt_refresh_secret);
  // One clock reading serves both times, so they lie exactly one lifetime apart.
  const std::int64_t now = now_millis();
  const std::string created_at = sql_timestamp(now);
  // The lifetime is in seconds and the clock in milliseconds: a lifetime of 3600 adds 3,600,000.
  const std::string expires_at = sql_timestamp(now + refresh_token.lifetime * 1000);
  try {
    const std::string session_id = random_uuid_v4();
    state.db->transaction([&](pg::Transaction& tx) {
      // Only the token's hash is stored; the token itself goes out in the answer. refresh_session
      // must hash with the same function to find this row. The client version commits or fails
      // with the session.
      insert_session(tx, session_id, refresh_token_hash(refresh_token.token), user.id, expires_at, created_at);
      if (client_version) record_client_version(tx, user.id, *client_version);
    });
  } catch (const std::exception& e) {
    throw internal_error(e);
  }
  json::Value answer = json::Value::object();
  json::append_member(answer, "user", attach_server_permissions(user_json(user), state.db));
  json::append_member(answer, "accessToken", access);
  json::append_member(answer, "refreshToken", refresh_token.token);
  return answer;
}

// Checks run from cheap to costly: the body, the token itself, the stored session, then the user
// and the ban. Only after all of them is a new access token made.
http::Response refresh_session(const AppState& state, const platform::http::Headers& headers, std::string_view body) {
  const json::Value object = parse_json_body(body);
  const json::Value* token_value = find_member(object, "refreshToken");
  {
    FieldErrors errors;
    // The null test comes before is_string, so a missing member fails the rule without being
    // dereferenced. The read of token_value below relies on check_fields throwing when the rule
    // failed. The pointer leads into `object`, which must outlive it.
    push_field_error(errors, "refreshToken", {RuleOutcome{token_value && token_value->is_string(), std::nullopt}});
    check_fields(std::move(errors));
  }
  const std::string token = token_value->get<std::string>();
  // Only a token or session that is really invalid, gone or expired (or a banned user) signs the
  // client out; a failure of the database or of the server itself is the internal error, so that
  // the client keeps its session and tries again.
  const auto expired = [] { return api_error(401, "SESSION_EXPIRED", "Oturum süresi doldu."); };
  // Decoded before the database is asked, so a token that does not decode costs no statement.
  auto claims = decode_refresh_token(token, state.config->jwt_refresh_secret);
  if (!claims) throw expired();
  std::optional<StoredSession> session;
  try {
    session = find_refresh_session(state, refresh_token_hash(token));
  } catch (const std::exception& e) {
    throw internal_error(e);
  }
  // The test for a missing session must stay first, since the others dereference it. The stored
  // owner must also match the token's subject. A session expiring at 1000 is still accepted when
  // the clock reads 1000 and refused at 1001.
  if (!session || session->user_id != claims->sub || session->expires_at_millis < now_millis()) throw expired();
  const UserRow user = load_user(state.db, session->user_id);
  // A banned user gets the same SESSION_EXPIRED answer as an expired session, so the client signs
  // out and the answer does not mention the ban.
  if (is_server_banned(user.id)) throw expired();
  join_default_organization(state.db, user.id);
  const std::string access = make_access_token(*state.config, user.id, user.username);
  if (auto version = read_client_version(headers)) {
    try {
      auto lease = state.db->acquire();
      record_client_version(lease, user.id, *version);
    } catch (const ApiError&) {
      // An ApiError keeps its own status. This handler has to stand before the general one,
      // because the first handler that matches is taken.
      throw;
    } catch (const std::exception& e) {
      throw internal_error(e);
    }
  }
  json::Value answer = json::Value::object();
  json::append_member(answer, "user", attach_server_permissions(user_json(user), state.db));
  json::append_member(answer, "accessToken", access);
  // The client gets back the refresh token it sent. No new session row is written, and the stored
  // expiry does not move.
  json::append_member(answer, "refreshToken", token);
  return json_response(201, answer);
}

namespace {

// The answer to an account whose e-mail or user name another account holds: `taken` is the
// e-mail of that account.
ApiError account_taken(const std::string& taken, const std::string& email) {
  // The lookup matches on either the e-mail or the user name but gives back only the holder's
  // e-mail. If that equals the requested one, the e-mail is the clash; otherwise the match must
  // have come from the name. The field tells the form which input to mark.
  if (taken == email) return with_field(api_error(409, "EMAIL_TAKEN", "Bu e-posta zaten kullanılıyor."), "email");
  return with_field(api_error(409, "USERNAME_TAKEN", "Bu kullanıcı adı zaten kullanılıyor."), "username");
}

}  // namespace

// Creates an account and signs it in. `also` adds the caller's own writes to the account's
// transaction, and `then` turns the token answer into the response.
http::Response register_user(const AppState& state, const platform::http::Request& request,
                             const RegistrationForm& form, const std::string& role, AccountWrites also,
                             std::function<http::Response(json::Value)> then) {
  if (form.password != form.password_confirm) {
    throw with_field(api_error(400, "PASSWORD_MISMATCH", "Parolalar eşleşmiyor."), "passwordConfirm");
  }
  // These refer to the caller's form. The callback below runs later, so it captures copies, and it
  // reads the client version from the request now rather than keeping the request.
  const std::string& email = form.email;
  const std::string& username = form.username;
  const std::string& display_name = form.display_name;

  // Refuses a taken e-mail or name before the cost of the hash is paid; the claim inside the
  // transaction has the final word.
  if (auto taken = find_taken_email(state, email, username)) throw account_taken(*taken, email);

  // The hash runs on the blocking pool; the account is made on a worker once it is done.
  return hash_password_then(request.remote_ip, form.password,
                            [state, client_version = read_client_version(request.headers), email, username,
                             display_name, role, also = std::move(also),
                             then = std::move(then)](std::string password_hash) {
                              std::string id;
                              try {
                                id = random_uuid_v4();
                              } catch (const std::exception& e) {
                                throw internal_error(e);
                              }
                              const std::string now = sql_timestamp(now_millis());
                              sql_transaction(state, [&](pg::Transaction& tx) {
                                // The test above ran before the hash: an account made meanwhile
                                // with the e-mail or the name answers as a moment later, and is
                                // never doubled (the name in another letter case included).
                                if (auto taken = claim_account_names(tx, email, username)) {
                                  throw account_taken(*taken, email);
                                }
                                // The user row goes in before the organization join and the extra
                                // writes, which both refer to its id. A throw from any of them
                                // undoes the whole account.
                                insert_user(tx, {id, email, username, display_name, password_hash, role, now});
                                join_default_organization(tx, id);
                                if (also) also(tx, id);
                              });

                              // Read after the commit, because a pooled connection would not see
                              // the row while the transaction was open. If issuing the tokens then
                              // fails, the account remains and the user can sign in.
                              const UserRow user = load_user(state.db, id);
                              return then(issue_tokens(state, user, client_version, true));
                            });
}

}  // namespace kovra

// The statements of users for sign-in: the user row by id, by login name or after a profile
// change, the count of administrators, a taken e-mail or user name, a new account, the client
// version and the two-factor settings.
#pragma once

#include "core/state.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kovra {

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

// The operations below answer a database failure (or a user row that cannot be decoded) with the
// 500 ApiError (cause logged).

// The user by id; a missing row is the 500 ApiError too ("kullanıcı yok: <id>" in the log).
UserRow load_user(const std::shared_ptr<pg::Pool>& db, const std::string& user_id);
// The user whose e-mail equals the identifier (trimmed by the caller) in lower case or whose user
// name equals it as typed.
std::optional<UserRow> find_login_user(const std::shared_ptr<pg::Pool>& db, std::string typed);

// The number of users with the server role 'ADMIN'.
std::int64_t count_admins(const AppState& state);
// The e-mail of a user who has the e-mail, or the user name in any letter case; none when both are
// free.
std::optional<std::string> find_taken_email(const AppState& state, const std::string& email,
                                            const std::string& username);

// A new account's row.
struct NewUser {
  std::string id;
  std::string email;
  std::string username;
  std::string display_name;
  std::string password_hash;
  std::string role;        // "USER" or "ADMIN"
  std::string created_at;  // a timestamp parameter
};
// Inside the transaction that creates the account, before anything else: holds the e-mail and the
// user name in any letter case until the transaction ends, so that accounts made at once with the
// same one follow each other (the e-mail first, then the name: always in that order). Then the
// e-mail of a user who has either, as find_taken_email gives it.
std::optional<std::string> claim_account_names(pg::Session& tx, const std::string& email, const std::string& username);
// Inside the transaction that creates the account.
void insert_user(pg::Session& tx, const NewUser& user);
// Inside the transaction that creates the first administrator, after the insert: waits for any
// other such transaction to end, then says whether an administrator other than `user_id` exists.
bool other_admin_exists(pg::Session& tx, const std::string& user_id);

// The client version the user signs in with, seen now; on the caller's transaction or lease, whose
// failure is the caller's to answer.
void record_client_version(pg::Session& session, const std::string& user_id, const std::string& version);

// A new two-factor secret, not yet switched on.
void store_two_factor_secret(const AppState& state, const std::string& user_id, const std::string& secret);
// Two-factor sign-in switched on with the stored secret.
void switch_two_factor_on(const AppState& state, const std::string& user_id);
// Two-factor sign-in switched off, the secret dropped.
void switch_two_factor_off(const AppState& state, const std::string& user_id);

// The profile's new values: a display name (none keeps it), a title and an avatar address, each
// set (to the value, none clearing it) only when given.
struct ProfileChange {
  std::optional<std::string> display_name;
  bool title_given = false;
  std::optional<std::string> title;
  bool avatar_given = false;
  std::optional<std::string> avatar_url;
};
// The user's row after the change; none when no user has the id.
std::optional<UserRow> update_user_profile(const std::shared_ptr<pg::Pool>& db, const std::string& user_id,
                                           const ProfileChange& change);

}  // namespace kovra

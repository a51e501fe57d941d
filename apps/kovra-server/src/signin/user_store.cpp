// The statements of users for sign-in: the user row by id, by login name or after a profile
// change, the count of administrators, a taken e-mail or user name, a new account, the client
// version and the two-factor settings.
#include "signin/user_store.h"

#include "core/clock.h"
#include "core/sql.h"
#include "core/unicode_case.h"

#include <string_view>
#include <utility>

namespace kovra {

namespace {

// The ten columns of UserRow, in its field order, for the selects that fetch_user_row decodes.
constexpr const char* USER_COLUMNS =
    R"("id", "email", "username", "displayName", "status"::TEXT, "title", "avatarUrl", "twoFactorEnabled", "twoFactorSecret", "passwordHash")";

UserRow decode_user_row(const pg::Row& row) {
  const auto required = [&](std::size_t i) {
    if (row.is_null(i)) throw pg::Error("User sütunu boş: " + std::to_string(i));
    return row.str(i);
  };
  UserRow u;
  u.id = required(0);
  u.email = required(1);
  u.username = required(2);
  u.display_name = required(3);
  u.status = required(4);
  u.title = row.opt(5);
  u.avatar_url = row.opt(6);
  if (row.is_null(7)) throw pg::Error("User sütunu boş: 7");
  u.two_factor_enabled = row.boolean(7);
  u.two_factor_secret = row.opt(8);
  u.password_hash = required(9);
  return u;
}

// Runs a query that selects the ten columns of UserRow (in its field order) and decodes at most
// one row. A database failure or an undecodable column throws the 500 ApiError.
std::optional<UserRow> fetch_user_row(const std::shared_ptr<pg::Pool>& db, std::string_view sql,
                                      const pg::Params& params) {
  return sql_call([&]() -> std::optional<UserRow> {
    auto row = db->fetch_optional(sql, params);
    if (!row) return std::nullopt;
    return decode_user_row(*row);
  });
}

}  // namespace

UserRow load_user(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  auto user = fetch_user_row(db, std::string("SELECT ") + USER_COLUMNS + R"( FROM "User" WHERE "id" = $1)", {user_id});
  if (!user) throw internal_error("kullanıcı yok: " + user_id);
  return std::move(*user);
}

// The user whose e-mail equals the trimmed identifier in lower case or whose user name equals it
// as typed. Each form is moved into its parameter, since the database client copies it twice
// more; when the two forms are the same, one parameter serves both columns. The login route's
// body limit keeps every identifier small.
std::optional<UserRow> find_login_user(const std::shared_ptr<pg::Pool>& db, std::string typed) {
  pg::Params params;
  const auto lookup = [&](std::string_view condition) {
    return fetch_user_row(db,
                          std::string("SELECT ") + USER_COLUMNS + R"( FROM "User" WHERE )" + std::string(condition) +
                              " LIMIT 1",
                          params);
  };
  std::string lowered = unicode_lower(typed);
  if (lowered == typed) {
    std::string().swap(typed);
    params.emplace_back(std::move(lowered));
    return lookup(R"("email" = $1 OR "username" = $1)");
  }
  params.emplace_back(std::move(lowered));
  params.emplace_back(std::move(typed));
  return lookup(R"("email" = $1 OR "username" = $2)");
}

std::int64_t count_admins(const AppState& state) {
  auto row = sql_one(state, R"(SELECT count(*) FROM "User" WHERE "role" = 'ADMIN')");
  return row ? row->i64(0) : 0;
}

std::optional<std::string> find_taken_email(const AppState& state, const std::string& email,
                                            const std::string& username) {
  auto taken =
      sql_one(state, R"(SELECT "email" FROM "User" WHERE "email" = $1 OR lower("username") = lower($2) LIMIT 1)",
              {email, username});
  if (!taken) return std::nullopt;
  return taken->str(0);
}

std::optional<std::string> claim_account_names(pg::Session& tx, const std::string& email, const std::string& username) {
  tx.exec(R"(SELECT pg_advisory_xact_lock(hashtext('User.email'), hashtext($1)))", {email});
  tx.exec(R"(SELECT pg_advisory_xact_lock(hashtext('User.username'), hashtext(lower($1))))", {username});
  auto taken =
      tx.fetch_optional(R"(SELECT "email" FROM "User" WHERE "email" = $1 OR lower("username") = lower($2) LIMIT 1)",
                        {email, username});
  if (!taken) return std::nullopt;
  return taken->str(0);
}

void insert_user(pg::Session& tx, const NewUser& user) {
  tx.exec(
      R"(INSERT INTO "User" ("id", "email", "username", "displayName", "passwordHash", "role", "createdAt", "updatedAt")
                     VALUES ($1, $2, $3, $4, $5, $6::"UserRole", $7::TIMESTAMP(3), $7::TIMESTAMP(3)))",
      {user.id, user.email, user.username, user.display_name, user.password_hash, user.role, user.created_at});
}

bool other_admin_exists(pg::Session& tx, const std::string& user_id) {
  tx.exec(R"(SELECT pg_advisory_xact_lock(hashtext('User.setup')))");
  return tx.fetch_optional(R"(SELECT 1 FROM "User" WHERE "role" = 'ADMIN' AND "id" <> $1 LIMIT 1)", {user_id})
      .has_value();
}

void record_client_version(pg::Session& session, const std::string& user_id, const std::string& version) {
  const std::string now = sql_timestamp(now_millis());
  session.exec(
      R"(UPDATE "User" SET "lastClientVersion" = $2, "lastClientSeenAt" = $3::TIMESTAMP(3), "updatedAt" = $3::TIMESTAMP(3)
                  WHERE "id" = $1)",
      {user_id, version, now});
}

void store_two_factor_secret(const AppState& state, const std::string& user_id, const std::string& secret) {
  sql_exec(state,
           R"(UPDATE "User" SET "twoFactorSecret" = $2, "twoFactorEnabled" = false, "updatedAt" = $3::TIMESTAMP(3)
                    WHERE "id" = $1)",
           {user_id, secret, sql_timestamp(now_millis())});
}

void switch_two_factor_on(const AppState& state, const std::string& user_id) {
  sql_exec(state, R"(UPDATE "User" SET "twoFactorEnabled" = true, "updatedAt" = $2::TIMESTAMP(3) WHERE "id" = $1)",
           {user_id, sql_timestamp(now_millis())});
}

void switch_two_factor_off(const AppState& state, const std::string& user_id) {
  sql_exec(state,
           R"(UPDATE "User" SET "twoFactorEnabled" = false, "twoFactorSecret" = NULL, "updatedAt" = $2::TIMESTAMP(3)
                      WHERE "id" = $1)",
           {user_id, sql_timestamp(now_millis())});
}

std::optional<UserRow> update_user_profile(const std::shared_ptr<pg::Pool>& db, const std::string& user_id,
                                           const ProfileChange& change) {
  return fetch_user_row(db,
                        std::string(R"(UPDATE "User" SET
                                    "displayName" = COALESCE($2, "displayName"),
                                    "title" = CASE WHEN $3::BOOLEAN THEN $4 ELSE "title" END,
                                    "avatarUrl" = CASE WHEN $5::BOOLEAN THEN $6 ELSE "avatarUrl" END,
                                    "updatedAt" = $7::TIMESTAMP(3)
                                  WHERE "id" = $1
                                  RETURNING )") +
                            USER_COLUMNS,
                        {user_id, change.display_name, change.title_given, change.title, change.avatar_given,
                         change.avatar_url, sql_timestamp(now_millis())});
}

}  // namespace kovra

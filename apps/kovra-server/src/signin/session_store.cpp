// The statements of refresh sessions and of the server ban that a sign-in meets.
#include "signin/session_store.h"

#include "core/sql.h"

namespace kovra {

void insert_session(pg::Session& tx, const std::string& id, const std::string& token_hash, const std::string& user_id,
                    const std::string& expires_at, const std::string& created_at) {
  // $5 fills both lastUsedAt and createdAt, so a new session counts as last used when it was made.
  // The times arrive as text and are cast to millisecond precision.
  tx.exec(R"(INSERT INTO "Session" ("id", "tokenHash", "userId", "expiresAt", "lastUsedAt", "createdAt")
                 VALUES ($1, $2, $3, $4::TIMESTAMP(3), $5::TIMESTAMP(3), $5::TIMESTAMP(3)))",
          {id, token_hash, user_id, expires_at, created_at});
}

std::optional<StoredSession> find_refresh_session(const AppState& state, const std::string& token_hash) {
  // The expiry leaves the database as whole milliseconds: 12.345 seconds becomes 12345, which i64
  // can read.
  auto session = state.db->fetch_optional(
      R"(SELECT "userId", floor(extract(epoch FROM "expiresAt") * 1000)::BIGINT FROM "Session" WHERE "tokenHash" = $1 LIMIT 1)",
      {token_hash});
  if (!session) return std::nullopt;
  return StoredSession{session->str(0), session->i64(1)};
}

void delete_session(const AppState& state, const std::string& token_hash) {
  // A hash that matches no row deletes nothing, and the caller is not told.
  sql_exec(state, R"(DELETE FROM "Session" WHERE "tokenHash" = $1)", {token_hash});
}

std::optional<ServerBanRow> find_server_ban(const AppState& state, const std::string& user_id) {
  auto ban = sql_one(state, R"(SELECT "reason" FROM "ServerBan" WHERE "userId" = $1)", {user_id});
  // No row means no ban; a row with a NULL reason is still a ban, so callers must test the outer
  // optional.
  if (!ban) return std::nullopt;
  return ServerBanRow{ban->opt(0)};
}

}  // namespace kovra

// The statements of refresh sessions and of the server ban that a sign-in meets.
#pragma once

#include "core/state.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kovra {

// Inside the transaction that signs the user in: the refresh session, by its token's hash.
void insert_session(pg::Session& tx, const std::string& id, const std::string& token_hash, const std::string& user_id,
                    const std::string& expires_at, const std::string& created_at);

// A refresh session as stored.
struct StoredSession {
  std::string user_id;
  std::int64_t expires_at_millis = 0;  // Unix milliseconds
};
// The session of the token's hash; none when there is none. A database failure is thrown as it
// came.
std::optional<StoredSession> find_refresh_session(const AppState& state, const std::string& token_hash);

// Ends the session of the token's hash, if there is one.
void delete_session(const AppState& state, const std::string& token_hash);

// A server ban of a user, with its reason (none when it gives none).
struct ServerBanRow {
  std::optional<std::string> reason;
};
std::optional<ServerBanRow> find_server_ban(const AppState& state, const std::string& user_id);

}  // namespace kovra

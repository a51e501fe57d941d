// The bearer check of protected routes, and the answer to a user banned from the server.
#pragma once

#include "accounts/tokens.h"
#include "core/error.h"
#include "core/state.h"
#include "http/types.h"

#include <optional>
#include <string>

namespace kovra {

// The token half of the bearer check: the "authorization" header's access token, then the
// server-ban set. Throws the 401 ApiError of each refusal. No database query.
AccessClaims authenticate(const platform::http::Headers& headers, const AppConfig& config);

// The bearer check of every protected route: the token half, then whether the user the token
// names is still there. A token can outlive its user's row (a restore of an older backup brings
// back a database without the users made since, whose tokens stay valid for their 15 minutes):
// such a token is answered as one that does not verify. One look-up by the primary key, whose
// finding is remembered for a second; a database failure is the internal error.
AccessClaims authenticate(const platform::http::Headers& headers, const AppState& state);

// 401 UNAUTHORIZED "Oturum geçersiz.": a token that does not verify, or whose user is gone.
ApiError invalid_session_error();

// The same look-up for the socket connection of a verified token: false when the user is gone.
// A database that cannot be asked gives true: the socket is admitted as before, since a refused
// client takes itself for signed out and does not connect again.
bool socket_user_present(const AppState& state, const std::string& user_id);

// 403 SERVER_BANNED, marked safe, with "reason" (the stored reason untrimmed, or null).
ApiError server_banned_error(const std::optional<std::string>& reason);

}  // namespace kovra

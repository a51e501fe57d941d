// The bearer check of protected routes, and the answer to a user banned from the server.
#pragma once

#include "accounts/tokens.h"
#include "core/error.h"
#include "core/state.h"
#include "http/types.h"

#include <optional>
#include <string>

namespace kovra {

// The bearer check of every protected route: the "authorization" header's access token, then the
// server-ban set. Throws the 401 ApiError of each refusal. No database query.
AccessClaims authenticate(const platform::http::Headers& headers, const AppConfig& config);

// 403 SERVER_BANNED, marked safe, with "reason" (the stored reason untrimmed, or null).
ApiError server_banned_error(const std::optional<std::string>& reason);

}  // namespace kovra

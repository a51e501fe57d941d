// Accounts and sign-in: tokens, the bearer check and the direct routes.
#pragma once

#include <cstdint>
#include <string>

#include "http/router.h"
#include "http/types.h"
#include "state.h"

namespace kovra {

struct AccessClaims {
  std::string sub;
  std::string username;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
};

// The bearer check of every protected route: the "authorization" header's access token, then the
// server-ban set. Throws the 401 ApiError of each refusal. No database query.
AccessClaims authenticate(const platform::http::Headers& headers, const AppConfig& config);

// Registers the 12 direct routes on the main router.
void register_direct_routes(platform::http::Router& router, const AppState& state);

}  // namespace kovra

// Accounts and sign-in: tokens, the bearer check, passwords, sessions, the user's JSON and the
// direct routes (health, first-run setup, /auth).
#pragma once

#include "core/error.h"
#include "core/response.h"
#include "core/state.h"
#include "http/router.h"
#include "http/types.h"
#include "json/json.h"
#include "signin/sessions.h"

namespace kovra {

// Registers the 12 direct routes on the main router.
void register_direct_routes(platform::http::Router& router, const AppState& state);

}  // namespace kovra

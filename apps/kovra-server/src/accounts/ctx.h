// Request context: who is calling.
#pragma once

#include "accounts/tokens.h"
#include "core/state.h"
#include "http/types.h"

namespace kovra {

using AuthUser = AccessClaims;

// Runs the bearer check `authenticate` on the request's headers; throws its ApiError.
AuthUser auth_extractor(const platform::http::Request& request, const AppState& state);

}  // namespace kovra

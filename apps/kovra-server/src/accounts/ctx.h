// Request context: who is calling.
#pragma once

#include "accounts/tokens.h"
#include "core/state.h"
#include "http/types.h"

namespace kovra {

using AuthUser = AccessClaims;

// Runs `authenticate` on the request's headers with the access secret; throws its ApiError.
AuthUser auth_extractor(const platform::http::Request& request, const AppState& state);

}  // namespace kovra

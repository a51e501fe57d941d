// Request context: who is calling.
#pragma once

#include "auth.h"
#include "http/types.h"
#include "state.h"

namespace kovra {

using AuthUser = AccessClaims;

// Runs `authenticate` on the request's headers with the access secret; throws its ApiError.
AuthUser auth_extractor(const platform::http::Request& request, const AppState& state);

}  // namespace kovra

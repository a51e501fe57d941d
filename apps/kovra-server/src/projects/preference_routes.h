// Per-organization preferences of a user about people and channels: starred, hidden and how to
// be notified.
#pragma once

#include "core/state.h"
#include "http/router.h"

namespace kovra {

// GET and PUT /organizations/{organizationId}/preferences.
platform::http::Router preferences_router(const AppState& state);

}  // namespace kovra

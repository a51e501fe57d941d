// The routes of the server directory: announcements and removal, the listing and its search,
// icons and joining a listed server.
#pragma once

#include "core/state.h"
#include "http/router.h"

namespace kovra {

// The directory routes.
platform::http::Router directory_router(const AppState& state);

}  // namespace kovra

// The community module: project-centred routes that name no organization.
#pragma once

#include "core/state.h"
#include "http/router.h"

namespace kovra {

// The invite preview (no sign-in), the invite joins, the caller's projects, project creation and
// the project member lists.
platform::http::Router community_router(const AppState& state);

}  // namespace kovra

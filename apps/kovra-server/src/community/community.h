// The community module: project-centred routes that name no organization. So far the invite
// preview, which needs no sign-in.
#pragma once

#include "core/state.h"
#include "http/router.h"

namespace kovra {

// GET /invites/{code}.
platform::http::Router community_router(const AppState& state);

}  // namespace kovra

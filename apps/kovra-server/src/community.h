// The community module: project-centred routes that name no organization. So far the invite
// preview, which needs no sign-in.
#pragma once

#include "http/router.h"
#include "state.h"

namespace kovra {

// GET /invites/{code}.
platform::http::Router community_router(const AppState& state);

}  // namespace kovra

// Project administration: the panel routes of an organization or project.
#pragma once

#include "core/state.h"
#include "http/router.h"

namespace kovra {

// The project administration routes.
platform::http::Router admin_router(const AppState& state);

}  // namespace kovra

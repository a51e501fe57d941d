// Discovery of public projects and their news: the project cards with member, online and post
// figures, one public project in detail, the news feed of all public projects, and joining one.
#pragma once

#include "core/state.h"
#include "http/router.h"

namespace kovra {

// The discover routes.
platform::http::Router discover_router(const AppState& state);

}  // namespace kovra

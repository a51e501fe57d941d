#include "hub/discover.h"

#include "core/modules.h"

namespace kovra {

// Not built yet: no routes.
platform::http::Router discover_router(const AppState&) { return platform::http::Router{}; }

}  // namespace kovra

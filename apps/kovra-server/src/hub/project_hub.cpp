#include "hub/project_hub.h"

#include "core/modules.h"

namespace kovra {

// Not built yet: no routes.
platform::http::Router project_hub_router(const AppState&) { return platform::http::Router{}; }

}  // namespace kovra

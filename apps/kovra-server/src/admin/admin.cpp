#include "admin/admin.h"

#include "core/modules.h"

namespace kovra {

// Not built yet: no routes.
platform::http::Router admin_router(const AppState&) { return platform::http::Router{}; }

}  // namespace kovra

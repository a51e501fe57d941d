#include "notes/notes.h"

#include "core/modules.h"

namespace kovra {

// Not built yet: no routes.
platform::http::Router notes_router(const AppState&) { return platform::http::Router{}; }

}  // namespace kovra

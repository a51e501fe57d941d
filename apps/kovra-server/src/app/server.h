// The server's asynchronous main: shared state, realtime, background tasks, router, serving.
#pragma once

#include "core/state.h"
#include "http/router.h"

#include <memory>

namespace kovra {

// The whole router: the direct routes, then every module router in merge order, the fallback.
std::shared_ptr<const platform::http::Router> build_router(const AppState& state);

// Binds the settings' host and port first (port 0: one the system chooses, which the state's
// settings and so the start line then name), builds the state around the settings, starts the
// tasks and serves until the process ends. Throws the error of the step that failed (a failed
// bind where serving would begin).
void server_main(platform::http::Runtime& runtime, AppConfig settings);

}  // namespace kovra

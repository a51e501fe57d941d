// The server's asynchronous main: shared state, realtime, background tasks, router, serving.
#pragma once

#include "core/state.h"
#include "http/router.h"

#include <memory>

namespace kovra {

// The whole router: the direct routes, then every module router in merge order, the fallback.
std::shared_ptr<const platform::http::Router> build_router(const AppState& state);

// Builds the state around the settings, starts the tasks, binds the settings' host and port and
// serves until the process ends. Throws the error of the step that failed.
void server_main(platform::http::Runtime& runtime, AppConfig settings);

}  // namespace kovra

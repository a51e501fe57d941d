// Client updates: the update feed, the update-folder watcher and the local stop route.
#pragma once

#include "core/state.h"

namespace kovra {

// Starts the update-folder watcher on its first call; later calls do nothing.
void ensure_update_watcher(const AppState& state);

}  // namespace kovra

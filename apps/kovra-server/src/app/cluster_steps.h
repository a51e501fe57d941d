// Cluster mode at start-up: what each module adds to the cluster bus, then its start.
#pragma once

#include "core/state.h"

namespace kovra {

// Registers the modules' notices and resynchronisation steps on `state.cluster` (calls, server
// bans, live settings, the directory's store) and starts the bus. Throws when it cannot start.
void start_cluster(const AppState& state);

}  // namespace kovra

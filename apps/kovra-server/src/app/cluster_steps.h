// Cluster mode at start-up: what each module adds to the cluster bus, then its start.
#pragma once

#include "core/state.h"

namespace kovra {

class ClusterBus;

// Registers the modules' notices and resynchronisation steps on the bus: calls, server bans, live
// settings, the directory's store.
void add_cluster_steps(ClusterBus& bus);
// Hooks the directory's shared changes to `state.cluster`, adds the steps above and starts the
// bus. Throws when it cannot start.
void start_cluster(const AppState& state);

}  // namespace kovra

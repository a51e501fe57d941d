// The search indexes' upkeep: their pending lists merged in the background, so that no request's
// statement has to merge them.
#pragma once

#include "core/state.h"

namespace kovra {

// Starts a thread of its own that merges the search indexes' pending lists a second after the
// start and then a second after each merge ended (a minute after one that failed), for the life
// of the process. Its own thread, so that a long merge holds none that others wait for.
void start_search_upkeep(const AppState& state);

}  // namespace kovra

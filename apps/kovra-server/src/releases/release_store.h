// The release chunk store.
#pragma once

#include "core/state.h"

namespace kovra {

// Prepares the store's folders on its first call; later calls do nothing.
void ensure_release_store(const AppState& state);

}  // namespace kovra

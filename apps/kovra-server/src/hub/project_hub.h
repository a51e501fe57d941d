// The project hub: posts, achievements and unlocks, reviews.
#pragma once

#include "core/state.h"
#include "http/router.h"

namespace kovra {

}  // namespace kovra

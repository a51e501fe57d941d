// Direct conversations and their messages.
#pragma once

#include "core/state.h"
#include "http/router.h"

namespace kovra {

}  // namespace kovra

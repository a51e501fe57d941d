// Chat groups: members, messages, threads, reactions and read state.
#pragma once

#include "core/state.h"
#include "http/router.h"

namespace kovra {

}  // namespace kovra

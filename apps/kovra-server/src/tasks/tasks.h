// Boards, sprints, tasks and their comments.
#pragma once

#include "core/state.h"
#include "http/router.h"

namespace kovra {

}  // namespace kovra

// Boards, sprints, tasks and their comments: the router of the project boards (its handlers are
// declared in tasks/task_board_routes.h).
#pragma once

#include "core/state.h"
#include "http/router.h"

namespace kovra {

platform::http::Router tasks_router(const AppState& state);

}  // namespace kovra

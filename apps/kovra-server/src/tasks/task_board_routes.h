// The route handlers of the task boards, mounted by tasks_router.
#pragma once

#include "core/state.h"
#include "http/types.h"

namespace kovra {

class Frame;  // access/route_table.h

using TaskHandler = platform::http::Response(Frame&, const AppState&);

// Boards (board_routes.cpp).
TaskHandler list_boards, create_board, get_board, rename_board, delete_board;
// Sprints (sprint_routes.cpp).
TaskHandler create_sprint, update_sprint, delete_sprint;
// Tasks (task_routes.cpp).
TaskHandler create_task, update_task_handler, delete_task, move_task;
// Comments and their reactions (comment_routes.cpp).
TaskHandler list_task_comments, create_task_comment, edit_task_comment, delete_task_comment,
    toggle_task_comment_reaction;

}  // namespace kovra

#include "tasks/tasks.h"

#include <string>

#include "access/route_table.h"
#include "tasks/handlers.h"

namespace kovra {

platform::http::Router tasks_router(const AppState& state) {
  const std::string boards = std::string(ORG_PROJECT_PREFIX) + "/boards";
  const std::string board = boards + "/{boardId}";
  const std::string task = board + "/tasks/{taskId}";
  const std::string comment = task + "/comments/{commentId}";

  RouteTable routes(state);
  routes.get(boards, "list_boards", list_boards)
      .post(boards, "create_board", create_board)
      .get(board, "get_board", get_board)
      .patch(board, "rename_board", rename_board)
      .del(board, "delete_board", delete_board)
      .post(board + "/sprints", "create_sprint", create_sprint)
      .patch(board + "/sprints/{sprintId}", "update_sprint", update_sprint)
      .del(board + "/sprints/{sprintId}", "delete_sprint", delete_sprint)
      .post(board + "/tasks", "create_task", create_task)
      .patch(task, "update_task_handler", update_task_handler)
      .del(task, "delete_task", delete_task)
      .patch(task + "/move", "move_task", move_task)
      .get(task + "/comments", "list_task_comments", list_task_comments)
      .post(task + "/comments", "create_task_comment", create_task_comment)
      .patch(comment, "edit_task_comment", edit_task_comment)
      .del(comment, "delete_task_comment", delete_task_comment)
      .post(comment + "/reactions", "toggle_task_comment_reaction", toggle_task_comment_reaction);
  return routes.build();
}

}  // namespace kovra

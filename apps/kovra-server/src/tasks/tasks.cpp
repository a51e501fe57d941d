// The router of the project boards: boards, sprints, tasks and their comments.
#include "tasks/tasks.h"

#include "access/route_table.h"
#include "messages/chat_reactions.h"
#include "tasks/task_board_routes.h"
#include "tasks/task_rules.h"

#include <string>

namespace kovra {

// Registers each route with its path, a name, its handler and what the request must carry. Every
// route here asks for a bearer token. A type given to json_body is the one whose read() holds the
// rules of that body, so changing a body's fields means changing that type and not this table.
platform::http::Router tasks_router(const AppState& state) {
  // Each path extends the one before it, so a comment route carries the board, task and comment
  // ids together. Handlers look parameters up by the name in braces, so renaming one here must be
  // matched in the handlers that read it.
  const std::string boards = std::string(ORG_PROJECT_PREFIX) + "/boards";
  const std::string board = boards + "/{boardId}";
  const std::string task = board + "/tasks/{taskId}";
  const std::string comment = task + "/comments/{commentId}";

  RouteTable routes(state);
  routes.get(boards, "list_boards", list_boards).bearer().path();
  routes.post(boards, "create_board", create_board).bearer().path().json_body<BoardName>();
  routes.get(board, "get_board", get_board).bearer().path();
  routes.patch(board, "rename_board", rename_board).bearer().path().json_body<BoardName>();
  routes.del(board, "delete_board", delete_board).bearer().path();
  routes.post(board + "/sprints", "create_sprint", create_sprint).bearer().path().json_body<SprintCreation>();
  routes.patch(board + "/sprints/{sprintId}", "update_sprint", update_sprint).bearer().path().json_body<SprintUpdate>();
  routes.del(board + "/sprints/{sprintId}", "delete_sprint", delete_sprint).bearer().path();
  routes.post(board + "/tasks", "create_task", create_task).bearer().path().json_body<TaskCreation>();
  routes.patch(task, "update_task_handler", update_task_handler).bearer().path().json_body<TaskUpdate>();
  routes.del(task, "delete_task", delete_task).bearer().path();
  // This route names no body type, unlike the other routes here that take a JSON body.
  routes.patch(task + "/move", "move_task", move_task).bearer().path().json_body();
  routes.get(task + "/comments", "list_task_comments", list_task_comments).bearer().path();
  routes.post(task + "/comments", "create_task_comment", create_task_comment)
      .bearer()
      .path()
      .json_body<TaskCommentText>();
  routes.patch(comment, "edit_task_comment", edit_task_comment).bearer().path().json_body<TaskCommentText>();
  routes.del(comment, "delete_task_comment", delete_task_comment).bearer().path();
  routes.post(comment + "/reactions", "toggle_task_comment_reaction", toggle_task_comment_reaction)
      .bearer()
      .path()
      .json_body<ReactionChoice>();
  // Comes last, since the router is made from the routes registered above.
  return routes.build();
}

}  // namespace kovra

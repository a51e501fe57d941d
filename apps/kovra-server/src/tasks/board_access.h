// What every route of the task boards shares: the path of a request, the membership and board
// guards, the lookups of tasks and sprints on their board and the rule of who may change a task.
#pragma once

#include "access/perm.h"
#include "core/state.h"
#include "http/types.h"
#include "json/json.h"
#include "tasks/task_store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

class Frame;  // access/route_table.h

namespace json = platform::json;

// The caller and the path of a board route; the ids a route does not have stay empty.
struct BoardPath {
  std::string user_id;
  std::string organization_id;
  std::string project_id;
  std::string board_id;
  std::string sprint_id;
  std::string task_id;
  std::string comment_id;
};

// The caller and the path values of the request's frame.
BoardPath read_board_path(const Frame& f);

// 404 NOT_MEMBER "Bu kuruluşun üyesi değilsin." without an "OrganizationMember" row of the user.
void require_org_member(const AppState& state, const std::string& organization_id, const std::string& user_id);

// The caller's organization membership (404 NOT_MEMBER), then membership of a live project of
// that organization (404 PROJECT_NOT_FOUND); one statement.
void require_project(const AppState& state, const BoardPath& path);

// require_project's checks, then the board of the project (404 BOARD_NOT_FOUND "Pano
// bulunamadı."); one statement. Gives the BoardJson.
json::Value load_board(const AppState& state, const BoardPath& path);

// The task of the board (404 TASK_NOT_FOUND "Görev bulunamadı.").
TaskRef load_task(const AppState& state, const std::string& task_id, const std::string& board_id);
// 404 TASK_NOT_FOUND unless the task is on the board.
void require_task_in_board(const AppState& state, const std::string& task_id, const std::string& board_id);
// 400 SPRINT_NOT_IN_BOARD "Sprint bu panoya ait değil." unless the sprint is on the board (any
// status).
void require_sprint_in_board(const AppState& state, const std::string& board_id, const std::string& sprint_id);

// The creator and the assignee may; anyone else needs board.manage in the project (whose access
// load answers 404 PROJECT_NOT_FOUND for a non-member).
bool can_modify_task(const AppState& state, const std::string& project_id, const std::string& user_id,
                     const TaskRef& task);

// 403 NO_PERMISSION with the route's message unless can_modify_task.
void require_task_modify(const AppState& state, const BoardPath& path, const TaskRef& task, const char* message);

// The mention chain after a write: the users `text` mentions and `previous` (when given) did not,
// those of them who are members of the project, one "MENTION" entry each with `text` as preview
// (and the comment's id when there is one). A failed lookup throws; the entries go to
// create_activity, which reports nothing.
void notify_task_mentions(const AppState& state, const BoardPath& path, const std::optional<std::string>& previous,
                          const std::string& text, const std::optional<std::string>& comment_id);

}  // namespace kovra

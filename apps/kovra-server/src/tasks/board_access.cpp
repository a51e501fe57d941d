// What every route of the task boards shares: the request's path, the guards, the lookups of tasks
// and sprints and who may change a task.
#include "tasks/board_access.h"

#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/error.h"
#include "core/ids.h"
#include "messages/message_store.h"
#include "projects/activity.h"
#include "tasks/board_store.h"
#include "tasks/task_rules.h"

#include <algorithm>

namespace kovra {

namespace {

ApiError not_member() { return api_error(404, "NOT_MEMBER", "Bu kuruluşun üyesi değilsin."); }
ApiError task_missing() { return api_error(404, "TASK_NOT_FOUND", "Görev bulunamadı."); }

// The order matters: the two verdicts are independent, so a caller with a project row but no
// organization row (false, true) gets the organization's 404 and not the project's.
void check_membership(const ProjectMembership& membership) {
  if (!membership.organization_member) throw not_member();
  // One answer covers a project that does not exist, is deleted, belongs to another organization
  // or simply does not have the caller as a member, since the statement folds all four into a
  // single false.
  if (!membership.project_member) throw project_not_found();
}

}  // namespace

BoardPath read_board_path(const Frame& f) {
  BoardPath path;
  path.user_id = f.caller.sub;
  path.organization_id = f.param("organizationId");
  path.project_id = f.param("projectId");
  path.board_id = f.param("boardId");
  path.sprint_id = f.param("sprintId");
  path.task_id = f.param("taskId");
  path.comment_id = f.param("commentId");
  return path;
}

void require_org_member(const AppState& state, const std::string& organization_id, const std::string& user_id) {
  if (!board_organization_has_member(state, organization_id, user_id)) throw not_member();
}

void require_project(const AppState& state, const BoardPath& path) {
  check_membership(find_project_membership(state, path.organization_id, path.project_id, path.user_id));
}

json::Value load_board(const AppState& state, const BoardPath& path) {
  BoardLookup lookup = find_project_board(state, path.organization_id, path.project_id, path.user_id, path.board_id);
  // The statement looks the board up whether or not the caller is a member, so lookup.board may be
  // filled for an outsider. This check has to come before the board is tested or returned.
  check_membership(lookup.membership);
  if (!lookup.board) throw api_error(404, "BOARD_NOT_FOUND", "Pano bulunamadı.");
  return std::move(*lookup.board);
}

TaskRef load_task(const AppState& state, const std::string& task_id, const std::string& board_id) {
  std::optional<TaskRef> task = find_task_ref(state, task_id, board_id);
  if (!task) throw task_missing();
  return std::move(*task);
}

// Tests only that the row exists, for routes that need none of the task's fields; it gives the
// same 404 as load_task.
void require_task_in_board(const AppState& state, const std::string& task_id, const std::string& board_id) {
  if (!board_holds(state, BoardPart::task, task_id, board_id)) throw task_missing();
}

void require_sprint_in_board(const AppState& state, const std::string& board_id, const std::string& sprint_id) {
  if (!board_holds(state, BoardPart::sprint, sprint_id, board_id)) {
    throw api_error(400, "SPRINT_NOT_IN_BOARD", "Sprint bu panoya ait değil.");
  }
}

bool can_modify_task(const AppState& state, const std::string& project_id, const std::string& user_id,
                     const TaskRef& task) {
  // The creator and the assignee are settled from the loaded task without a query. Neither answer
  // tests project membership, so a caller that needs it must check it beforehand, for instance
  // through load_board.
  if (user_id == task.created_by_id) return true;
  // An unassigned task has no assignee_id and falls through to the permission test.
  if (task.assignee_id && *task.assignee_id == user_id) return true;
  return load_project_access(state, ProjectId(project_id), UserId(user_id)).has(perm::BOARD_MANAGE);
}

void require_task_modify(const AppState& state, const BoardPath& path, const TaskRef& task, const char* message) {
  if (!can_modify_task(state, path.project_id, path.user_id, task)) throw api_error(403, "NO_PERMISSION", message);
}

void notify_task_mentions(const AppState& state, const BoardPath& path, const std::optional<std::string>& previous,
                          const std::string& text, const std::optional<std::string>& comment_id) {
  // Without a previous text this list stays empty, so every mention in the new text counts as
  // fresh.
  std::vector<std::string> before;
  if (previous) before = resolve_mentions(state, path.organization_id, path.project_id, *previous);
  std::vector<std::string> fresh;
  for (auto& id : resolve_mentions(state, path.organization_id, path.project_id, text)) {
    // An edit announces only what it adds: if the previous text mentioned A and B and the new one
    // mentions B and C, only C is kept. The id is moved after the comparison, as it is still
    // needed there.
    if (std::find(before.begin(), before.end(), id) == before.end()) fresh.push_back(std::move(id));
  }
  // Membership is tested on the fresh ids alone, after the difference is taken. There is no early
  // return, so an edit that adds no mention passes an empty list through both calls.
  std::vector<std::string> members =
      filter_project_members(state, ProjectId(path.project_id), OrganizationId(path.organization_id), fresh);
  create_activity(state, task_mention_activities(path.organization_id, path.user_id, std::move(members), text,
                                                 path.project_id, path.board_id, path.task_id, comment_id));
}

}  // namespace kovra

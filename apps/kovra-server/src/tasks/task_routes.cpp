// Task creation, update, move and deletion.
#include "access/perm.h"
#include "access/route_table.h"
#include "core/body.h"
#include "core/error.h"
#include "core/js.h"
#include "core/response.h"
#include "core/sql.h"
#include "core/trim.h"
#include "stream/emit.h"
#include "tasks/board_access.h"
#include "tasks/due_dates.h"
#include "tasks/task_board_routes.h"
#include "tasks/task_rules.h"
#include "tasks/task_store.h"

#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace {

using Response = http::Response;

// How often a creation tries a number before it gives up.
constexpr int kNumberAttempts = 20;

void announce_task(const AppState& state, const BoardPath& path, const json::Value& task) {
  emit_to_project(state, OrganizationId(path.organization_id), ProjectId(path.project_id), events::task_updated(task));
}

// The text of a member of the task JSON, or empty when it is not a text.
std::string task_text(const json::Value& task, const char* key) {
  const json::Value* v = find_member(task, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

Response create_task(Frame& f, const AppState& state) {
  const BoardPath path = read_board_path(f);
  const TaskCreation& in = f.checked<TaskCreation>();
  load_board(state, path);
  require_project_permission(state, ProjectId(path.project_id), UserId(path.user_id), perm::TASK_CREATE);

  const std::optional<std::string>& assignee = in.assignee_id;
  const std::optional<std::string>& sprint = in.sprint_id;
  if (assignee) require_org_member(state, path.organization_id, *assignee);
  if (sprint) require_sprint_in_board(state, path.board_id, *sprint);

  NewTask fresh;
  fresh.organization_id = path.organization_id;
  fresh.project_id = path.project_id;
  fresh.board_id = path.board_id;
  const std::optional<std::int64_t> top = top_task_number(state, path.project_id);
  fresh.number = top ? *top + 1 : 1;
  fresh.status = in.status;
  const std::optional<std::int64_t> first = first_task_position(state, path.board_id, fresh.status);
  fresh.position = first ? *first - 1 : -1;

  fresh.description = in.description;
  fresh.points = in.points;
  if (in.due_at) fresh.due_at = parse_due_date(json::Value(*in.due_at), "dueAt");

  fresh.title = in.title;
  fresh.priority = in.priority;
  fresh.kind = in.kind;
  fresh.labels = in.labels;
  fresh.assignee_id = assignee;
  fresh.sprint_id = sprint;
  fresh.created_by_id = path.user_id;
  // A creation that lost the number to another one in the project takes the next; each loss is
  // another creation's success, and a bound keeps a storm of them finite.
  std::optional<json::Value> stored_task = insert_task(state, fresh);
  for (int attempt = 1; !stored_task && attempt < kNumberAttempts; ++attempt) {
    const std::optional<std::int64_t> taken = top_task_number(state, path.project_id);
    fresh.number = taken ? *taken + 1 : 1;
    stored_task = insert_task(state, fresh);
  }
  if (!stored_task) throw internal_error("Task: no free number after " + std::to_string(kNumberAttempts) + " attempts");
  json::Value task = std::move(*stored_task);

  BoardPath task_path = path;
  task_path.task_id = task_text(task, "id");
  if (const json::Value* stored = find_member(task, "description"); stored && stored->is_string()) {
    notify_task_mentions(state, task_path, std::nullopt, stored->get<std::string>(), std::nullopt);
  }
  if (const json::Value* stored = find_member(task, "assigneeId"); stored && stored->is_string()) {
    const std::string assigned = stored->get<std::string>();
    if (assigned != path.user_id) {
      create_activity(state,
                      {task_assigned_activity(path.organization_id, path.user_id, assigned, task_text(task, "title"),
                                              path.project_id, path.board_id, task_path.task_id)});
    }
  }
  announce_task(state, path, task);
  return json_response(201, task);
}

Response update_task_handler(Frame& f, const AppState& state) {
  const BoardPath path = read_board_path(f);
  const TaskUpdate& in = f.checked<TaskUpdate>();
  load_board(state, path);
  if (in.sprint_id.has_text()) require_sprint_in_board(state, path.board_id, in.sprint_id.text);
  const TaskRef current = load_task(state, path.task_id, path.board_id);
  require_task_modify(state, path, current, "Bu görevi düzenleme yetkin yok.");
  if (in.assignee_id.has_text()) require_org_member(state, path.organization_id, in.assignee_id.text);
  in.refuse_nulls();

  // The values in the order title, description, status, priority, kind, labels, points,
  // position, dueAt, assigneeId, sprintId; a position or date that does not convert ends the
  // request unwritten.
  TaskChanges changes;
  auto set = [](FieldChange& field, bool given, pg::Param value) {
    field = {given, given ? std::move(value) : pg::Param()};
  };
  const auto text_or_null = [](const NullableString& text) {
    return text.text.empty() ? pg::Param() : pg::Param(text.text);
  };
  set(changes.title, in.title.has_text(), pg::Param(in.title.text));
  set(changes.description, in.description.has_text(), text_or_null(in.description));
  for (auto [text, field] : {std::pair{&in.status, &changes.status}, std::pair{&in.priority, &changes.priority},
                             std::pair{&in.kind, &changes.kind}}) {
    set(*field, text->has_text(), pg::Param(text->text));
  }
  set(changes.labels, in.labels_sent, pg::Param(in.labels));
  set(changes.points, in.points_sent, in.points ? pg::Param(*in.points) : pg::Param());
  set(changes.position, in.position_sent,
      in.position_sent ? pg::Param(json_i32(in.position, "position")) : pg::Param());
  set(changes.due_at, in.due_sent,
      in.due_at ? pg::Param(timestamp_param(parse_due_date(json::Value(*in.due_at), "dueAt"))) : pg::Param());
  for (auto [id, field] :
       {std::pair{&in.assignee_id, &changes.assignee_id}, std::pair{&in.sprint_id, &changes.sprint_id}}) {
    set(*field, !id->is_absent(), id->has_text() ? pg::Param(id->text) : pg::Param());
  }
  std::optional<json::Value> written = write_task(state, path.task_id, changes);
  // A task deleted since the check answers as it would a moment later.
  if (!written) {
    load_task(state, path.task_id, path.board_id);
    throw api_error(404, "TASK_NOT_FOUND", "Görev bulunamadı.");
  }
  json::Value task = std::move(*written);

  const std::string task_title = task_text(task, "title");
  if (in.description.has_text()) {
    notify_task_mentions(state, path, current.description.value_or(std::string()), task_text(task, "description"),
                         std::nullopt);
  }
  const json::Value* assigned = find_member(task, "assigneeId");
  if (!in.assignee_id.is_absent() && assigned && assigned->is_string()) {
    const std::string assignee = assigned->get<std::string>();
    if (assignee != current.assignee_id.value_or(std::string()) && assignee != path.user_id) {
      create_activity(state, {task_assigned_activity(path.organization_id, path.user_id, assignee, task_title,
                                                     path.project_id, path.board_id, path.task_id)});
    }
  }
  announce_task(state, path, task);
  return json_ok(task);
}

Response move_task(Frame& f, const AppState& state) {
  const BoardPath path = read_board_path(f);
  load_board(state, path);
  const TaskRef current = load_task(state, path.task_id, path.board_id);
  require_task_modify(state, path, current, "Bu görevi taşıma yetkin yok.");

  const TaskMove move = TaskMove::read(f.body);
  const std::string& status = move.status;
  const std::vector<std::string>& order = move.order;
  const std::string now = utc_now_millis_text();
  // The moved task and the listed ones: the rows the move may write, and those it reads back.
  std::vector<std::string> ids{path.task_id};
  ids.insert(ids.end(), order.begin(), order.end());

  sql_transaction(state, [&](pg::Transaction& tx) {
    // Moves whose lists cross take the cards of the board in one order, and the later wins.
    if (!order.empty()) lock_board_tasks(tx, ids, path.board_id);
    if (!status.empty() && !write_task_status(tx, path.task_id, status, now)) throw type_error("task not found");
    // Index i of the list is position i; an id listed twice keeps its last index, and an id that
    // is not a task of this board changes nothing.
    if (!order.empty()) write_task_positions(tx, order, path.board_id, now);
  });

  const auto rows = board_task_rows(state, path.board_id, ids);
  // The list of tasks is written once, for the answer and for the event.
  std::string tasks;
  append_json_rows(tasks, rows);
  emit_to_project(state, OrganizationId(path.organization_id), ProjectId(path.project_id),
                  events::task_moved(tasks, path.project_id, path.board_id));
  std::string answer = "{\"ok\":true,\"tasks\":";
  answer.reserve(answer.size() + tasks.size() + 1);
  answer += tasks;
  answer += '}';
  return json_text_response(200, std::move(answer));
}

Response delete_task(Frame& f, const AppState& state) {
  const BoardPath path = read_board_path(f);
  load_board(state, path);
  const TaskRef current = load_task(state, path.task_id, path.board_id);
  require_task_modify(state, path, current, "Bu görevi silme yetkin yok.");
  // Of two deletions at once, the one that finds the task gone answers as a moment later.
  if (!remove_task(state, path.task_id)) {
    load_task(state, path.task_id, path.board_id);
    throw api_error(404, "TASK_NOT_FOUND", "Görev bulunamadı.");
  }
  emit_to_project(state, OrganizationId(path.organization_id), ProjectId(path.project_id),
                  events::task_deleted(path.task_id, path.project_id, path.board_id));
  return json_ok(json_object({{"ok", true}}));
}

}  // namespace kovra

// Task creation, update, move and deletion.
#include "access/perm.h"
#include "access/route_table.h"
#include "core/body.h"
#include "core/error.h"
#include "core/field_errors.h"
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

constexpr std::size_t MAX_MOVE_ORDER = 500;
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

// The trimmed text, or null when nothing is left.
std::optional<std::string> trimmed_or_null(std::string_view text) {
  std::string_view trimmed = js_trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The elements of "order" as ids; one that is not a text is refused as the field's error.
std::vector<std::string> parse_move_order(const json::Value::array_t& elements) {
  std::vector<std::string> ids;
  ids.reserve(elements.size());
  for (const auto& element : elements) {
    if (!element.is_string()) throw invalid_field("order");
    ids.push_back(element.get<std::string>());
  }
  return ids;
}

}  // namespace

Response create_task(Frame& f, AppState& state) {
  const BoardPath path = read_board_path(f);
  const json::Value& body = f.body;
  validate_task_input(body, false);
  load_board(state, path);
  require_project_permission(state, ProjectId(path.project_id), UserId(path.user_id), perm::TASK_CREATE);

  const std::optional<std::string> assignee = body_string(body, "assigneeId");
  const std::optional<std::string> sprint = body_string(body, "sprintId");
  if (assignee) require_org_member(state, path.organization_id, *assignee);
  if (sprint) require_sprint_in_board(state, path.board_id, *sprint);

  NewTask fresh;
  fresh.organization_id = path.organization_id;
  fresh.project_id = path.project_id;
  fresh.board_id = path.board_id;
  const std::optional<std::int64_t> top = top_task_number(state, path.project_id);
  fresh.number = top ? *top + 1 : 1;
  fresh.status = body_string(body, "status").value_or("TODO");
  const std::optional<std::int64_t> first = first_task_position(state, path.board_id, fresh.status);
  fresh.position = first ? *first - 1 : -1;

  const json::Value* description_value = find_member(body, "description");
  if (description_value && description_value->is_string()) {
    fresh.description = trimmed_or_null(description_value->get_ref<const std::string&>());
  }
  const json::Value* points_value = find_member(body, "points");
  if (points_value && !points_value->is_null()) fresh.points = json_i32(*points_value);
  fresh.due_at = body_optional_date(body, "dueAt");

  fresh.title = std::string(js_trim(find_member(body, "title")->get_ref<const std::string&>()));
  fresh.priority = body_string(body, "priority").value_or("MEDIUM");
  fresh.kind = body_string(body, "kind").value_or("TASK");
  fresh.labels = normalize_task_labels(find_member(body, "labels"));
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

Response update_task_handler(Frame& f, AppState& state) {
  const BoardPath path = read_board_path(f);
  const json::Value& body = f.body;
  validate_task_input(body, true);
  load_board(state, path);
  if (auto sprint = body_string(body, "sprintId")) require_sprint_in_board(state, path.board_id, *sprint);
  const TaskRef current = load_task(state, path.task_id, path.board_id);
  require_task_modify(state, path, current, "Bu görevi düzenleme yetkin yok.");
  if (auto assignee = body_string(body, "assigneeId")) require_org_member(state, path.organization_id, *assignee);

  // The values in the order title, description, status, priority, kind, labels, points,
  // position, dueAt, assigneeId, sprintId; each read that fails ends the request unwritten.
  TaskChanges changes;
  auto set = [](FieldChange& field, bool given, pg::Param value) {
    field = {given, given ? std::move(value) : pg::Param()};
  };
  const std::optional<std::string> title = body_required_string(body, "title");
  set(changes.title, title.has_value(), title ? pg::Param(js_trim(*title)) : pg::Param());
  const std::optional<std::string> description = body_required_string(body, "description");
  set(changes.description, description.has_value(),
      description ? pg::Param(trimmed_or_null(*description)) : pg::Param());
  for (auto [key, field] : {std::pair{"status", &changes.status}, std::pair{"priority", &changes.priority},
                            std::pair{"kind", &changes.kind}}) {
    const std::optional<std::string> text = body_required_string(body, key);
    set(*field, text.has_value(), text ? pg::Param(*text) : pg::Param());
  }
  const json::Value* labels = find_member(body, "labels");
  set(changes.labels, labels != nullptr, pg::Param(normalize_task_labels(labels)));
  const json::Value* points = find_member(body, "points");
  set(changes.points, points != nullptr, points && !points->is_null() ? pg::Param(json_i32(*points)) : pg::Param());
  const json::Value* position = find_member(body, "position");
  if (position && position->is_null()) throw invalid_field("position");
  set(changes.position, position != nullptr, position ? pg::Param(json_i32(*position)) : pg::Param());
  const json::Value* due = find_member(body, "dueAt");
  set(changes.due_at, due != nullptr, js_truthy(due) ? pg::Param(timestamp_param(parse_due_date(*due))) : pg::Param());
  for (auto [key, field] : {std::pair{"assigneeId", &changes.assignee_id}, std::pair{"sprintId", &changes.sprint_id}}) {
    const NullableString id = body_nullable_string(body, key);
    set(*field, !id.is_absent(), id.has_text() ? pg::Param(id.text) : pg::Param());
  }
  std::optional<json::Value> written = write_task(state, path.task_id, changes);
  // A task deleted since the check answers as it would a moment later.
  if (!written) {
    load_task(state, path.task_id, path.board_id);
    throw api_error(404, "TASK_NOT_FOUND", "Görev bulunamadı.");
  }
  json::Value task = std::move(*written);

  const std::string task_title = task_text(task, "title");
  if (description) {
    notify_task_mentions(state, path, current.description.value_or(std::string()), task_text(task, "description"),
                         std::nullopt);
  }
  const json::Value* assigned = find_member(task, "assigneeId");
  if (find_member(body, "assigneeId") && assigned && assigned->is_string()) {
    const std::string assignee = assigned->get<std::string>();
    if (assignee != current.assignee_id.value_or(std::string()) && assignee != path.user_id) {
      create_activity(state, {task_assigned_activity(path.organization_id, path.user_id, assignee, task_title,
                                                     path.project_id, path.board_id, path.task_id)});
    }
  }
  announce_task(state, path, task);
  return json_ok(task);
}

Response move_task(Frame& f, AppState& state) {
  const BoardPath path = read_board_path(f);
  const json::Value& body = f.body;
  load_board(state, path);
  const TaskRef current = load_task(state, path.task_id, path.board_id);
  require_task_modify(state, path, current, "Bu görevi taşıma yetkin yok.");

  std::string status;
  if (const json::Value* v = find_member(body, "status"); js_truthy(v)) {
    status = js_string(*v);
    if (!status.empty() && !is_task_status(status)) throw api_error(400, "INVALID_STATUS", "Geçersiz sütun.");
  }
  std::vector<std::string> order;
  if (const json::Value* v = find_member(body, "order"); v && v->is_array()) {
    const auto& all = v->get_ref<const json::Value::array_t&>();
    order = parse_move_order(json::Value::array_t(all.begin(), all.begin() + std::min(all.size(), MAX_MOVE_ORDER)));
  }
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

Response delete_task(Frame& f, AppState& state) {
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

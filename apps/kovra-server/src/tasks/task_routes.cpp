// Task creation, update, move and deletion.
#include "access/perm.h"
#include "access/route_table.h"
#include "core/body.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/js.h"
#include "core/response.h"
#include "core/row_lock_store.h"
#include "core/sql.h"
#include "core/trim.h"
#include "stream/emit.h"
#include "tasks/board_access.h"
#include "tasks/due_dates.h"
#include "tasks/handlers.h"
#include "tasks/task_rules.h"

#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace {

using Response = http::Response;

constexpr std::size_t MAX_MOVE_ORDER = 500;

void announce_task(const AppState& state, const BoardPath& path, const json::Value& task) {
  emit_to_project(state, path.organization_id, path.project_id, events::task_updated(task));
}

// The text of a member of the task JSON, or empty when it is not a text.
std::string task_text(const json::Value& task, const char* key) {
  const json::Value* v = find_member(task, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

pg::Param optional_param(const std::optional<std::string>& text) { return text ? pg::Param(*text) : pg::Param(); }

// The trimmed text, or null when nothing is left.
std::optional<std::string> trimmed_or_null(std::string_view text) {
  std::string_view trimmed = js_trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The elements of "order" as ids; the first one that is not a text ends the request.
std::vector<std::string> parse_move_order(const json::Value::array_t& elements) {
  std::vector<std::string> ids;
  ids.reserve(elements.size());
  for (const auto& element : elements) {
    if (!element.is_string()) throw type_error("order id");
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
  require_project_permission(state, path.project_id, path.user_id, perm::TASK_CREATE);

  const std::optional<std::string> assignee = body_string(body, "assigneeId");
  const std::optional<std::string> sprint = body_string(body, "sprintId");
  if (assignee) require_org_member(state, path.organization_id, *assignee);
  if (sprint) require_sprint_in_board(state, path.board_id, *sprint);

  auto top = sql_one(state, R"(select number from "Task" where "projectId" = $1 order by number desc limit 1)",
                     {path.project_id});
  const std::int64_t number = top ? top->i64(0) + 1 : 1;
  const std::string status = body_string(body, "status").value_or("TODO");
  auto first =
      sql_one(state,
              R"(select position from "Task" where "boardId" = $1 and status = $2 order by position asc limit 1)",
              {path.board_id, status});
  const std::int64_t position = first ? first->i64(0) - 1 : -1;

  const json::Value* description_value = find_member(body, "description");
  const std::optional<std::string> description = description_value && description_value->is_string()
                                                     ? trimmed_or_null(description_value->get_ref<const std::string&>())
                                                     : std::nullopt;
  const json::Value* points_value = find_member(body, "points");
  const pg::Param points = points_value && !points_value->is_null() ? pg::Param(json_i32(*points_value)) : pg::Param();
  const std::optional<std::int64_t> due = body_optional_date(body, "dueAt");

  static const std::string sql = join_sql({
      R"(WITH t AS (INSERT INTO "Task" (id, "organizationId", "projectId", "boardId", number, title, description, status,
                                       priority, kind, labels, "assigneeId", "sprintId", points, "dueAt", position,
                                       "createdById", "createdAt", "updatedAt")
                    VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15::timestamp, $16, $17,
                            $18::timestamp, $18::timestamp)
                    RETURNING *)
         SELECT )",
      TASK_JSON_SQL, " FROM t"});
  auto row =
      sql_one(state, sql,
              {random_uuid_v4(), path.organization_id, path.project_id, path.board_id, number,
               std::string(js_trim(find_member(body, "title")->get_ref<const std::string&>())),
               optional_param(description), status, body_string(body, "priority").value_or("MEDIUM"),
               body_string(body, "kind").value_or("TASK"), normalize_task_labels(find_member(body, "labels")),
               optional_param(assignee), optional_param(sprint), points,
               due ? pg::Param(timestamp_param(*due)) : pg::Param(), position, path.user_id, utc_now_millis_text()});
  if (!row) throw record_missing_error("Task");
  json::Value task = parse_db_json(row->text(0));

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
  pg::Params params{path.task_id};
  auto set = [&](bool given, pg::Param value) {
    params.push_back(given);
    params.push_back(given ? std::move(value) : pg::Param());
  };
  const std::optional<std::string> title = body_required_string(body, "title");
  set(title.has_value(), title ? pg::Param(js_trim(*title)) : pg::Param());
  const std::optional<std::string> description = body_required_string(body, "description");
  set(description.has_value(), description ? optional_param(trimmed_or_null(*description)) : pg::Param());
  for (const char* key : {"status", "priority", "kind"}) {
    const std::optional<std::string> text = body_required_string(body, key);
    set(text.has_value(), text ? pg::Param(*text) : pg::Param());
  }
  const json::Value* labels = find_member(body, "labels");
  set(labels != nullptr, pg::Param(normalize_task_labels(labels)));
  const json::Value* points = find_member(body, "points");
  set(points != nullptr, points && !points->is_null() ? pg::Param(json_i32(*points)) : pg::Param());
  const json::Value* position = find_member(body, "position");
  if (position && position->is_null()) throw type_error("position null");
  set(position != nullptr, position ? pg::Param(json_i32(*position)) : pg::Param());
  const json::Value* due = find_member(body, "dueAt");
  set(due != nullptr, js_truthy(due) ? pg::Param(timestamp_param(parse_due_date(*due))) : pg::Param());
  for (const char* key : {"assigneeId", "sprintId"}) {
    const NullableString id = body_nullable_string(body, key);
    set(!id.is_absent(), id.has_text() ? pg::Param(id.text) : pg::Param());
  }
  params.push_back(utc_now_millis_text());

  static const std::string sql = join_sql({
      R"(WITH t AS (UPDATE "Task" SET
                      title = CASE WHEN $2::boolean THEN $3 ELSE title END,
                      description = CASE WHEN $4::boolean THEN $5 ELSE description END,
                      status = CASE WHEN $6::boolean THEN $7 ELSE status END,
                      priority = CASE WHEN $8::boolean THEN $9 ELSE priority END,
                      kind = CASE WHEN $10::boolean THEN $11 ELSE kind END,
                      labels = CASE WHEN $12::boolean THEN $13 ELSE labels END,
                      points = CASE WHEN $14::boolean THEN $15::integer ELSE points END,
                      position = CASE WHEN $16::boolean THEN $17::integer ELSE position END,
                      "dueAt" = CASE WHEN $18::boolean THEN $19::timestamp ELSE "dueAt" END,
                      "assigneeId" = CASE WHEN $20::boolean THEN $21 ELSE "assigneeId" END,
                      "sprintId" = CASE WHEN $22::boolean THEN $23 ELSE "sprintId" END,
                      "updatedAt" = $24::timestamp
                    WHERE id = $1 RETURNING *)
         SELECT )",
      TASK_JSON_SQL, " FROM t"});
  auto row = sql_one(state, sql, params);
  if (!row) throw record_missing_error("Task");
  json::Value task = parse_db_json(row->text(0));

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
  const std::string id_list = pg::text_array(ids);

  sql_transaction(state, [&](pg::Transaction& tx) {
    // Moves whose lists cross take the cards of the board in one order, and the later wins.
    if (!order.empty())
      lock_rows_by_id(tx, "Task", R"("boardId" = $2 AND id = ANY($1::text[]))", {id_list, path.board_id});
    if (!status.empty() && sql_exec(tx, R"(update "Task" set status = $2, "updatedAt" = $3::timestamp where id = $1)",
                                    {path.task_id, status, now})
                                   .affected() == 0) {
      throw type_error("task not found");
    }
    if (!order.empty()) {
      // Index i of the list is position i; an id listed twice keeps its last index, and an id
      // that is not a task of this board changes nothing.
      sql_exec(tx, R"(update "Task" t set position = o.position, "updatedAt" = $3::timestamp
                      from (select distinct on (u.id) u.id, (u.ord - 1)::integer as position
                            from unnest($1::text[]) with ordinality as u(id, ord)
                            order by u.id, u.ord desc) o
                      where t.id = o.id and t."boardId" = $2)",
               {pg::text_array(order), path.board_id, now});
    }
  });

  static const std::string read_sql =
      join_sql({"select ", TASK_JSON_SQL, R"( from "Task" t where t."boardId" = $1 and t.id = any($2::text[]))"});
  const auto rows = sql_all(state, read_sql, {path.board_id, id_list});
  // The list of tasks is written once, for the answer and for the event.
  std::string tasks;
  append_json_rows(tasks, rows);
  emit_to_project(state, path.organization_id, path.project_id,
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
  sql_exec(state, R"(delete from "Task" where id = $1)", {path.task_id});
  emit_to_project(state, path.organization_id, path.project_id,
                  events::task_deleted(path.task_id, path.project_id, path.board_id));
  return json_ok(json_object({{"ok", true}}));
}

}  // namespace kovra

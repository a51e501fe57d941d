// The statements of the tasks: lookups, numbers and positions, creation, update, the move of cards
// and deletion.
#include "tasks/task_store.h"

#include "core/error.h"
#include "core/ids.h"
#include "core/row_lock_store.h"
#include "core/sql.h"
#include "messages/message_json.h"
#include "messages/message_store.h"
#include "tasks/due_dates.h"

namespace kovra {

namespace {

// The TaskJson of a "Task" row aliased t, times as "YYYY-MM-DDTHH:MM:SS.mmmZ" (the due date's year
// as due_date_sql writes it).
const std::string TASK_JSON_SQL = join_sql({
    R"(json_build_object('id', t.id, 'number', t.number, 'title', t.title, 'description', t.description,
       'status', t.status, 'priority', t.priority, 'kind', t.kind, 'labels', t.labels, 'points', t.points,
       'position', t.position, 'assigneeId', t."assigneeId", 'createdById', t."createdById",
       'sprintId', t."sprintId", 'projectId', t."projectId", 'boardId', t."boardId", 'dueAt', )",
    due_date_sql(R"(t."dueAt")"), ", 'createdAt', ", iso_timestamp_sql(R"(t."createdAt")"), ", 'updatedAt', ",
    iso_timestamp_sql(R"(t."updatedAt")"), ")"});

// The one row of a statement that writes the task `t` and selects its TaskJson.
json::Value written_task(const std::optional<pg::Row>& row) {
  // Used by insert_task, where a successful INSERT returns its row. A result without a row is
  // therefore raised as the missing-record error instead of being handed on as an empty task.
  if (!row) throw record_missing_error("Task");
  return parse_db_json(row->text(0));
}

}  // namespace

// The board id is part of the condition, so the id of a task on another board gives none, just
// like an id that does not exist.
std::optional<TaskRef> find_task_ref(const AppState& state, const std::string& task_id, const std::string& board_id) {
  auto row =
      sql_one(state, R"(SELECT "createdById", "assigneeId", description FROM "Task" WHERE id = $1 AND "boardId" = $2)",
              {task_id, board_id});
  if (!row) return std::nullopt;
  // The indexes follow the column list of the SELECT: 0 creator, 1 assignee, 2 description. The
  // last two are read with opt because they may be NULL, so a change to the column list has to be
  // repeated here.
  return TaskRef{row->str(0), row->opt(1), row->opt(2)};
}

// Takes no lock and reserves nothing, so the number can be outdated by the time it is used. The
// unique key checked in insert_task settles that race. None is kept apart from a number, so a
// project without tasks is not mistaken for one whose top number is 0.
std::optional<std::int64_t> top_task_number(const AppState& state, const std::string& project_id) {
  auto top =
      sql_one(state, R"(select number from "Task" where "projectId" = $1 order by number desc limit 1)", {project_id});
  if (!top) return std::nullopt;
  return top->i64(0);
}

// Looks only at one status of one board, since each status is ordered by itself here. The
// ascending sort with a limit of 1 gives the smallest position.
std::optional<std::int64_t> first_task_position(const AppState& state, const std::string& board_id,
                                                const std::string& status) {
  auto first =
      sql_one(state,
              R"(select position from "Task" where "boardId" = $1 and status = $2 order by position asc limit 1)",
              {board_id, status});
  if (!first) return std::nullopt;
  return first->i64(0);
}

// Inserting and reading back are one statement: the CTE returns the new row and the outer SELECT
// builds its TaskJson. The CTE has to be named t because TASK_JSON_SQL refers to its columns
// through that alias. $18 is used twice, which makes createdAt and updatedAt equal to the
// millisecond.
std::optional<json::Value> insert_task(const AppState& state, const NewTask& task) {
  static const std::string sql = join_sql({
      R"(WITH t AS (INSERT INTO "Task" (id, "organizationId", "projectId", "boardId", number, title, description, status,
                                       priority, kind, labels, "assigneeId", "sprintId", points, "dueAt", position,
                                       "createdById", "createdAt", "updatedAt")
                    VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15::timestamp, $16, $17,
                            $18::timestamp, $18::timestamp)
                    RETURNING *)
         SELECT )",
      TASK_JSON_SQL, " FROM t"});
  try {
    // The values stand in the order of $1 to $18, so a new column needs its place in the column
    // list, in VALUES and here. A task without a due date sends an empty Param as $15, which
    // stores NULL.
    return written_task(
        state.db->fetch_optional(sql, {random_uuid_v4(), task.organization_id, task.project_id, task.board_id,
                                       task.number, task.title, task.description, task.status, task.priority, task.kind,
                                       task.labels, task.assignee_id, task.sprint_id, task.points,
                                       task.due_at ? pg::Param(timestamp_param(*task.due_at)) : pg::Param(),
                                       task.position, task.created_by_id, utc_now_millis_text()}));
  } catch (const pg::Error& e) {
    // Only a clash on the project's task number is reported as none, so that the caller can tell
    // it from other failures. The constraint is recognised by its name in the error text, so
    // renaming it in the database would turn this case into an internal error. Any other unique
    // violation, such as a repeated id, goes on to the throw below.
    if (e.unique_violation() &&
        std::string_view(e.what()).find("Task_projectId_number_key") != std::string_view::npos) {
      return std::nullopt;
    }
    throw internal_error(e);
  }
}

// Each column has a flag and a value, so "leave as stored" and "set to NULL" stay distinct. With
// only the status given, $6 is true and $7 holds the new text, while the other flags are false and
// their columns keep what they had. A given assignee with a NULL value clears the assignee.
// updatedAt is written even when no field is given.
std::optional<json::Value> write_task(const AppState& state, const std::string& task_id, const TaskChanges& changes) {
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
  pg::Params params{task_id};
  // The order of this list must match the flag and value pairs of the SQL: title is $2 and $3,
  // description $4 and $5, up to the sprint as $22 and $23. With the id before them and the time
  // after them, that makes 1 + 22 + 1 = 24 parameters.
  for (const FieldChange* field :
       {&changes.title, &changes.description, &changes.status, &changes.priority, &changes.kind, &changes.labels,
        &changes.points, &changes.position, &changes.due_at, &changes.assignee_id, &changes.sprint_id}) {
    params.push_back(field->given);
    // A field that was not given still takes its slot, as an empty Param. Skipping it would shift
    // the number of every later parameter.
    params.push_back(field->given ? field->value : pg::Param());
  }
  params.push_back(utc_now_millis_text());
  auto row = sql_one(state, sql, params);
  // No row means that no task has this id. Unlike insert_task, which throws in that case, this
  // leaves the answer to the caller.
  if (!row) return std::nullopt;
  return parse_db_json(row->text(0));
}

// Two moves that share cards take their locks in the same order, so one waits for the other
// instead of both blocking each other. Ids belonging to another board match nothing and stay
// unlocked.
void lock_board_tasks(pg::Session& tx, const std::vector<std::string>& ids, const std::string& board_id) {
  lock_rows_by_id(tx, "Task", R"("boardId" = $2 AND id = ANY($1::text[]))", {pg::text_array(ids), board_id});
}

// Matches by id alone, so the board is not checked here. PostgreSQL counts a matched row even when
// the status is the same as before, so false means a missing task and not an unchanged one.
bool write_task_status(pg::Session& tx, const std::string& task_id, const std::string& status, const std::string& now) {
  return sql_exec(tx, R"(update "Task" set status = $2, "updatedAt" = $3::timestamp where id = $1)",
                  {task_id, status, now})
             .affected() != 0;
}

void write_task_positions(pg::Session& tx, const std::vector<std::string>& order, const std::string& board_id,
                          const std::string& now) {
  // For the order A, B, A the ordinals are 1, 2, 3. The descending sort keeps ordinal 3 for A, so
  // A gets position 2, B gets 1, and 0 stays unused. Without DISTINCT ON, A would join two rows
  // and PostgreSQL would not define which one wins. Tasks that are not listed keep their old
  // position, which may then equal a new one.
  sql_exec(tx, R"(update "Task" t set position = o.position, "updatedAt" = $3::timestamp
                      from (select distinct on (u.id) u.id, (u.ord - 1)::integer as position
                            from unnest($1::text[]) with ordinality as u(id, ord)
                            order by u.id, u.ord desc) o
                      where t.id = o.id and t."boardId" = $2)",
           {pg::text_array(order), board_id, now});
}

// The rows come in no defined order, and an id listed twice still gives one row. Callers that need
// the order of `ids` have to match the rows by id.
std::vector<pg::Row> board_task_rows(const AppState& state, const std::string& board_id,
                                     const std::vector<std::string>& ids) {
  static const std::string sql =
      join_sql({"select ", TASK_JSON_SQL, R"( from "Task" t where t."boardId" = $1 and t.id = any($2::text[]))"});
  return sql_all(state, sql, {board_id, pg::text_array(ids)});
}

// Positions are not unique within a board, as each status can have its own position 0. The
// creation time settles such ties, so that the listing stays stable between calls.
std::vector<pg::Row> board_task_rows(const AppState& state, const std::string& board_id) {
  static const std::string sql = join_sql({"SELECT ", TASK_JSON_SQL,
                                           R"( FROM "Task" t WHERE t."boardId" = $1
                                                     ORDER BY t.position ASC, t."createdAt" ASC)"});
  return sql_all(state, sql, {board_id});
}

// Matches by id alone, as write_task_status does, so the board is not checked here.
bool remove_task(const AppState& state, const std::string& task_id) {
  return sql_exec(state, R"(delete from "Task" where id = $1)", {task_id}).affected() != 0;
}

}  // namespace kovra

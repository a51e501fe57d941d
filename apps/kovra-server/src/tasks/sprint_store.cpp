// The statements of the sprints: creation, the board's list, update with the activation's reset,
// and deletion.
#include "tasks/sprint_store.h"

#include "core/error.h"
#include "core/ids.h"
#include "core/row_lock_store.h"
#include "core/sql.h"
#include "messages/message_json.h"
#include "messages/message_store.h"
#include "tasks/due_dates.h"

namespace kovra {

namespace {

// The SprintJson of a "Sprint" row aliased s, times as "YYYY-MM-DDTHH:MM:SS.mmmZ" (the years of
// startsAt and endsAt as due_date_sql writes them).
const std::string SPRINT_JSON_SQL = join_sql({
    R"(json_build_object('id', s.id, 'organizationId', s."organizationId", 'projectId', s."projectId",
       'boardId', s."boardId", 'name', s.name, 'goal', s.goal, 'status', s.status, 'startsAt', )",
    due_date_sql(R"(s."startsAt")"), ", 'endsAt', ", due_date_sql(R"(s."endsAt")"),
    R"(, 'createdById', s."createdById", 'createdAt', )", iso_timestamp_sql(R"(s."createdAt")"), ", 'updatedAt', ",
    iso_timestamp_sql(R"(s."updatedAt")"), ")"});

// An unset instant becomes an SQL NULL. The test is for presence, not value, so instant 0 is still
// written, as 1970-01-01 00:00:00.000. The parameter is a text, which is why the statements cast
// it with ::timestamp.
pg::Param date_param(const std::optional<std::int64_t>& instant) {
  return instant ? pg::Param(timestamp_param(*instant)) : pg::Param();
}

// The one row of a statement that writes the sprint `s` and selects its SprintJson.
json::Value written_sprint(const std::optional<pg::Row>& row) {
  // INSERT ... RETURNING gives back the row it wrote, so an empty result is an error here, not a
  // "not found" that callers have to handle.
  if (!row) throw record_missing_error("Sprint");
  return parse_db_json(row->text(0));
}

}  // namespace

// The insert runs inside a WITH named s, so that SPRINT_JSON_SQL, which reads from the alias s,
// can build the answer from the new row in the same statement. No status is listed: the table's
// default decides it.
json::Value insert_sprint(const AppState& state, const NewSprint& sprint) {
  static const std::string sql = join_sql({
      R"(WITH s AS (INSERT INTO "Sprint" (id, "organizationId", "projectId", "boardId", name, goal, "startsAt", "endsAt",
                                         "createdById", "createdAt", "updatedAt")
                    VALUES ($1, $2, $3, $4, $5, $6, $7::timestamp, $8::timestamp, $9, $10::timestamp, $10::timestamp)
                    RETURNING *)
         SELECT )",
      SPRINT_JSON_SQL, " FROM s"});
  // Bound by position: the order must stay that of $1 to $10. $10 fills both createdAt and
  // updatedAt, which makes them equal.
  return written_sprint(
      sql_one(state, sql,
              {random_uuid_v4(), sprint.organization_id, sprint.project_id, sprint.board_id, sprint.name, sprint.goal,
               date_param(sprint.starts_at), date_param(sprint.ends_at), sprint.created_by_id, utc_now_millis_text()}));
}

// Each row holds one finished JSON text in column 0, left unparsed for the caller. Sprints of
// equal status come newest first.
std::vector<pg::Row> board_sprint_rows(const AppState& state, const std::string& board_id) {
  static const std::string sql = join_sql({"SELECT ", SPRINT_JSON_SQL,
                                           R"( FROM "Sprint" s WHERE s."boardId" = $1
                                                       ORDER BY s.status ASC, s."createdAt" DESC)"});
  return sql_all(state, sql, {board_id});
}

// Two answers in one: the optional says whether the sprint exists on this board, the bool inside
// whether its start is NULL. Test the optional first; a set optional holding false is a sprint
// that has a start.
std::optional<bool> sprint_start_missing(const AppState& state, const std::string& sprint_id,
                                         const std::string& board_id) {
  auto stored = sql_one(state, R"(SELECT "startsAt" IS NULL FROM "Sprint" WHERE id = $1 AND "boardId" = $2)",
                        {sprint_id, board_id});
  if (!stored) return std::nullopt;
  return stored->boolean(0);
}

// Each field travels as a flag and a value. A goal of {true, NULL} clears the column, {false,
// NULL} keeps what is stored. The row is found by id alone, so the caller checks beforehand that
// the sprint belongs to the board. Any session will do: update_sprint passes a transaction when
// activating and a plain lease otherwise.
std::optional<json::Value> write_sprint(pg::Session& db, const std::string& sprint_id, const SprintChanges& changes,
                                        const std::string& now) {
  static const std::string update_sql = join_sql({
      R"(WITH s AS (UPDATE "Sprint" SET
                      name = CASE WHEN $2::boolean THEN $3 ELSE name END,
                      goal = CASE WHEN $4::boolean THEN $5 ELSE goal END,
                      status = CASE WHEN $6::boolean THEN $7 ELSE status END,
                      "startsAt" = CASE WHEN $8::boolean THEN $9::timestamp ELSE "startsAt" END,
                      "endsAt" = CASE WHEN $10::boolean THEN $11::timestamp ELSE "endsAt" END,
                      "updatedAt" = $12::timestamp
                    WHERE id = $1 RETURNING *)
         SELECT )",
      SPRINT_JSON_SQL, " FROM s"});
  // Flag and value alternate from $2 to $11; a swapped pair would write one field's value into
  // another's column.
  const pg::Params params{sprint_id,
                          changes.name.given,
                          changes.name.value,
                          changes.goal.given,
                          changes.goal.value,
                          changes.status.given,
                          changes.status.value,
                          changes.starts_at.given,
                          changes.starts_at.value,
                          changes.ends_at.given,
                          changes.ends_at.value,
                          now};
  auto row = sql_one(db, update_sql, params);
  if (!row) return std::nullopt;
  return parse_db_json(row->text(0));
}

void reset_other_active_sprints(pg::Session& tx, const std::string& board_id, const std::string& sprint_id,
                                const std::string& now) {
  // This lock has to come before the reset: a second activation on the board waits here until the
  // first transaction ends, then sees the sprint that one made active. NO KEY UPDATE still lets
  // foreign key checks on the board row pass, so adding rows that refer to the board isn't held
  // up.
  sql_exec(tx, R"(SELECT 1 FROM "Board" WHERE id = $1 FOR NO KEY UPDATE)", {board_id});
  // Only sprints that are really active are touched, so the updatedAt of planned and finished ones
  // doesn't move. The sprint being activated is left to write_sprint.
  sql_exec(tx, R"(UPDATE "Sprint" SET status = 'PLANNED', "updatedAt" = $3::timestamp
                      WHERE "boardId" = $1 AND status = 'ACTIVE' AND id <> $2)",
           {board_id, sprint_id, now});
}

bool remove_sprint(pg::Session& tx, const std::string& sprint_id) {
  // In the order in which moves take the cards, so that a move of the sprint's cards waits.
  lock_rows_by_id(tx, "Task", R"("sprintId" = $1)", {sprint_id});
  // The tasks outlive the sprint: they stay on the board without one. They are detached before the
  // delete, while the sprint row still exists.
  sql_exec(tx, R"(UPDATE "Task" SET "sprintId" = NULL, "updatedAt" = $2::timestamp WHERE "sprintId" = $1)",
           {sprint_id, utc_now_millis_text()});
  // The delete count is the answer: a sprint already removed by another request gives 0 and so
  // false, upon which delete_sprint throws inside its transaction.
  return sql_exec(tx, R"(DELETE FROM "Sprint" WHERE id = $1)", {sprint_id}).affected() != 0;
}

}  // namespace kovra

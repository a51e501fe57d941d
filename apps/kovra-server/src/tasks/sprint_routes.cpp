// Sprint creation, update with activation, and deletion.
#include "access/perm.h"
#include "access/route_table.h"
#include "core/body.h"
#include "core/error.h"
#include "core/ids.h"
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

namespace kovra {

namespace {

using Response = http::Response;

ApiError sprint_not_found() { return api_error(404, "SPRINT_NOT_FOUND", "Sprint bulunamadı."); }

// A trimmed goal, null when nothing is left.
pg::Param goal_param(std::string_view text) {
  std::string_view goal = js_trim(text);
  return goal.empty() ? pg::Param() : pg::Param(goal);
}

pg::Param date_param(const std::optional<std::int64_t>& instant) {
  return instant ? pg::Param(timestamp_param(*instant)) : pg::Param();
}

// A field of the update: whether the body gave it, and its new value (null when not given).
struct Given {
  bool given = false;
  pg::Param value;
};

}  // namespace

Response create_sprint(Frame& f, AppState& state) {
  const BoardPath path = read_board_path(f);
  const json::Value& body = f.body;
  validate_sprint_fields(body, false);
  load_board(state, path);
  require_project_permission(state, path.project_id, path.user_id, perm::BOARD_MANAGE);

  const std::string name(js_trim(find_member(body, "name")->get_ref<const std::string&>()));
  const json::Value* goal = find_member(body, "goal");
  const pg::Param goal_value =
      goal && goal->is_string() ? goal_param(goal->get_ref<const std::string&>()) : pg::Param();
  const auto starts = body_optional_date(body, "startsAt");
  const auto ends = body_optional_date(body, "endsAt");

  static const std::string sql = join_sql({
      R"(WITH s AS (INSERT INTO "Sprint" (id, "organizationId", "projectId", "boardId", name, goal, "startsAt", "endsAt",
                                         "createdById", "createdAt", "updatedAt")
                    VALUES ($1, $2, $3, $4, $5, $6, $7::timestamp, $8::timestamp, $9, $10::timestamp, $10::timestamp)
                    RETURNING *)
         SELECT )",
      SPRINT_JSON_SQL, " FROM s"});
  auto row = sql_one(state, sql,
                     {random_uuid_v4(), path.organization_id, path.project_id, path.board_id, name, goal_value,
                      date_param(starts), date_param(ends), path.user_id, utc_now_millis_text()});
  if (!row) throw record_missing_error("Sprint");
  json::Value sprint = parse_db_json(row->text(0));
  emit_to_project(state, path.organization_id, path.project_id, events::sprint_updated(sprint, std::nullopt));
  return json_response(201, sprint);
}

Response update_sprint(Frame& f, AppState& state) {
  const BoardPath path = read_board_path(f);
  const json::Value& body = f.body;
  validate_sprint_fields(body, true);
  load_board(state, path);
  require_project_permission(state, path.project_id, path.user_id, perm::BOARD_MANAGE);
  auto stored = sql_one(state, R"(SELECT "startsAt" IS NULL FROM "Sprint" WHERE id = $1 AND "boardId" = $2)",
                        {path.sprint_id, path.board_id});
  if (!stored) throw sprint_not_found();
  const bool stored_start_missing = stored->boolean(0);

  const json::Value* status = find_member(body, "status");
  const bool activate = status && status->is_string() && status->get_ref<const std::string&>() == "ACTIVE";
  const std::string now = utc_now_millis_text();

  // Read in the order name, goal, status, startsAt, endsAt; a null text ends the request here,
  // before anything is written.
  Given name, goal, new_status, starts, ends;
  if (const json::Value* v = find_member(body, "name")) {
    if (v->is_null()) throw type_error("name.trim");
    name = {true, pg::Param(js_trim(v->get_ref<const std::string&>()))};
  }
  if (const json::Value* v = find_member(body, "goal")) {
    if (v->is_null()) throw type_error("goal.trim");
    goal = {true, goal_param(v->get_ref<const std::string&>())};
  }
  if (status) {
    if (status->is_null()) throw type_error("status null");
    new_status = {true, pg::Param(status->get_ref<const std::string&>())};
  }
  for (auto [key, field] : {std::pair{"startsAt", &starts}, std::pair{"endsAt", &ends}}) {
    if (const json::Value* v = find_member(body, key)) {
      *field = {true, v->is_null() ? pg::Param() : pg::Param(timestamp_param(parse_due_date(*v)))};
    }
  }
  // An activated sprint without a start starts now.
  if (activate && stored_start_missing) starts = {true, pg::Param(now)};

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
  const pg::Params params{path.sprint_id,   name.given,   name.value,   goal.given, goal.value, new_status.given,
                          new_status.value, starts.given, starts.value, ends.given, ends.value, now};
  auto write = [&](pg::Session& db) {
    auto row = sql_one(db, update_sql, params);
    if (!row) throw record_missing_error("Sprint");
    return parse_db_json(row->text(0));
  };
  json::Value sprint;
  if (activate) {
    // The board's row lock orders concurrent activations: each resets what the one before it
    // activated, and a failed update takes its reset back with it.
    sprint = sql_transaction(state, [&](pg::Transaction& tx) {
      sql_exec(tx, R"(SELECT 1 FROM "Board" WHERE id = $1 FOR NO KEY UPDATE)", {path.board_id});
      sql_exec(tx, R"(UPDATE "Sprint" SET status = 'PLANNED', "updatedAt" = $3::timestamp
                      WHERE "boardId" = $1 AND status = 'ACTIVE' AND id <> $2)",
               {path.board_id, path.sprint_id, now});
      return write(tx);
    });
  } else {
    pg::Lease db = sql_lease(state);
    sprint = write(db);
  }
  emit_to_project(state, path.organization_id, path.project_id, events::sprint_updated(sprint, activate));
  return json_ok(sprint);
}

Response delete_sprint(Frame& f, AppState& state) {
  const BoardPath path = read_board_path(f);
  load_board(state, path);
  require_project_permission(state, path.project_id, path.user_id, perm::BOARD_MANAGE);
  if (!sql_one(state, R"(SELECT id FROM "Sprint" WHERE id = $1 AND "boardId" = $2)", {path.sprint_id, path.board_id})) {
    throw sprint_not_found();
  }
  sql_transaction(state, [&](pg::Transaction& tx) {
    // In the order in which moves take the cards, so that a move of the sprint's cards waits.
    lock_rows_by_id(tx, "Task", R"("sprintId" = $1)", {path.sprint_id});
    sql_exec(tx, R"(UPDATE "Task" SET "sprintId" = NULL, "updatedAt" = $2::timestamp WHERE "sprintId" = $1)",
             {path.sprint_id, utc_now_millis_text()});
    sql_exec(tx, R"(DELETE FROM "Sprint" WHERE id = $1)", {path.sprint_id});
  });
  emit_to_project(state, path.organization_id, path.project_id,
                  events::sprint_deleted(path.sprint_id, path.project_id, path.board_id));
  return json_ok(json_object({{"ok", true}}));
}

}  // namespace kovra

// Sprint creation, update with activation, and deletion.
#include "access/perm.h"
#include "access/route_table.h"
#include "core/body.h"
#include "core/error.h"
#include "core/field_errors.h"
#include "core/response.h"
#include "core/sql.h"
#include "core/trim.h"
#include "stream/emit.h"
#include "tasks/board_access.h"
#include "tasks/board_store.h"
#include "tasks/due_dates.h"
#include "tasks/sprint_store.h"
#include "tasks/task_board_routes.h"
#include "tasks/task_rules.h"

#include <optional>
#include <string>

namespace kovra {

namespace {

using Response = http::Response;

ApiError sprint_not_found() { return api_error(404, "SPRINT_NOT_FOUND", "Sprint bulunamadı."); }

// A trimmed goal, null when nothing is left.
std::optional<std::string> trimmed_goal(std::string_view text) {
  std::string_view goal = js_trim(text);
  if (goal.empty()) return std::nullopt;
  return std::string(goal);
}

}  // namespace

Response create_sprint(Frame& f, AppState& state) {
  const BoardPath path = read_board_path(f);
  const json::Value& body = f.body;
  validate_sprint_fields(body, false);
  load_board(state, path);
  require_project_permission(state, ProjectId(path.project_id), UserId(path.user_id), perm::BOARD_MANAGE);

  NewSprint sprint_row;
  sprint_row.organization_id = path.organization_id;
  sprint_row.project_id = path.project_id;
  sprint_row.board_id = path.board_id;
  sprint_row.name = std::string(js_trim(find_member(body, "name")->get_ref<const std::string&>()));
  const json::Value* goal = find_member(body, "goal");
  if (goal && goal->is_string()) sprint_row.goal = trimmed_goal(goal->get_ref<const std::string&>());
  sprint_row.starts_at = body_optional_date(body, "startsAt");
  sprint_row.ends_at = body_optional_date(body, "endsAt");
  sprint_row.created_by_id = path.user_id;
  json::Value sprint = insert_sprint(state, sprint_row);
  emit_to_project(state, OrganizationId(path.organization_id), ProjectId(path.project_id),
                  events::sprint_updated(sprint, std::nullopt));
  return json_response(201, sprint);
}

Response update_sprint(Frame& f, AppState& state) {
  const BoardPath path = read_board_path(f);
  const json::Value& body = f.body;
  validate_sprint_fields(body, true);
  load_board(state, path);
  require_project_permission(state, ProjectId(path.project_id), UserId(path.user_id), perm::BOARD_MANAGE);
  const std::optional<bool> start_missing = sprint_start_missing(state, path.sprint_id, path.board_id);
  if (!start_missing) throw sprint_not_found();
  const bool stored_start_missing = *start_missing;

  const json::Value* status = find_member(body, "status");
  const bool activate = status && status->is_string() && status->get_ref<const std::string&>() == "ACTIVE";
  const std::string now = utc_now_millis_text();

  // Read in the order name, goal, status, startsAt, endsAt; a null text ends the request here,
  // before anything is written.
  SprintChanges changes;
  if (const json::Value* v = find_member(body, "name")) {
    if (v->is_null()) throw invalid_field("name");
    changes.name = {true, pg::Param(js_trim(v->get_ref<const std::string&>()))};
  }
  if (const json::Value* v = find_member(body, "goal")) {
    if (v->is_null()) throw invalid_field("goal");
    changes.goal = {true, pg::Param(trimmed_goal(v->get_ref<const std::string&>()))};
  }
  if (status) {
    if (status->is_null()) throw invalid_field("status");
    changes.status = {true, pg::Param(status->get_ref<const std::string&>())};
  }
  for (auto [key, field] : {std::pair{"startsAt", &changes.starts_at}, std::pair{"endsAt", &changes.ends_at}}) {
    if (const json::Value* v = find_member(body, key)) {
      *field = {true, v->is_null() ? pg::Param() : pg::Param(timestamp_param(parse_due_date(*v)))};
    }
  }
  // An activated sprint without a start starts now.
  if (activate && stored_start_missing) changes.starts_at = {true, pg::Param(now)};

  std::optional<json::Value> written;
  if (activate) {
    // The board's row lock orders concurrent activations: each resets what the one before it
    // activated, and a failed update takes its reset back with it.
    written = sql_transaction(state, [&](pg::Transaction& tx) {
      reset_other_active_sprints(tx, path.board_id, path.sprint_id, now);
      std::optional<json::Value> sprint = write_sprint(tx, path.sprint_id, changes, now);
      // A sprint deleted since the check takes the reset back and answers as a moment later.
      if (!sprint) throw sprint_not_found();
      return sprint;
    });
  } else {
    pg::Lease db = sql_lease(state);
    written = write_sprint(db, path.sprint_id, changes, now);
  }
  if (!written) throw sprint_not_found();
  json::Value sprint = std::move(*written);
  emit_to_project(state, OrganizationId(path.organization_id), ProjectId(path.project_id),
                  events::sprint_updated(sprint, activate));
  return json_ok(sprint);
}

Response delete_sprint(Frame& f, AppState& state) {
  const BoardPath path = read_board_path(f);
  load_board(state, path);
  require_project_permission(state, ProjectId(path.project_id), UserId(path.user_id), perm::BOARD_MANAGE);
  if (!board_holds(state, BoardPart::sprint, path.sprint_id, path.board_id)) throw sprint_not_found();
  // Of two deletions at once, the one that finds the sprint gone answers as a moment later.
  sql_transaction(state, [&](pg::Transaction& tx) {
    if (!remove_sprint(tx, path.sprint_id)) throw sprint_not_found();
  });
  emit_to_project(state, OrganizationId(path.organization_id), ProjectId(path.project_id),
                  events::sprint_deleted(path.sprint_id, path.project_id, path.board_id));
  return json_ok(json_object({{"ok", true}}));
}

}  // namespace kovra

// Sprint creation, update with activation, and deletion.
#include "access/perm.h"
#include "access/route_table.h"
#include "core/body.h"
#include "core/error.h"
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
#include <tuple>

namespace kovra {

namespace {

using Response = http::Response;

ApiError sprint_not_found() { return api_error(404, "SPRINT_NOT_FOUND", "Sprint bulunamadı."); }

}  // namespace

Response create_sprint(Frame& f, const AppState& state) {
  const BoardPath path = read_board_path(f);
  const SprintCreation& in = f.checked<SprintCreation>();
  load_board(state, path);
  require_project_permission(state, ProjectId(path.project_id), UserId(path.user_id), perm::BOARD_MANAGE);

  NewSprint sprint_row;
  sprint_row.organization_id = path.organization_id;
  sprint_row.project_id = path.project_id;
  sprint_row.board_id = path.board_id;
  sprint_row.name = in.name;
  sprint_row.goal = in.goal;
  if (in.starts_at) sprint_row.starts_at = parse_due_date(json::Value(*in.starts_at), "startsAt");
  if (in.ends_at) sprint_row.ends_at = parse_due_date(json::Value(*in.ends_at), "endsAt");
  sprint_row.created_by_id = path.user_id;
  json::Value sprint = insert_sprint(state, sprint_row);
  emit_to_project(state, OrganizationId(path.organization_id), ProjectId(path.project_id),
                  events::sprint_updated(sprint, std::nullopt));
  return json_response(201, sprint);
}

Response update_sprint(Frame& f, const AppState& state) {
  const BoardPath path = read_board_path(f);
  const SprintUpdate& in = f.checked<SprintUpdate>();
  load_board(state, path);
  require_project_permission(state, ProjectId(path.project_id), UserId(path.user_id), perm::BOARD_MANAGE);
  const std::optional<bool> start_missing = sprint_start_missing(state, path.sprint_id, path.board_id);
  if (!start_missing) throw sprint_not_found();
  const bool stored_start_missing = *start_missing;

  const bool activate = in.status.has_text() && in.status.text == "ACTIVE";
  const std::string now = utc_now_millis_text();

  // Read in the order name, goal, status, startsAt, endsAt; a null text ends the request here,
  // before anything is written.
  in.refuse_nulls();
  SprintChanges changes;
  if (in.name.has_text()) changes.name = {true, pg::Param(in.name.text)};
  if (in.goal.has_text()) changes.goal = {true, in.goal.text.empty() ? pg::Param() : pg::Param(in.goal.text)};
  if (in.status.has_text()) changes.status = {true, pg::Param(in.status.text)};
  for (auto [sent, text, field, key] : {std::tuple{in.starts_sent, &in.starts_at, &changes.starts_at, "startsAt"},
                                        std::tuple{in.ends_sent, &in.ends_at, &changes.ends_at, "endsAt"}}) {
    if (sent) {
      *field = {true, *text ? pg::Param(timestamp_param(parse_due_date(json::Value(**text), key))) : pg::Param()};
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

Response delete_sprint(Frame& f, const AppState& state) {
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

// The statements of the sprints: creation, the board's sprint list, update with the activation's
// reset, and deletion.
#pragma once

#include "core/state.h"
#include "json/json.h"
#include "pg/pg.h"
#include "tasks/board_store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace json = platform::json;

// A sprint to insert, its values as they are stored.
struct NewSprint {
  std::string organization_id;
  std::string project_id;
  std::string board_id;
  std::string name;
  std::optional<std::string> goal;
  std::optional<std::int64_t> starts_at;  // unix milliseconds
  std::optional<std::int64_t> ends_at;
  std::string created_by_id;
};

// Inserts the sprint (createdAt = updatedAt = now) and gives its SprintJson. Checks nothing.
json::Value insert_sprint(const AppState& state, const NewSprint& sprint);

// The SprintJson rows of the board's sprints, by status and then newest first.
std::vector<pg::Row> board_sprint_rows(const AppState& state, const std::string& board_id);

// Whether the sprint of the board has no start; none when the board has no such sprint.
std::optional<bool> sprint_start_missing(const AppState& state, const std::string& sprint_id,
                                         const std::string& board_id);

// The fields an update writes; those not given stay as stored.
struct SprintChanges {
  FieldChange name;
  FieldChange goal;
  FieldChange status;
  FieldChange starts_at;
  FieldChange ends_at;
};

// Updates the sprint (updatedAt = `now`) and gives its SprintJson; none when the sprint is gone.
std::optional<json::Value> write_sprint(pg::Session& db, const std::string& sprint_id, const SprintChanges& changes,
                                        const std::string& now);

// Inside the activation's transaction: takes the board's row lock, then puts the board's other
// active sprints back to PLANNED (updatedAt = `now`).
void reset_other_active_sprints(pg::Session& tx, const std::string& board_id, const std::string& sprint_id,
                                const std::string& now);

// Inside a transaction: takes the sprint off its tasks (updatedAt = now) and deletes it; false
// when it is gone already.
bool remove_sprint(pg::Session& tx, const std::string& sprint_id);

}  // namespace kovra

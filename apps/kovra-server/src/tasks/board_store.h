// The statements of the boards: the caller's membership of the project, the board lookups and
// list, creation, renaming and deletion, and the test that a task or a sprint is on a board.
#pragma once

#include "core/state.h"
#include "json/json.h"
#include "pg/pg.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kovra {

namespace json = platform::json;

// The caller's two membership verdicts: of the organization ("OrganizationMember"), and of a live
// project of that organization.
struct ProjectMembership {
  bool organization_member = false;
  bool project_member = false;
};

// The verdicts of the caller; one statement.
ProjectMembership find_project_membership(const AppState& state, const std::string& organization_id,
                                          const std::string& project_id, const std::string& user_id);

// The verdicts of the caller and the BoardJson of the project's board (none when the project has no
// such board); one statement.
struct BoardLookup {
  ProjectMembership membership;
  std::optional<json::Value> board;
};
BoardLookup find_project_board(const AppState& state, const std::string& organization_id, const std::string& project_id,
                               const std::string& user_id, const std::string& board_id);

// Whether the user has an "OrganizationMember" row of the organization.
bool board_organization_has_member(const AppState& state, const std::string& organization_id,
                                   const std::string& user_id);

// The BoardJson of the project's boards, by position and then creation: on the pool, or on a
// session the caller holds.
json::Value project_boards(const AppState& state, const std::string& project_id);
json::Value project_boards(pg::Session& db, const std::string& project_id);

// The position of the project's last board; none without boards.
std::optional<std::int64_t> last_board_position(const AppState& state, const std::string& project_id);

// Inserts a board (createdAt = updatedAt = now) and gives its BoardJson. Checks nothing.
json::Value insert_board(pg::Session& db, const std::string& organization_id, const std::string& project_id,
                         const std::string& name, std::int64_t position, const std::string& created_by_id);

// Renames the board (updatedAt = now) and gives its BoardJson; none when the board is gone.
std::optional<json::Value> write_board_name(const AppState& state, const std::string& board_id,
                                            const std::string& name);

// The number of the project's boards.
std::int64_t count_project_boards(pg::Session& db, const std::string& project_id);

// Deletes the board; false when it is gone already.
bool remove_board(pg::Session& db, const std::string& board_id);

// A field of an update of a sprint or a task: whether the body gave it, and its new value (null
// when not given).
struct FieldChange {
  bool given = false;
  pg::Param value;
};

// The parts of a board that board_holds looks for.
enum class BoardPart { task, sprint };

// Whether the task or the sprint `id` is on the board (a sprint of any status).
bool board_holds(const AppState& state, BoardPart part, const std::string& id, const std::string& board_id);

}  // namespace kovra

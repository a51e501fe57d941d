// The statements of the tasks: their lookups, numbers and positions, creation, update, the move
// of cards on a board, and deletion.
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

// A task as the modify rule and the update read it.
struct TaskRef {
  std::string created_by_id;
  std::optional<std::string> assignee_id;
  std::optional<std::string> description;
};

// The task of the board; none when the board has no such task.
std::optional<TaskRef> find_task_ref(const AppState& state, const std::string& task_id, const std::string& board_id);

// The highest task number of the project; none without tasks.
std::optional<std::int64_t> top_task_number(const AppState& state, const std::string& project_id);
// The lowest position of the board's tasks in the status; none without such tasks.
std::optional<std::int64_t> first_task_position(const AppState& state, const std::string& board_id,
                                                const std::string& status);

// A task to insert, its values as they are stored.
struct NewTask {
  std::string organization_id;
  std::string project_id;
  std::string board_id;
  std::int64_t number = 0;
  std::string title;
  std::optional<std::string> description;
  std::string status;
  std::string priority;
  std::string kind;
  std::string labels;
  std::optional<std::string> assignee_id;
  std::optional<std::string> sprint_id;
  std::optional<std::int32_t> points;
  std::optional<std::int64_t> due_at;  // unix milliseconds
  std::int64_t position = 0;
  std::string created_by_id;
};

// Inserts the task (createdAt = updatedAt = now) and gives its TaskJson; none when its number is
// taken meanwhile (another creation in the project read the same highest number and stored it
// first). Checks nothing else.
std::optional<json::Value> insert_task(const AppState& state, const NewTask& task);

// The fields an update writes; those not given stay as stored.
struct TaskChanges {
  FieldChange title;
  FieldChange description;
  FieldChange status;
  FieldChange priority;
  FieldChange kind;
  FieldChange labels;
  FieldChange points;
  FieldChange position;
  FieldChange due_at;
  FieldChange assignee_id;
  FieldChange sprint_id;
};

// Updates the task (updatedAt = now) and gives its TaskJson; none when the task is gone.
std::optional<json::Value> write_task(const AppState& state, const std::string& task_id, const TaskChanges& changes);

// Inside a move's transaction: locks the board's tasks among `ids` in the order of their ids
// (core/row_lock_store.h).
void lock_board_tasks(pg::Session& tx, const std::vector<std::string>& ids, const std::string& board_id);
// Sets the task's status; false when no row was written.
bool write_task_status(pg::Session& tx, const std::string& task_id, const std::string& status, const std::string& now);
// Index i of `order` becomes the position i of that task of the board; an id listed twice keeps
// its last index, and an id that is not a task of this board changes nothing.
void write_task_positions(pg::Session& tx, const std::vector<std::string>& order, const std::string& board_id,
                          const std::string& now);

// The TaskJson rows of the board's tasks among `ids`.
std::vector<pg::Row> board_task_rows(const AppState& state, const std::string& board_id,
                                     const std::vector<std::string>& ids);
// The TaskJson rows of all the board's tasks, by position and then creation.
std::vector<pg::Row> board_task_rows(const AppState& state, const std::string& board_id);

// Deletes the task; false when it is gone already.
bool remove_task(const AppState& state, const std::string& task_id);

}  // namespace kovra

// Board listing with the default board, creation, renaming, deletion and the board view.
#include "access/perm.h"
#include "access/route_table.h"
#include "core/body.h"
#include "core/error.h"
#include "core/response.h"
#include "core/sql.h"
#include "projects/project_store.h"
#include "stream/emit.h"
#include "tasks/board_access.h"
#include "tasks/board_store.h"
#include "tasks/sprint_store.h"
#include "tasks/task_board_routes.h"
#include "tasks/task_rules.h"
#include "tasks/task_store.h"

#include <string>

namespace kovra {

namespace {

using Response = http::Response;

constexpr const char* DEFAULT_BOARD_NAME = "Genel";

void announce_board(const AppState& state, const BoardPath& path, const json::Value& board) {
  emit_to_project(state, OrganizationId(path.organization_id), ProjectId(path.project_id),
                  events::board_updated(board));
}

}  // namespace

Response list_boards(Frame& f, const AppState& state) {
  const BoardPath path = read_board_path(f);
  require_project(state, path);
  json::Value boards = project_boards(state, path.project_id);
  if (!boards.empty()) return json_ok(boards);

  // Two first listings may overlap: under the project's lock the later one finds the board the
  // earlier one made.
  std::optional<json::Value> created;
  boards = sql_transaction(state, [&](pg::Transaction& tx) {
    lock_project_layout(tx, path.project_id);
    json::Value again = project_boards(tx, path.project_id);
    if (!again.empty()) return again;
    created = insert_board(tx, path.organization_id, path.project_id, DEFAULT_BOARD_NAME, 0, path.user_id);
    json::Value list = json::Value::array();
    list.push_back(*created);
    return list;
  });
  if (created) announce_board(state, path, *created);
  return json_ok(boards);
}

Response create_board(Frame& f, const AppState& state) {
  const BoardPath path = read_board_path(f);
  const std::string& name = f.checked<BoardName>().name;
  require_project(state, path);
  require_project_permission(state, ProjectId(path.project_id), UserId(path.user_id), perm::BOARD_MANAGE);
  const std::optional<std::int64_t> last = last_board_position(state, path.project_id);
  const std::int64_t position = last ? *last + 1 : 0;
  pg::Lease db = sql_lease(state);
  json::Value board = insert_board(db, path.organization_id, path.project_id, name, position, path.user_id);
  announce_board(state, path, board);
  return json_response(201, board);
}

Response get_board(Frame& f, const AppState& state) {
  const BoardPath path = read_board_path(f);
  json::Value board = load_board(state, path);
  // Thousands of tasks: their JSON goes out as the database wrote it, without a value tree.
  std::string body = "{\"board\":";
  json::write_to(body, board);
  body += ",\"sprints\":";
  append_json_rows(body, board_sprint_rows(state, path.board_id));
  body += ",\"tasks\":";
  append_json_rows(body, board_task_rows(state, path.board_id));
  body += '}';
  return json_text_response(200, std::move(body));
}

Response rename_board(Frame& f, const AppState& state) {
  const BoardPath path = read_board_path(f);
  const std::string& name = f.checked<BoardName>().name;
  load_board(state, path);
  require_project_permission(state, ProjectId(path.project_id), UserId(path.user_id), perm::BOARD_MANAGE);
  std::optional<json::Value> renamed = write_board_name(state, path.board_id, name);
  // A board deleted since the check answers as it would a moment later.
  if (!renamed) {
    load_board(state, path);
    throw api_error(404, "BOARD_NOT_FOUND", "Pano bulunamadı.");
  }
  json::Value board = std::move(*renamed);
  announce_board(state, path, board);
  return json_ok(board);
}

Response delete_board(Frame& f, const AppState& state) {
  const BoardPath path = read_board_path(f);
  load_board(state, path);
  require_project_permission(state, ProjectId(path.project_id), UserId(path.user_id), perm::BOARD_MANAGE);
  // The delete and the count under the project's lock: two deletions at once never remove the
  // last two boards, and of two deletions of one board the one that finds it gone answers as a
  // moment later.
  sql_transaction(state, [&](pg::Transaction& tx) {
    lock_project_layout(tx, path.project_id);
    if (!remove_board(tx, path.board_id)) throw api_error(404, "BOARD_NOT_FOUND", "Pano bulunamadı.");
    if (count_project_boards(tx, path.project_id) == 0) {
      throw api_error(400, "LAST_BOARD", "Projenin son panosu silinemez.");
    }
  });
  emit_to_project(state, OrganizationId(path.organization_id), ProjectId(path.project_id),
                  events::board_deleted(path.board_id, path.project_id));
  return json_ok(json_object({{"ok", true}}));
}

}  // namespace kovra

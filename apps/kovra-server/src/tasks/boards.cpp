// Board listing with the default board, creation, renaming, deletion and the board view.
#include "access/perm.h"
#include "access/route_table.h"
#include "core/body.h"
#include "core/error.h"
#include "core/field_errors.h"
#include "core/response.h"
#include "core/trim.h"
#include "projects/project_store.h"
#include "stream/emit.h"
#include "tasks/board_access.h"
#include "tasks/handlers.h"

#include <string>

namespace kovra {

namespace {

using Response = http::Response;

// Serves the boards of a project: lists them, making a first board when there are none, and
// creates, shows, renames and deletes single ones. Each handler reads the ids from the request
// path, then checks that the project or board exists, and the three that change boards on request
// also ask for the BOARD_MANAGE permission before writing. Every change is announced to the
// project after its database work, so that a failed write sends no event. The first listing and
// the deletion both take the project's layout lock, because each decides by the boards it has just
// read.
constexpr const char* DEFAULT_BOARD_NAME = "Genel";

// Boards with equal positions fall back to their creation time, which keeps the order steady. The
// text is built on the first call and shared by the plain read and the repeated read under the
// lock.
const std::string& list_boards_sql() {
  static const std::string sql = join_sql({"SELECT ", BOARD_JSON_SQL,
                                           R"( FROM "Board" b WHERE b."projectId" = $1
                                               ORDER BY b.position ASC, b."createdAt" ASC)"});
  return sql;
}

// "name": a text of 2 to 60 counted characters; gives it trimmed.
std::string board_name(const json::Value& body) {
  const json::Value* name = find_member(body, "name");
  FieldErrors errors;
  push_field_error(errors, "name",
                   {RuleOutcome{name && name->is_string() && body_text_length_ok(body, "name", 2, 60), std::nullopt}});
  // The next line dereferences `name` without a test, so it relies on this call not returning when
  // the rule above has failed, which covers a missing or non-string name.
  check_fields(std::move(errors));
  return std::string(js_trim(name->get_ref<const std::string&>()));
}

void announce_board(const AppState& state, const BoardPath& path, const json::Value& board) {
  emit_to_project(state, path.organization_id, path.project_id, events::board_updated(board));
}

}  // namespace

Response list_boards(Frame& f, AppState& state) {
  const BoardPath path = read_board_path(f);
  require_project(state, path);
  json::Value boards = parse_db_json_rows(sql_all(state, list_boards_sql(), {path.project_id}));
  // The usual case ends here without a transaction or lock; only a project with no boards goes on.
  if (!boards.empty()) return json_ok(boards);

  // Two first listings may overlap: under the project's lock the later one finds the board the
  // earlier one made.
  std::optional<json::Value> created;
  boards = sql_transaction(state, [&](pg::Transaction& tx) {
    lock_project_layout(tx, path.project_id);
    json::Value again = parse_db_json_rows(sql_all(tx, list_boards_sql(), {path.project_id}));
    // Another request filled the list in the meantime. `created` stays empty, so this request
    // returns that board without announcing it a second time.
    if (!again.empty()) return again;
    created = insert_board(tx, path.organization_id, path.project_id, DEFAULT_BOARD_NAME, 0, path.user_id);
    json::Value list = json::Value::array();
    list.push_back(*created);
    return list;
  });
  // Set only by the request that inserted the board, and read after the transaction call has
  // returned.
  if (created) announce_board(state, path, *created);
  return json_ok(boards);
}

Response create_board(Frame& f, AppState& state) {
  const BoardPath path = read_board_path(f);
  const json::Value& body = f.body;
  const std::string name = board_name(body);
  require_project(state, path);
  require_project_permission(state, path.project_id, path.user_id, perm::BOARD_MANAGE);
  auto last = sql_one(state, R"(SELECT position FROM "Board" WHERE "projectId" = $1 ORDER BY position DESC LIMIT 1)",
                      {path.project_id});
  // New boards go to the end: with a highest position of 4 the new one gets 5, and the first board
  // of a project gets 0.
  const std::int64_t position = last ? last->i64(0) + 1 : 0;
  pg::Lease db = sql_lease(state);
  json::Value board = insert_board(db, path.organization_id, path.project_id, name, position, path.user_id);
  announce_board(state, path, board);
  return json_response(201, board);
}

Response get_board(Frame& f, AppState& state) {
  const BoardPath path = read_board_path(f);
  json::Value board = load_board(state, path);
  // Both statements are static and built on the first call; only the board id changes from request
  // to request.
  static const std::string sprints_sql = join_sql({"SELECT ", SPRINT_JSON_SQL,
                                                   R"( FROM "Sprint" s WHERE s."boardId" = $1
                                                       ORDER BY s.status ASC, s."createdAt" DESC)"});
  static const std::string tasks_sql = join_sql({"SELECT ", TASK_JSON_SQL,
                                                 R"( FROM "Task" t WHERE t."boardId" = $1
                                                     ORDER BY t.position ASC, t."createdAt" ASC)"});
  // Thousands of tasks: their JSON goes out as the database wrote it, without a value tree.
  std::string body = "{\"board\":";
  // The outer object is put together by hand, so the commas and key names here must stay valid
  // JSON. append_json_rows has to supply the brackets of each list, as none are written here.
  json::write_to(body, board);
  body += ",\"sprints\":";
  append_json_rows(body, sql_all(state, sprints_sql, {path.board_id}));
  body += ",\"tasks\":";
  append_json_rows(body, sql_all(state, tasks_sql, {path.board_id}));
  body += '}';
  return json_text_response(200, std::move(body));
}

Response rename_board(Frame& f, AppState& state) {
  const BoardPath path = read_board_path(f);
  const json::Value& body = f.body;
  const std::string name = board_name(body);
  // Called for its check alone: an unknown board ends the request here, before the permission is
  // looked at. The update below filters on the board id only, so it does not test the project
  // itself.
  load_board(state, path);
  require_project_permission(state, path.project_id, path.user_id, perm::BOARD_MANAGE);
  // The update and the read are one statement: the CTE is named b, the alias BOARD_JSON_SQL
  // expects, so the JSON shows the row as just written.
  static const std::string sql = join_sql({R"(WITH b AS (UPDATE "Board" SET name = $2, "updatedAt" = $3::timestamp
                                                         WHERE id = $1 RETURNING *)
                                              SELECT )",
                                           BOARD_JSON_SQL, " FROM b"});
  auto row = sql_one(state, sql, {path.board_id, name, utc_now_millis_text()});
  // Reached when the board was deleted between the check above and the update.
  if (!row) throw record_missing_error("Board");
  json::Value board = parse_db_json(row->text(0));
  announce_board(state, path, board);
  return json_ok(board);
}

Response delete_board(Frame& f, AppState& state) {
  const BoardPath path = read_board_path(f);
  load_board(state, path);
  require_project_permission(state, path.project_id, path.user_id, perm::BOARD_MANAGE);
  // The count and the delete under the project's lock: two deletions at once never remove the
  // last two boards.
  sql_transaction(state, [&](pg::Transaction& tx) {
    lock_project_layout(tx, path.project_id);
    // With two boards left, the first deletion counts 2 and goes on; a second one waiting for the
    // lock then counts 1 and is refused. The throw leaves the transaction before the delete runs.
    if (sql_one(tx, R"(SELECT count(*) FROM "Board" WHERE "projectId" = $1)", {path.project_id})->i64(0) <= 1) {
      throw api_error(400, "LAST_BOARD", "Projenin son panosu silinemez.");
    }
    sql_exec(tx, R"(DELETE FROM "Board" WHERE id = $1)", {path.board_id});
  });
  emit_to_project(state, path.organization_id, path.project_id, events::board_deleted(path.board_id, path.project_id));
  return json_ok(json_object({{"ok", true}}));
}

}  // namespace kovra

// The statements of the boards: membership of the project, the board lookups and list, creation,
// renaming and deletion, and the test that a task or a sprint is on a board.
#include "tasks/board_store.h"

#include "core/error.h"
#include "core/ids.h"
#include "core/sql.h"
#include "messages/message_json.h"
#include "messages/message_store.h"

namespace kovra {

namespace {

// The BoardJson of a "Board" row aliased b, times as "YYYY-MM-DDTHH:MM:SS.mmmZ".
const std::string BOARD_JSON_SQL = join_sql({
    R"(json_build_object('id', b.id, 'name', b.name, 'position', b.position, 'projectId', b."projectId",
       'createdById', b."createdById", 'createdAt', )",
    iso_timestamp_sql(R"(b."createdAt")"), ")"});

// The two membership verdicts of find_project_membership, with $1 the organization, $2 the
// project and $3 the caller.
constexpr const char* MEMBERSHIP_SQL =
    R"(EXISTS (SELECT 1 FROM "OrganizationMember" WHERE "organizationId" = $1 AND "userId" = $3),
       EXISTS (SELECT 1 FROM "Project" p JOIN "ProjectMember" pm ON pm."projectId" = p.id AND pm."userId" = $3
               WHERE p.id = $2 AND p."organizationId" = $1 AND p."deletedAt" IS NULL))";

// Any statement read with this must select the two verdicts of MEMBERSHIP_SQL first, organization
// before project; further columns start at index 2.
ProjectMembership read_membership(const pg::Row& row) { return ProjectMembership{row.boolean(0), row.boolean(1)}; }

// Both project_boards overloads use this text, so the pool and a transaction list boards in the
// same order. Creation time settles boards of equal position, which insert_board does not prevent.
// The string is built once, on the first call.
const std::string& project_boards_sql() {
  static const std::string sql = join_sql({"SELECT ", BOARD_JSON_SQL,
                                           R"( FROM "Board" b WHERE b."projectId" = $1
                                               ORDER BY b.position ASC, b."createdAt" ASC)"});
  return sql;
}

// The one row of a statement that writes the board `b` and selects its BoardJson.
json::Value written_board(const std::optional<pg::Row>& row) {
  // An insert that succeeds returns its row, so a missing one is raised as an error and not
  // dereferenced.
  if (!row) throw record_missing_error("Board");
  return parse_db_json(row->text(0));
}

// Whether the row `id` of a table is on the board `$2`, for each part of a board the same
// statement with its own table.
constexpr const char* BOARD_PART_SQL = R"(SELECT id FROM "{table}" WHERE id = $1 AND "boardId" = $2)";

}  // namespace

ProjectMembership find_project_membership(const AppState& state, const std::string& organization_id,
                                          const std::string& project_id, const std::string& user_id) {
  static const std::string sql = join_sql({"SELECT ", MEMBERSHIP_SQL});
  // A SELECT without FROM yields exactly one row, even for unknown ids, where both EXISTS are
  // false; that is why the result is dereferenced unchecked.
  return read_membership(*sql_one(state, sql, {organization_id, project_id, user_id}));
}

BoardLookup find_project_board(const AppState& state, const std::string& organization_id, const std::string& project_id,
                               const std::string& user_id, const std::string& board_id) {
  // The board is a scalar subquery and not a join, so a missing board gives NULL in the third
  // column and the row with the verdicts survives. Reusing $2 also makes a board of another
  // project come out as NULL.
  static const std::string sql = join_sql({"SELECT ", MEMBERSHIP_SQL, ", (SELECT ", BOARD_JSON_SQL,
                                           R"( FROM "Board" b WHERE b.id = $4 AND b."projectId" = $2))"});
  auto row = sql_one(state, sql, {organization_id, project_id, user_id, board_id});
  BoardLookup lookup{read_membership(*row), std::nullopt};
  if (!row->is_null(2)) lookup.board = parse_db_json(row->text(2));
  return lookup;
}

bool board_organization_has_member(const AppState& state, const std::string& organization_id,
                                   const std::string& user_id) {
  return sql_one(state, R"(SELECT "userId" FROM "OrganizationMember" WHERE "organizationId" = $1 AND "userId" = $2)",
                 {organization_id, user_id})
      .has_value();
}

json::Value project_boards(const AppState& state, const std::string& project_id) {
  return parse_db_json_rows(sql_all(state, project_boards_sql(), {project_id}));
}

json::Value project_boards(pg::Session& db, const std::string& project_id) {
  return parse_db_json_rows(sql_all(db, project_boards_sql(), {project_id}));
}

std::optional<std::int64_t> last_board_position(const AppState& state, const std::string& project_id) {
  // The highest position is read because a count would go wrong after a deletion: with boards at
  // 0, 1 and 2 and the middle one removed, this gives 2 and create_board uses 3, while the count
  // of 2 would repeat a taken position.
  auto last = sql_one(state, R"(SELECT position FROM "Board" WHERE "projectId" = $1 ORDER BY position DESC LIMIT 1)",
                      {project_id});
  if (!last) return std::nullopt;
  return last->i64(0);
}

json::Value insert_board(pg::Session& db, const std::string& organization_id, const std::string& project_id,
                         const std::string& name, std::int64_t position, const std::string& created_by_id) {
  // The CTE is named b because BOARD_JSON_SQL reads its columns through that alias; inserting and
  // building the JSON thus take one statement. $7 fills both timestamps, so they are equal on a
  // new board.
  static const std::string sql = join_sql({
      R"(WITH b AS (INSERT INTO "Board" (id, "organizationId", "projectId", name, position, "createdById", "createdAt",
                                        "updatedAt")
                    VALUES ($1, $2, $3, $4, $5, $6, $7::timestamp, $7::timestamp) RETURNING *)
         SELECT )",
      BOARD_JSON_SQL, " FROM b"});
  return written_board(
      sql_one(db, sql,
              {random_uuid_v4(), organization_id, project_id, name, position, created_by_id, utc_now_millis_text()}));
}

std::optional<json::Value> write_board_name(const AppState& state, const std::string& board_id,
                                            const std::string& name) {
  // The row is matched by board id alone, so the caller must first establish that the board
  // belongs to the project, as rename_board does with load_board.
  static const std::string sql = join_sql({R"(WITH b AS (UPDATE "Board" SET name = $2, "updatedAt" = $3::timestamp
                                                         WHERE id = $1 RETURNING *)
                                              SELECT )",
                                           BOARD_JSON_SQL, " FROM b"});
  auto row = sql_one(state, sql, {board_id, name, utc_now_millis_text()});
  // No updated row means that no board has this id. It is returned as none, unlike in
  // written_board, so that the route can choose its own answer.
  if (!row) return std::nullopt;
  return parse_db_json(row->text(0));
}

std::int64_t count_project_boards(pg::Session& db, const std::string& project_id) {
  // count(*) without GROUP BY returns one row even when there are no boards, so the dereference
  // always has a row. delete_board calls this after remove_board on the same session, so the
  // deleted board is no longer counted and 0 means it was the last.
  return sql_one(db, R"(SELECT count(*) FROM "Board" WHERE "projectId" = $1)", {project_id})->i64(0);
}

bool remove_board(pg::Session& db, const std::string& board_id) {
  // The affected row count tells a real deletion from a repeated one: a second delete of the same
  // id matches 0 rows and gives false.
  return sql_exec(db, R"(DELETE FROM "Board" WHERE id = $1)", {board_id}).affected() != 0;
}

bool board_holds(const AppState& state, BoardPart part, const std::string& id, const std::string& board_id) {
  // A table name cannot be bound as a parameter, so it is filled in from these fixed names, while
  // the ids stay bound as $1 and $2.
  static const std::string task_sql = fill_sql(BOARD_PART_SQL, {{"{table}", "Task"}});
  static const std::string sprint_sql = fill_sql(BOARD_PART_SQL, {{"{table}", "Sprint"}});
  // Every part other than task uses the sprint statement, so a new BoardPart value needs its own
  // statement and branch here.
  return sql_one(state, part == BoardPart::task ? task_sql : sprint_sql, {id, board_id}).has_value();
}

}  // namespace kovra

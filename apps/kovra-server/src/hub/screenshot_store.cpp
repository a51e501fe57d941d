// The statements of project screenshots, with the ScreenshotJson select list they share.
#include "hub/screenshot_store.h"

#include "core/ids.h"
#include "core/sql.h"
#include "hub/hub_store.h"
#include "messages/message_json.h"
#include "messages/message_store.h"

namespace kovra {

namespace {

// ScreenshotJson of the "ProjectScreenshot" row aliased x.
const std::string& screenshot_json_sql() {
  // Built once, on the first call. Every statement that uses this list has to call its row source
  // x, whether that is the table itself or the rows an insert or update returns. That way lists,
  // lookups and changes all give the same JSON shape.
  static const std::string sql = join_sql(
      {R"(json_build_object('id', x.id, 'projectId', x."projectId", 'userId', x."userId", 'uploadPath', x."uploadPath",
         'width', x.width, 'height', x.height, 'size', x.size, 'caption', x.caption, 'releaseId', x."releaseId",
         'takenAt', )",
       iso_timestamp_sql(R"(x."takenAt")"), ", 'createdAt', ", iso_timestamp_sql(R"(x."createdAt")"), ", 'user', ",
       message_author_json_sql(R"(x."userId")"), ")"});
  return sql;
}

}  // namespace

std::vector<pg::Row> screenshot_page(const AppState& state, const std::string& project_id,
                                     const std::optional<std::string>& taker, const std::optional<std::string>& before,
                                     std::int64_t limit) {
  // A null $2 or $3 switches its condition off, so one statement serves all combinations of
  // filters; the casts give the parameters a type even when they are null. The time comparison is
  // strict, so a row taken exactly at the cursor is not repeated on the next page. Screenshots
  // with equal taken times are ordered by when they were added.
  static const std::string sql = join_sql({"SELECT ", screenshot_json_sql(), R"( FROM "ProjectScreenshot" x
      WHERE x."projectId" = $1 AND ($2::text IS NULL OR x."userId" = $2::text)
        AND ($3::timestamp IS NULL OR x."takenAt" < $3::timestamp)
      ORDER BY x."takenAt" DESC, x."createdAt" DESC LIMIT $4::bigint)"});
  return sql_all(state, sql, {project_id, taker, before, limit});
}

std::optional<json::Value> find_screenshot(const AppState& state, const std::string& project_id,
                                           const std::string& screenshot_id) {
  // Both the id and the project have to match, which keeps a screenshot of another project from
  // being found through this one's path.
  static const std::string sql = join_sql(
      {"SELECT ", screenshot_json_sql(), R"( FROM "ProjectScreenshot" x WHERE x.id = $1 AND x."projectId" = $2)"});
  auto row = sql_one(state, sql, {screenshot_id, project_id});
  if (!row) return std::nullopt;
  return parse_db_json(row->text(0));
}

std::optional<std::string> project_release_id(const AppState& state, const std::string& release_id,
                                              const std::string& project_id) {
  // Returns the id only if the release belongs to the project; add_screenshot relies on this to
  // keep foreign releases out of the row.
  auto row = sql_one(state, R"(SELECT id FROM "Release" WHERE id = $1 AND "projectId" = $2)", {release_id, project_id});
  if (!row) return std::nullopt;
  return row->str(0);
}

json::Value insert_screenshot(const AppState& state, const NewScreenshot& screenshot) {
  // The insert and the JSON come from one statement: the new row is returned under the name x and
  // read by the shared select list, so the caller sees the values as stored, without a second
  // query.
  static const std::string sql = join_sql({R"(WITH x AS (
        INSERT INTO "ProjectScreenshot" (id, "projectId", "userId", "uploadPath", width, height, size, caption,
                                         "releaseId", "takenAt", "createdAt")
        VALUES ($1, $2, $3, $4, $5::integer, $6::integer, $7::integer, $8, $9, $10::timestamp, $11::timestamp)
        RETURNING *)
      SELECT )",
                                           screenshot_json_sql(), " FROM x"});
  // The values follow the order of the columns, with the new id made here. The size is cast to a
  // 32-bit integer in the statement, so the caller has to bound it first, as add_screenshot does.
  return returned_row_json(state, sql,
                           {random_uuid_v4(), screenshot.project_id, screenshot.user_id, screenshot.upload_path,
                            screenshot.width, screenshot.height, screenshot.size, screenshot.caption,
                            screenshot.release_id, screenshot.taken_at, screenshot.created_at},
                           "ProjectScreenshot");
}

std::optional<json::Value> update_screenshot_caption(const AppState& state, const std::string& screenshot_id,
                                                     const std::optional<std::string>& caption) {
  // An empty optional sets the caption to NULL, so a caller that wants to keep the old text has to
  // pass it in. The project is not checked here; the caller has to have found the screenshot in
  // its project before.
  static const std::string sql =
      join_sql({R"(WITH x AS (UPDATE "ProjectScreenshot" SET caption = $2 WHERE id = $1 RETURNING *) SELECT )",
                screenshot_json_sql(), " FROM x"});
  // When no row has this id, the update returns nothing and the result is none, not an error.
  return returned_row_json_if_any(state, sql, {screenshot_id, caption});
}

bool delete_screenshot_row(const AppState& state, const std::string& screenshot_id) {
  // Goes by id alone, like the caption update. The count of affected rows tells a real deletion
  // from one that came too late.
  return sql_exec(state, R"(DELETE FROM "ProjectScreenshot" WHERE id = $1)", {screenshot_id}).affected() != 0;
}

}  // namespace kovra

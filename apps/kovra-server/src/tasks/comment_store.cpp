// The statements of the task comments: lookups, the list of a task with its reactions, creation,
// editing and deletion.
#include "tasks/comment_store.h"

#include "core/error.h"
#include "core/ids.h"
#include "core/sql.h"
#include "messages/message_json.h"
#include "messages/message_store.h"

namespace kovra {

namespace {

// The TaskCommentJson of a "TaskComment" row aliased c, times as "YYYY-MM-DDTHH:MM:SS.mmmZ".
const std::string TASK_COMMENT_JSON_SQL = join_sql({
    R"(json_build_object('id', c.id, 'taskId', c."taskId", 'authorId', c."authorId", 'content', c.content,
       'createdAt', )",
    iso_timestamp_sql(R"(c."createdAt")"), ", 'updatedAt', ", iso_timestamp_sql(R"(c."updatedAt")"), ")"});

// The comment JSON of a statement that writes the row `c` and selects it; none when it wrote no
// row, or when the task it refers to is gone.
std::optional<json::Value> written_comment(const AppState& state, const std::string& sql, const pg::Params& params) {
  std::optional<pg::Row> row;
  try {
    // Calls the database directly instead of through sql_one, so that the pg::Error can be
    // examined here.
    row = state.db->fetch_optional(sql, params);
  } catch (const pg::Error& e) {
    // An insert for a task deleted a moment ago fails on the foreign key, and the caller should
    // see that as "gone", not as a server error. Any foreign key violation of the statement ends
    // here, whichever reference failed.
    if (e.foreign_key_violation()) return std::nullopt;
    throw internal_error(e);
  }
  // An update whose id matches nothing leaves the CTE empty, so the outer select returns no row.
  if (!row) return std::nullopt;
  return parse_db_json(row->text(0));
}

}  // namespace

// Both ids must match, so the lookup also proves that the comment belongs to the task. The
// creation time is converted in SQL from seconds to whole milliseconds, so 1.5 seconds after the
// epoch gives 1500. The selected columns must keep the order in which CommentRow is filled.
std::optional<CommentRow> find_comment(const AppState& state, const std::string& comment_id,
                                       const std::string& task_id) {
  auto row = sql_one(state,
                     R"(SELECT "authorId", (extract(epoch FROM "createdAt") * 1000)::bigint, content
                        FROM "TaskComment" WHERE id = $1 AND "taskId" = $2)",
                     {comment_id, task_id});
  if (!row) return std::nullopt;
  return CommentRow{row->str(0), row->i64(1), row->str(2)};
}

// The same pair of conditions as find_comment, for callers that need a yes or no and not the row.
bool task_has_comment(const AppState& state, const std::string& comment_id, const std::string& task_id) {
  return sql_one(state, R"(select id from "TaskComment" where id = $1 and "taskId" = $2)", {comment_id, task_id})
      .has_value();
}

json::Value task_comments(const AppState& state, const std::string& task_id) {
  static const std::string comments_sql = join_sql(
      {"SELECT ", TASK_COMMENT_JSON_SQL, R"( FROM "TaskComment" c WHERE c."taskId" = $1 ORDER BY c."createdAt" ASC)"});
  return parse_db_json_rows(sql_all(state, comments_sql, {task_id}));
}

// Reaction rows carry only the comment id, so the join is what limits them to one task. The order
// runs over the whole task, and a caller that splits the rows by comment keeps each part oldest
// first.
std::vector<CommentReaction> comment_reactions_of_task(const AppState& state, const std::string& task_id) {
  auto reactions = sql_all(state, R"(SELECT r."commentId", r.emoji, r."userId" FROM "TaskCommentReaction" r
                                     JOIN "TaskComment" c ON c.id = r."commentId"
                                     WHERE c."taskId" = $1 ORDER BY r."createdAt" ASC)",
                           {task_id});
  std::vector<CommentReaction> out;
  out.reserve(reactions.size());
  for (const auto& r : reactions) out.push_back(CommentReaction{r.str(0), r.str(1), r.str(2)});
  return out;
}

// The id is made here, and one parameter, $5, fills both times, so they are exactly equal on a new
// comment. The content is stored as given; trimming is the caller's part.
std::optional<json::Value> insert_comment(const AppState& state, const std::string& task_id,
                                          const std::string& author_id, const std::string& content) {
  static const std::string sql = join_sql({
      R"(with c as (insert into "TaskComment" (id, "taskId", "authorId", content, "createdAt", "updatedAt")
                    values ($1, $2, $3, $4, $5::timestamp, $5::timestamp) returning *)
         select )",
      TASK_COMMENT_JSON_SQL, " from c c"});
  return written_comment(state, sql, {random_uuid_v4(), task_id, author_id, content, utc_now_millis_text()});
}

// Filters on the comment id alone. The task, the author and the time window must have been checked
// by the caller.
std::optional<json::Value> write_comment_content(const AppState& state, const std::string& comment_id,
                                                 const std::string& content) {
  static const std::string sql = join_sql(
      {R"(with c as (update "TaskComment" set content = $2, "updatedAt" = $3::timestamp where id = $1 returning *) select )",
       TASK_COMMENT_JSON_SQL, " from c c"});
  return written_comment(state, sql, {comment_id, content, utc_now_millis_text()});
}

// The number of affected rows tells the outcome: of two deletions at once, one counts 1 and gives
// true, the other counts 0 and gives false.
bool remove_comment(const AppState& state, const std::string& comment_id) {
  return sql_exec(state, R"(delete from "TaskComment" where id = $1)", {comment_id}).affected() != 0;
}

}  // namespace kovra

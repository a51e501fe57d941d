// Task comments: listing with reaction summaries, creation, editing and deletion by their rules,
// and the reaction toggle.
#include "access/perm.h"
#include "access/route_table.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/response.h"
#include "core/trim.h"
#include "messages/chat_reactions.h"
#include "messages/message_json.h"
#include "messages/message_store.h"
#include "stream/emit.h"
#include "tasks/board_access.h"
#include "tasks/handlers.h"
#include "tasks/task_rules.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kovra {

namespace {

using Response = http::Response;

// Answers the comment requests of a task with the SQL written in the handlers: listing with
// reactions, creating, editing, deleting and toggling a reaction. A request with a body has it
// validated first; then the board, the task in it and, where one is named, the comment in that
// task are checked in turn, each failure ending the request. Creation and editing write and read
// back the row in one statement through written_comment, which gives the JSON for both the answer
// and the event. The project is told about a change once its statements have run.
ApiError comment_not_found() { return api_error(404, "COMMENT_NOT_FOUND", "Yorum bulunamadı."); }

// The comment's author, its creation as unix milliseconds and its text.
struct CommentRow {
  // Compared with the caller's id to decide who may edit or delete.
  std::string author_id;
  // In the same unit as now_millis(), with which it is compared in the time window check.
  std::int64_t created_millis = 0;
  // The text before an edit, which the mention step needs next to the new one.
  std::string content;
};

// Asks for the comment id and the task id together, so a comment under a different task is
// reported as not found. The caller therefore gets a filled row or an exception and has no empty
// case to handle.
CommentRow find_comment(const AppState& state, const BoardPath& path) {
  auto row = sql_one(state,
                     R"(SELECT "authorId", (extract(epoch FROM "createdAt") * 1000)::bigint, content
                        FROM "TaskComment" WHERE id = $1 AND "taskId" = $2)",
                     {path.comment_id, path.task_id});
  // Thrown here so that editing and deletion share one answer for a missing comment.
  if (!row) throw comment_not_found();
  return CommentRow{row->str(0), row->i64(1), row->str(2)};
}

void announce_comment(const AppState& state, const BoardPath& path, const json::Value& comment) {
  emit_to_project(state, path.organization_id, path.project_id,
                  events::task_comment(comment, path.project_id, path.board_id));
}

// The comment JSON of a statement that writes the row `c` and selects it.
json::Value written_comment(const AppState& state, const std::string& sql, const pg::Params& params) {
  auto row = sql_one(state, sql, params);
  // The statement returns no row when its write touched none, as when an edited comment has been
  // deleted since it was loaded.
  if (!row) throw record_missing_error("TaskComment");
  return parse_db_json(row->text(0));
}

}  // namespace

Response list_task_comments(Frame& f, AppState& state) {
  const BoardPath path = read_board_path(f);
  load_board(state, path);
  require_task_in_board(state, path.task_id, path.board_id);
  // Oldest comment first. The text is static, as only the task id changes between calls.
  static const std::string comments_sql = join_sql(
      {"SELECT ", TASK_COMMENT_JSON_SQL, R"( FROM "TaskComment" c WHERE c."taskId" = $1 ORDER BY c."createdAt" ASC)"});
  json::Value comments = parse_db_json_rows(sql_all(state, comments_sql, {path.task_id}));
  // One query covers the reactions of all the task's comments; the join is needed because a
  // reaction row knows its comment but not its task.
  auto reactions = sql_all(state, R"(SELECT r."commentId", r.emoji, r."userId" FROM "TaskCommentReaction" r
                                     JOIN "TaskComment" c ON c.id = r."commentId"
                                     WHERE c."taskId" = $1 ORDER BY r."createdAt" ASC)",
                           {path.task_id});
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> by_comment;
  // Groups the rows by comment id. The query order is kept inside each group, so the pairs of
  // emoji and user stay oldest first.
  for (const auto& r : reactions) by_comment[r.str(0)].emplace_back(r.str(1), r.str(2));
  for (auto& comment : comments) {
    const json::Value* id = find_member(comment, "id");
    // Uses find and not operator[], so that looking up a comment without reactions adds no entry
    // to the map.
    auto it = by_comment.find(id && id->is_string() ? id->get<std::string>() : std::string());
    // Every comment gets the member, with an empty array when nobody has reacted, so clients need
    // no special case.
    json::append_member(comment, "reactions",
                        it == by_comment.end() ? json::Value::array() : group_reaction_pairs(it->second, path.user_id));
  }
  return json_ok(comments);
}

Response create_task_comment(Frame& f, AppState& state) {
  const BoardPath path = read_board_path(f);
  const json::Value& body = f.body;
  // Must stay ahead of the find_member call below, whose result is dereferenced as a string
  // without a test.
  validate_task_comment_content(body);
  load_board(state, path);
  require_task_in_board(state, path.task_id, path.board_id);
  const std::string text = find_member(body, "content")->get<std::string>();

  // Writes the row and selects its JSON in one statement. The CTE is named c and read under that
  // alias, which TASK_COMMENT_JSON_SQL refers to. Both times come from $5, so a new comment has
  // equal creation and update times.
  static const std::string sql = join_sql({
      R"(with c as (insert into "TaskComment" (id, "taskId", "authorId", content, "createdAt", "updatedAt")
                    values ($1, $2, $3, $4, $5::timestamp, $5::timestamp) returning *)
         select )",
      TASK_COMMENT_JSON_SQL, " from c c"});
  // Stores the trimmed text; `text` itself stays as sent for the mention step.
  json::Value comment = written_comment(state, sql,
                                        {random_uuid_v4(), path.task_id, path.user_id, std::string(js_trim(text)),
                                         utc_now_millis_text()});
  const json::Value* id = find_member(comment, "id");
  // The id is taken from the written row, since it was generated inside the statement's
  // parameters. std::nullopt says that there is no earlier text.
  notify_task_mentions(state, path, std::nullopt, text, id && id->is_string() ? id->get<std::string>() : std::string());
  announce_comment(state, path, comment);
  return json_response(201, comment);
}

Response edit_task_comment(Frame& f, AppState& state) {
  const BoardPath path = read_board_path(f);
  const json::Value& body = f.body;
  validate_task_comment_content(body);
  load_board(state, path);
  require_task_in_board(state, path.task_id, path.board_id);
  const CommentRow stored = find_comment(state, path);
  // Ownership is tested before the time window, so another user's comment gives 403 however old it
  // is. No project permission lifts this rule.
  if (stored.author_id != path.user_id) {
    throw api_error(403, "NO_PERMISSION", "Yalnızca kendi yorumunu düzenleyebilirsin.");
  }
  if (!within_comment_window(now_millis(), stored.created_millis)) {
    throw api_error(409, "COMMENT_EDIT_WINDOW_EXPIRED", "Yorumlar yalnızca ilk 2 saat içinde düzenlenebilir.");
  }
  const std::string text = find_member(body, "content")->get<std::string>();

  // Changes only the content and the update time. The creation time is untouched, so editing does
  // not extend the window in which further edits are allowed.
  static const std::string sql = join_sql(
      {R"(with c as (update "TaskComment" set content = $2, "updatedAt" = $3::timestamp where id = $1 returning *) select )",
       TASK_COMMENT_JSON_SQL, " from c c"});
  json::Value comment =
      written_comment(state, sql, {path.comment_id, std::string(js_trim(text)), utc_now_millis_text()});
  // Passes the old and the new text; `stored` was loaded before the update and still has the old
  // one.
  notify_task_mentions(state, path, stored.content, text, path.comment_id);
  announce_comment(state, path, comment);
  return json_ok(comment);
}

Response delete_task_comment(Frame& f, AppState& state) {
  const BoardPath path = read_board_path(f);
  load_board(state, path);
  require_task_in_board(state, path.task_id, path.board_id);
  const CommentRow stored = find_comment(state, path);
  const ProjectAccess access = load_project_access(state, path.project_id, path.user_id);
  const bool author = stored.author_id == path.user_id;
  // The unlimited delete permission and BOARD_MANAGE each suffice for any comment of any age.
  // Without them, the caller must be the author and still inside the window.
  const bool allowed = access.has(perm::MESSAGE_DELETE_UNLIMITED) ||
                       (author && within_comment_window(now_millis(), stored.created_millis)) ||
                       access.has(perm::BOARD_MANAGE);
  // Only an author outside the window with neither permission gets here, and the 409 says that
  // time is the reason. Everyone else who is refused gets the 403.
  if (!allowed && author) {
    throw api_error(409, "COMMENT_DELETE_WINDOW_EXPIRED", "Yorumlar yalnızca ilk 2 saat içinde silinebilir.");
  }
  if (!allowed) throw api_error(403, "NO_PERMISSION", "Bu yorumu silme yetkin yok.");
  sql_exec(state, R"(delete from "TaskComment" where id = $1)", {path.comment_id});
  emit_to_project(state, path.organization_id, path.project_id,
                  events::task_comment_deleted(path.comment_id, path.task_id, path.project_id, path.board_id));
  return json_ok(json_object({{"ok", true}}));
}

Response toggle_task_comment_reaction(Frame& f, AppState& state) {
  const BoardPath path = read_board_path(f);
  const json::Value& body = f.body;
  const std::string sent_emoji = validate_reaction_emoji(body);
  load_board(state, path);
  require_task_in_board(state, path.task_id, path.board_id);
  if (!sql_one(state, R"(select id from "TaskComment" where id = $1 and "taskId" = $2)",
               {path.comment_id, path.task_id})) {
    throw comment_not_found();
  }
  // The trimmed form is used for the lookup and the insert alike, so an emoji sent with spaces
  // around it finds the row stored without them.
  const std::string emoji(js_trim(sent_emoji));
  // The emoji is part of the lookup, so a user may hold several different reactions on one
  // comment. Sending the same one twice inserts it and then removes it.
  auto existing =
      sql_one(state, R"(select id from "TaskCommentReaction" where "commentId" = $1 and "userId" = $2 and emoji = $3)",
              {path.comment_id, path.user_id, emoji});
  if (existing) {
    sql_exec(state, R"(delete from "TaskCommentReaction" where id = $1)", {existing->str(0)});
  } else {
    sql_exec(state, R"(insert into "TaskCommentReaction" (id, "commentId", "userId", emoji, "createdAt")
                       values ($1, $2, $3, $4, $5::timestamp))",
             {random_uuid_v4(), path.comment_id, path.user_id, emoji, utc_now_millis_text()});
  }
  static const std::string rows_sql =
      "select " + reaction_list_json_sql(R"("TaskCommentReaction")", R"("commentId")", "$1");
  // Read again after the change, so that the answer and the event both show the list with the
  // toggle applied.
  json::Value rows = parse_db_json(sql_one(state, rows_sql, {path.comment_id})->text(0));
  // Needs `rows` intact, so it has to run before the event takes them by std::move. The summaries
  // are made for the caller, whereas the event hands the project the plain list.
  json::Value summaries = group_reactions(rows, path.user_id);
  emit_to_project(state, path.organization_id, path.project_id,
                  events::task_comment_reactions(path.comment_id, path.task_id, path.project_id, path.board_id,
                                                 std::move(rows)));
  return json_response(201, summaries);
}

}  // namespace kovra

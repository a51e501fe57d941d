// Task comments: listing with reaction summaries, creation, editing and deletion by their rules,
// and the reaction toggle.
#include "access/perm.h"
#include "access/route_table.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/response.h"
#include "core/trim.h"
#include "messages/chat_reactions.h"
#include "messages/message_json.h"
#include "messages/message_store.h"
#include "stream/emit.h"
#include "tasks/board_access.h"
#include "tasks/comment_store.h"
#include "tasks/task_board_routes.h"
#include "tasks/task_rules.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kovra {

namespace {

using Response = http::Response;

// Serves the comments of a task: the list with reactions, creation, editing, deletion and the
// reaction toggle. Each handler walks down the path in the same order, board first, then the task
// in that board, then the comment in that task where one is named, so a mismatched id ends in an
// error before anything is written. The store functions report a row that vanished after those
// checks as an empty result, and the handlers turn that into a 404. Events go to the project only
// after the write has succeeded.
ApiError comment_not_found() { return api_error(404, "COMMENT_NOT_FOUND", "Yorum bulunamadı."); }

// Looks the comment up by its own id together with the task id, so a comment of another task gives
// the same 404 as one that does not exist.
CommentRow load_comment(const AppState& state, const BoardPath& path) {
  std::optional<CommentRow> comment = find_comment(state, path.comment_id, path.task_id);
  if (!comment) throw comment_not_found();
  return std::move(*comment);
}

void announce_comment(const AppState& state, const BoardPath& path, const json::Value& comment) {
  emit_to_project(state, OrganizationId(path.organization_id), ProjectId(path.project_id),
                  events::task_comment(comment, path.project_id, path.board_id));
}

}  // namespace

Response list_task_comments(Frame& f, const AppState& state) {
  const BoardPath path = read_board_path(f);
  load_board(state, path);
  require_task_in_board(state, path.task_id, path.board_id);
  json::Value comments = task_comments(state, path.task_id);
  // Reactions are fetched once for the whole task and sorted into lists by comment id, which saves
  // a query per comment. They arrive oldest first, so each list keeps that order: rows for c1, c2,
  // c1 give c1 two entries in their original sequence.
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> by_comment;
  for (auto& r : comment_reactions_of_task(state, path.task_id)) {
    by_comment[r.comment_id].emplace_back(std::move(r.emoji), std::move(r.user_id));
  }
  for (auto& comment : comments) {
    const json::Value* id = find_member(comment, "id");
    auto it = by_comment.find(id && id->is_string() ? id->get<std::string>() : std::string());
    // A comment without reactions gets an empty array, so clients find the member on every
    // comment. The user id is passed along because the summaries are made for the caller.
    json::append_member(comment, "reactions",
                        it == by_comment.end() ? json::Value::array() : group_reaction_pairs(it->second, path.user_id));
  }
  return json_ok(comments);
}

Response create_task_comment(Frame& f, const AppState& state) {
  const BoardPath path = read_board_path(f);
  const std::string& text = f.checked<TaskCommentText>().content;
  load_board(state, path);
  require_task_in_board(state, path.task_id, path.board_id);

  // The trimmed text is stored, while the mention step below receives the text as it was sent.
  std::optional<json::Value> inserted = insert_comment(state, path.task_id, path.user_id, std::string(js_trim(text)));
  // A task deleted since the check answers as it would a moment later.
  if (!inserted) {
    // Run again for its error, so that a vanished task or board is reported just as by the first
    // check. The throw after it covers the case where this check still passes.
    require_task_in_board(state, path.task_id, path.board_id);
    throw api_error(404, "TASK_NOT_FOUND", "Görev bulunamadı.");
  }
  json::Value comment = std::move(*inserted);
  const json::Value* id = find_member(comment, "id");
  // There is no earlier text for a new comment, hence std::nullopt where the edit passes the
  // stored content.
  notify_task_mentions(state, path, std::nullopt, text, id && id->is_string() ? id->get<std::string>() : std::string());
  announce_comment(state, path, comment);
  return json_response(201, comment);
}

Response edit_task_comment(Frame& f, const AppState& state) {
  const BoardPath path = read_board_path(f);
  const std::string& text = f.checked<TaskCommentText>().content;
  load_board(state, path);
  require_task_in_board(state, path.task_id, path.board_id);
  const CommentRow stored = load_comment(state, path);
  // Only the author may edit, and no permission overrides this. The test comes before the time
  // window, so someone else's old comment gives 403 and not 409.
  if (stored.author_id != path.user_id) {
    throw api_error(403, "NO_PERMISSION", "Yalnızca kendi yorumunu düzenleyebilirsin.");
  }
  if (!within_comment_window(now_millis(), stored.created_millis)) {
    throw api_error(409, "COMMENT_EDIT_WINDOW_EXPIRED", "Yorumlar yalnızca ilk 2 saat içinde düzenlenebilir.");
  }
  std::optional<json::Value> written = write_comment_content(state, path.comment_id, std::string(js_trim(text)));
  // A comment deleted since the check answers as it would a moment later.
  if (!written) throw comment_not_found();
  json::Value comment = std::move(*written);
  // `stored` was read before the write, so it still holds the previous text next to the new one.
  notify_task_mentions(state, path, stored.content, text, path.comment_id);
  announce_comment(state, path, comment);
  return json_ok(comment);
}

Response delete_task_comment(Frame& f, const AppState& state) {
  const BoardPath path = read_board_path(f);
  load_board(state, path);
  require_task_in_board(state, path.task_id, path.board_id);
  const CommentRow stored = load_comment(state, path);
  const ProjectAccess access = load_project_access(state, ProjectId(path.project_id), UserId(path.user_id));
  const bool author = stored.author_id == path.user_id;
  // Three ways to be allowed: the unlimited delete permission, being the author inside the time
  // window, or managing boards. The window matters only to an author who has neither permission.
  const bool allowed = access.has(perm::MESSAGE_DELETE_UNLIMITED) ||
                       (author && within_comment_window(now_millis(), stored.created_millis)) ||
                       access.has(perm::BOARD_MANAGE);
  // Separates the two refusals: an author who is too late gets 409, for instance three hours after
  // writing, and anybody else without permission gets the 403 below.
  if (!allowed && author) {
    throw api_error(409, "COMMENT_DELETE_WINDOW_EXPIRED", "Yorumlar yalnızca ilk 2 saat içinde silinebilir.");
  }
  if (!allowed) throw api_error(403, "NO_PERMISSION", "Bu yorumu silme yetkin yok.");
  // Of two deletions at once, the one that finds the comment gone answers as a moment later.
  if (!remove_comment(state, path.comment_id)) throw comment_not_found();
  emit_to_project(state, OrganizationId(path.organization_id), ProjectId(path.project_id),
                  events::task_comment_deleted(path.comment_id, path.task_id, path.project_id, path.board_id));
  return json_ok(json_object({{"ok", true}}));
}

Response toggle_task_comment_reaction(Frame& f, const AppState& state) {
  const BoardPath path = read_board_path(f);
  const std::string& sent_emoji = f.checked<ReactionChoice>().emoji;
  load_board(state, path);
  require_task_in_board(state, path.task_id, path.board_id);
  if (!task_has_comment(state, path.comment_id, path.task_id)) throw comment_not_found();
  // Trimmed before the toggle, so that surrounding white space does not make a second, different
  // reaction out of the same emoji.
  const std::string emoji(js_trim(sent_emoji));
  // Toggles at once follow each other, each answering what it did; a comment deleted since the
  // check answers as it would a moment later.
  std::optional<ToggledReaction> toggled =
      toggle_reaction(state, ReactionTable::task_comment, path.comment_id, path.user_id, emoji);
  if (!toggled) throw comment_not_found();
  json::Value rows = std::move(toggled->rows);
  // Must come before `rows` is moved into the event. The answer holds summaries made for the
  // caller, while the event carries the ungrouped rows, since it goes to the whole project.
  json::Value summaries = group_reactions(rows, path.user_id);
  emit_to_project(state, OrganizationId(path.organization_id), ProjectId(path.project_id),
                  events::task_comment_reactions(path.comment_id, path.task_id, path.project_id, path.board_id,
                                                 std::move(rows)));
  // The status is 201 whether the toggle added the reaction or took it away.
  return json_response(201, summaries);
}

}  // namespace kovra

// The statements of the task comments: lookups, the list of a task with its reactions, creation,
// editing and deletion (the reaction toggle is the shared one of messages/message_store.h).
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace json = platform::json;

// The comment's author, its creation as unix milliseconds and its text.
struct CommentRow {
  std::string author_id;
  std::int64_t created_millis = 0;
  std::string content;
};

// The comment of the task; none when the task has no such comment.
std::optional<CommentRow> find_comment(const AppState& state, const std::string& comment_id,
                                       const std::string& task_id);
// Whether the task has the comment.
bool task_has_comment(const AppState& state, const std::string& comment_id, const std::string& task_id);

// The TaskCommentJson of the task's comments, oldest first.
json::Value task_comments(const AppState& state, const std::string& task_id);

// One reaction to a comment of a task.
struct CommentReaction {
  std::string comment_id;
  std::string emoji;
  std::string user_id;
};
// The reactions to the task's comments, oldest first.
std::vector<CommentReaction> comment_reactions_of_task(const AppState& state, const std::string& task_id);

// Inserts a comment (createdAt = updatedAt = now) and gives its TaskCommentJson; none, with
// nothing written, when the task is gone.
std::optional<json::Value> insert_comment(const AppState& state, const std::string& task_id,
                                          const std::string& author_id, const std::string& content);
// Sets the comment's text (updatedAt = now) and gives its TaskCommentJson; none when the comment
// is gone.
std::optional<json::Value> write_comment_content(const AppState& state, const std::string& comment_id,
                                                 const std::string& content);
// Deletes the comment; false when it is gone already.
bool remove_comment(const AppState& state, const std::string& comment_id);

}  // namespace kovra

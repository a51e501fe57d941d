// The statements of the task comments and their reactions: lookups, the task's list, creation,
// editing, deletion and the reaction toggle's rows.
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

// Inserts a comment (createdAt = updatedAt = now) and gives its TaskCommentJson.
json::Value insert_comment(const AppState& state, const std::string& task_id, const std::string& author_id,
                           const std::string& content);
// Sets the comment's text (updatedAt = now) and gives its TaskCommentJson.
json::Value write_comment_content(const AppState& state, const std::string& comment_id, const std::string& content);
// Deletes the comment.
void remove_comment(const AppState& state, const std::string& comment_id);

// The id of the user's reaction with the emoji to the comment; none when there is none.
std::optional<std::string> find_comment_reaction(const AppState& state, const std::string& comment_id,
                                                 const std::string& user_id, const std::string& emoji);
// Deletes the reaction.
void remove_comment_reaction(const AppState& state, const std::string& reaction_id);
// Inserts the user's reaction with the emoji (createdAt = now).
void insert_comment_reaction(const AppState& state, const std::string& comment_id, const std::string& user_id,
                             const std::string& emoji);
// The comment's ReactionJson list, oldest first.
json::Value comment_reaction_list(const AppState& state, const std::string& comment_id);

}  // namespace kovra

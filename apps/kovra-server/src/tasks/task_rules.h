// The input rules of tasks, sprints and comments, the stored form of task labels, the
// two-hour window of comment authors and the activity entries of assignments and mentions.
#pragma once

#include "core/clock.h"
#include "json/json.h"
#include "projects/activity.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

namespace json = platform::json;

inline constexpr std::string_view TASK_STATUSES[] = {"TODO", "IN_PROGRESS", "REVIEW", "DONE", "BACKLOG"};

// True when `text` is one of the task statuses, compared exactly.
bool is_task_status(std::string_view text);

// The eleven task fields (ten when creating, where "position" is not read), each rule recorded
// in order; throws 400 VALIDATION_ERROR naming the first failed field.
void validate_task_input(const json::Value& body, bool partial);

// The sprint fields "name", "goal", "status" (updates only), "startsAt", "endsAt".
void validate_sprint_fields(const json::Value& body, bool update);

// "content": a text of 1 to 12000 counted characters.
void validate_task_comment_content(const json::Value& body);

// The bodies of board and comment routes, read after their rules: each reader throws the 400
// VALIDATION_ERROR of the rule that failed.

// A board's name: "name" a text of 2 to 60 counted characters.
struct BoardName {
  std::string name;  // trimmed as JavaScript trims
  static BoardName read(const json::Value& body);
};

// A comment's text: validate_task_comment_content.
struct TaskCommentText {
  std::string content;  // as sent (stored trimmed, mentions read from it as sent)
  static TaskCommentText read(const json::Value& body);
};

// The stored text of a "labels" value (nullptr: absent): each string cleaned, cut to 24 UTF-16
// units, empty ones and Turkish-case-insensitive repeats dropped, at most ten, joined by ",".
std::string normalize_task_labels(const json::Value* value);

// An author may edit and delete a comment until 7,200,000 ms after its creation, the end
// included; a creation time ahead of the clock passes.
inline constexpr std::int64_t COMMENT_WINDOW_MS = 7'200'000;
bool within_comment_window(std::int64_t now_millis, std::int64_t created_millis);

// An "ASSIGNED" entry for the assignee of a task, the title as its preview.
NewActivity task_assigned_activity(const std::string& organization_id, const std::string& actor_id,
                                   const std::string& assignee_id, const std::string& title,
                                   const std::string& project_id, const std::string& board_id,
                                   const std::string& task_id);
// One "MENTION" entry per user, in list order.
std::vector<NewActivity> task_mention_activities(const std::string& organization_id, const std::string& actor_id,
                                                 std::vector<std::string> user_ids, const std::string& preview,
                                                 const std::string& project_id, const std::string& board_id,
                                                 const std::string& task_id,
                                                 const std::optional<std::string>& message_id);

}  // namespace kovra

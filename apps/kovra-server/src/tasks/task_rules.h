// The input rules of tasks, sprints and comments, the stored form of task labels, the
// two-hour window of comment authors and the activity entries of assignments and mentions.
#pragma once

#include "core/body.h"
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

// A task's body as its rules passed it (validate_task_input). A date stays a text and a position
// a JSON number, converted where the route writes them (their failures are its internal errors).
// A member that may not be cleared but was sent as null is refused by refuse_nulls().
struct TaskCreation {
  std::string title;                       // trimmed as JavaScript trims
  std::optional<std::string> description;  // trimmed; none when empty
  std::string status;                      // "TODO" unless sent
  std::string priority;                    // "MEDIUM" unless sent
  std::string kind;                        // "TASK" unless sent
  std::string labels;                      // normalize_task_labels
  std::optional<std::int32_t> points;
  std::optional<std::string> due_at;       // the date text
  std::optional<std::string> assignee_id;  // a text that is not empty
  std::optional<std::string> sprint_id;    // a text that is not empty
  static TaskCreation read(const json::Value& body);
};
struct TaskUpdate {
  // Absent, null (refused by refuse_nulls) or the text: the title trimmed, the description
  // trimmed (an empty one clears it), the others as sent.
  NullableString title, description, status, priority, kind;
  bool labels_sent = false;
  std::string labels;  // normalize_task_labels
  bool points_sent = false;
  std::optional<std::int32_t> points;
  json::Value position;  // the number; null when absent or null
  bool position_sent = false;
  bool due_sent = false;
  std::optional<std::string> due_at;      // the date text; none for null
  NullableString assignee_id, sprint_id;  // body_nullable_string
  static TaskUpdate read(const json::Value& body);
  // The 400 VALIDATION_ERROR naming the first of "title", "description", "status", "priority",
  // "kind" and "position" sent as null.
  void refuse_nulls() const;
};
// A move: "status" (when truthy, as JavaScript writes it) one of the task statuses, else 400
// INVALID_STATUS; "order" none when absent or null, else an array of texts (of which the first 500
// are kept), else 400 VALIDATION_ERROR for "order".
struct TaskMove {
  std::string status;  // empty: unchanged
  std::vector<std::string> order;
  static TaskMove read(const json::Value& body);
};

// A sprint's body as validate_sprint_fields passed it; dates stay texts, converted where the
// route writes them.
struct SprintCreation {
  std::string name;                 // trimmed as JavaScript trims
  std::optional<std::string> goal;  // trimmed; none when empty
  std::optional<std::string> starts_at, ends_at;
  static SprintCreation read(const json::Value& body);
};
struct SprintUpdate {
  NullableString name, goal, status;  // the name and goal trimmed (an empty goal clears it)
  bool starts_sent = false, ends_sent = false;
  std::optional<std::string> starts_at, ends_at;  // none for null
  static SprintUpdate read(const json::Value& body);
  // The 400 VALIDATION_ERROR naming the first of "name", "goal", "status" sent as null.
  void refuse_nulls() const;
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

// The input rules of tasks, sprints and comments, the stored form of task labels, the comment
// authors' editing window and the activity entries of assignments and mentions.
#include "tasks/task_rules.h"

#include "core/body.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/field_errors.h"
#include "core/js.h"
#include "core/trim.h"
#include "core/utf8.h"
#include "projects/project_routes.h"
#include "tasks/due_dates.h"
#include "text/case.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace kovra {

namespace {

// These spellings are compared byte for byte, so "low" is refused where "LOW" passes.
constexpr std::string_view TASK_PRIORITIES[] = {"LOW", "MEDIUM", "HIGH", "URGENT"};
constexpr std::string_view TASK_KINDS[] = {"TASK", "BUG", "FEATURE", "IMPROVEMENT", "DOCS"};
constexpr std::string_view SPRINT_STATUSES[] = {"PLANNED", "ACTIVE", "DONE"};

// Limits of normalize_task_labels, not of validation: surplus labels are dropped and long ones
// cut, without an error. The length counts UTF-16 units, so a character outside the basic plane
// takes two of the 24.
constexpr std::size_t MAX_LABELS = 10;
constexpr std::size_t MAX_LABEL_UNITS = 24;

// Null passes like an absent member; for updates, refuse_nulls turns it away later. A value of
// another type fails instead of being converted.
template <std::size_t N>
bool one_of(const json::Value* v, const std::string_view (&values)[N]) {
  if (absent_or_null(v)) return true;
  if (!v->is_string()) return false;
  for (std::string_view value : values) {
    if (v->get_ref<const std::string&>() == value) return true;
  }
  return false;
}

// A finite JSON number without a fraction.
bool is_integral_number(const json::Value& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  // 3.0 passes and 3.5 doesn't. Infinity equals its own truncation, hence the separate test for
  // finiteness.
  return std::isfinite(d) && std::trunc(d) == d;
}

// Expects a number; callers test is_integral_number first. Unsigned is asked first so that a value
// above the signed 64-bit range isn't read as a negative one.
double number_value(const json::Value& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return v.get<double>();
}

// A string whose counted length lies in [minimum, maximum]; absent and null pass unless required.
bool text_rule(const json::Value& body, std::string_view key, std::size_t minimum, std::size_t maximum, bool required) {
  const json::Value* v = find_member(body, key);
  if (absent_or_null(v)) return !required;
  return body_text_length_ok(body, key, minimum, maximum);
}

// Checks the pattern only. A text that passes can still fail in parse_due_date, when the handler
// converts it.
bool date_rule(const json::Value& body, std::string_view key) {
  const json::Value* v = find_member(body, key);
  return absent_or_null(v) || is_iso_date_string(v);
}

// Failures are gathered rather than thrown one by one; check_fields deals with them together once
// each rule has run.
void record(FieldErrors& errors, std::string_view field, bool passed) {
  push_field_error(errors, field, {RuleOutcome{passed, std::nullopt}});
}

// The comma separates labels in the stored text, so it can't stay inside one; line breaks are
// treated alike.
bool is_js_label_break(char32_t c) { return c == U',' || c == U'\r' || c == U'\n'; }

// Every run of ",", CR and LF becomes one space.
std::string replace_label_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // True while inside a run, so "a,\r\nb" gives "a b" with a single space.
  bool in_run = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // next_code_point moves pos forward; start keeps the beginning, so that the character's own
    // bytes are copied below without encoding them again.
    const char32_t c = next_code_point(text, pos);
    if (is_js_label_break(c)) {
      if (!in_run) out.push_back(' ');
      in_run = true;
      continue;
    }
    in_run = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace

// For a status that is already plain text, as in TaskMove::read; one_of covers the JSON members.
bool is_task_status(std::string_view text) {
  for (std::string_view status : TASK_STATUSES) {
    if (text == status) return true;
  }
  return false;
}

// With `partial` the title may be missing and a position is checked; a creation works out its own
// position. The read functions fetch strings without testing types again, so this has to run
// before them.
void validate_task_input(const json::Value& body, bool partial) {
  FieldErrors errors;
  record(errors, "title", text_rule(body, "title", 2, 160, !partial));
  if (partial) {
    const json::Value* position = find_member(body, "position");
    // A whole number in 32-bit range: 2.0 passes, 2.5 fails. Null passes here and is refused by
    // TaskUpdate::refuse_nulls.
    record(errors, "position", absent_or_null(position) || (is_integral_number(*position) && fits_i32(*position)));
  }
  record(errors, "description", text_rule(body, "description", 0, 12000, false));
  record(errors, "status", one_of(find_member(body, "status"), TASK_STATUSES));
  record(errors, "priority", one_of(find_member(body, "priority"), TASK_PRIORITIES));
  record(errors, "kind", one_of(find_member(body, "kind"), TASK_KINDS));
  {
    const json::Value* labels = find_member(body, "labels");
    bool ok = absent_or_null(labels);
    if (!ok && labels->is_array()) {
      ok = true;
      // One element that isn't a string fails the whole list; an empty array passes.
      for (const auto& element : *labels) ok = ok && element.is_string();
    }
    record(errors, "labels", ok);
  }
  for (std::string_view key : {"assigneeId", "sprintId"}) {
    const json::Value* v = find_member(body, key);
    record(errors, key, absent_or_null(v) || v->is_string());
  }
  {
    const json::Value* points = find_member(body, "points");
    // Both ends count: 0 and 100 pass, 101 fails. The integral test stands first because
    // number_value needs a number.
    record(errors, "points",
           absent_or_null(points) ||
               (is_integral_number(*points) && number_value(*points) >= 0 && number_value(*points) <= 100));
  }
  record(errors, "dueAt", date_rule(body, "dueAt"));
  check_fields(std::move(errors));
}

// An update may omit the name and may carry a status. A creation neither checks nor reads a
// status.
void validate_sprint_fields(const json::Value& body, bool update) {
  FieldErrors errors;
  record(errors, "name", text_rule(body, "name", 2, 60, !update));
  record(errors, "goal", text_rule(body, "goal", 0, 240, false));
  if (update) record(errors, "status", one_of(find_member(body, "status"), SPRINT_STATUSES));
  record(errors, "startsAt", date_rule(body, "startsAt"));
  record(errors, "endsAt", date_rule(body, "endsAt"));
  check_fields(std::move(errors));
}

void validate_task_comment_content(const json::Value& body) {
  FieldErrors errors;
  record(errors, "content", text_rule(body, "content", 1, 12000, true));
  check_fields(std::move(errors));
}

BoardName BoardName::read(const json::Value& body) {
  const json::Value* name = find_member(body, "name");
  FieldErrors errors;
  // Absent, null and non-string names all fail here, so the get_ref below meets a string once
  // check_fields has let the body through.
  push_field_error(errors, "name",
                   {RuleOutcome{name && name->is_string() && body_text_length_ok(body, "name", 2, 60), std::nullopt}});
  check_fields(std::move(errors));
  return {std::string(js_trim(name->get_ref<const std::string&>()))};
}

TaskCommentText TaskCommentText::read(const json::Value& body) {
  validate_task_comment_content(body);
  // Dereferenced without a test because the rule above requires the content to be present.
  return {find_member(body, "content")->get<std::string>()};
}

namespace {

// Ids past this count are ignored, not refused.
constexpr std::size_t MAX_MOVE_ORDER = 500;

// The member as absent, null or its text (which `shape` may change; kept when it gives none).
NullableString text_member(const json::Value& body, std::string_view key,
                           std::optional<std::string> (*shape)(std::string_view) = nullptr) {
  const json::Value* v = find_member(body, key);
  if (!v) return {};
  // Absent and null are kept apart: absent leaves the stored value alone, null is later refused
  // or, for some members, clears it.
  if (v->is_null()) return {NullableString::Kind::null, {}};
  std::string text = v->get<std::string>();
  if (shape) {
    std::optional<std::string> shaped = shape(text);
    // When `shape` gives none, the member still counts as a sent text, an empty one. The update
    // handlers store NULL for an empty description or goal, so these can be cleared by text
    // although null is refused.
    return {NullableString::Kind::text, shaped.value_or(std::string())};
  }
  return {NullableString::Kind::text, std::move(text)};
}

// Gives js_trim the signature that text_member expects; it never returns none.
std::optional<std::string> js_trimmed(std::string_view text) { return std::string(js_trim(text)); }

// Absent and null both give none. Updates tell them apart with the separate due_sent, starts_sent
// and ends_sent flags.
std::optional<std::string> date_text(const json::Value& body, std::string_view key) {
  const json::Value* v = find_member(body, key);
  if (!v || v->is_null()) return std::nullopt;
  return v->get<std::string>();
}

// Throws at the first null, so the order of the list decides which field the error names.
void refuse_null_members(std::initializer_list<std::pair<const char*, bool>> members) {
  for (const auto& [key, null] : members) {
    if (null) throw invalid_field(key);
  }
}

}  // namespace

// Validation comes first and requires a title, which is why it is dereferenced untested. Dates
// stay texts; create_task converts them.
TaskCreation TaskCreation::read(const json::Value& body) {
  validate_task_input(body, false);
  TaskCreation out;
  out.title = std::string(js_trim(find_member(body, "title")->get_ref<const std::string&>()));
  if (const json::Value* v = find_member(body, "description"); v && v->is_string()) {
    out.description = js_trimmed_or_none(v->get_ref<const std::string&>());
  }
  // The defaults apply when the body gives no text for the member.
  out.status = body_string(body, "status").value_or("TODO");
  out.priority = body_string(body, "priority").value_or("MEDIUM");
  out.kind = body_string(body, "kind").value_or("TASK");
  out.labels = normalize_task_labels(find_member(body, "labels"));
  if (const json::Value* v = find_member(body, "points"); v && !v->is_null()) out.points = json_i32(*v, "points");
  out.due_at = date_text(body, "dueAt");
  out.assignee_id = body_string(body, "assigneeId");
  out.sprint_id = body_string(body, "sprintId");
  return out;
}

// Records what was sent, without refusing nulls: the handler calls refuse_nulls after its access
// checks, so a missing task or permission is answered before a null field.
TaskUpdate TaskUpdate::read(const json::Value& body) {
  validate_task_input(body, true);
  TaskUpdate out;
  out.title = text_member(body, "title", js_trimmed);
  out.description = text_member(body, "description", js_trimmed_or_none);
  out.status = text_member(body, "status");
  out.priority = text_member(body, "priority");
  out.kind = text_member(body, "kind");
  const json::Value* labels = find_member(body, "labels");
  // A null list counts as sent and normalizes to an empty text, so it removes the labels.
  out.labels_sent = labels != nullptr;
  out.labels = normalize_task_labels(labels);
  const json::Value* points = find_member(body, "points");
  // Sent without a value, as for null, clears the points.
  out.points_sent = points != nullptr;
  if (points && !points->is_null()) out.points = json_i32(*points, "points");
  const json::Value* position = find_member(body, "position");
  out.position_sent = position != nullptr;
  // Kept as JSON, null included, so that refuse_nulls can see the null; the handler converts it
  // afterwards.
  if (position) out.position = *position;
  out.due_sent = find_member(body, "dueAt") != nullptr;
  out.due_at = date_text(body, "dueAt");
  out.assignee_id = body_nullable_string(body, "assigneeId");
  out.sprint_id = body_nullable_string(body, "sprintId");
  return out;
}

// labels, points, dueAt, assigneeId and sprintId are left out on purpose: null empties those.
// position_sent is tested too because an unsent position must not be taken for a null.
void TaskUpdate::refuse_nulls() const {
  refuse_null_members({{"title", title.is_null()},
                       {"description", description.is_null()},
                       {"status", status.is_null()},
                       {"priority", priority.is_null()},
                       {"kind", kind.is_null()},
                       {"position", position_sent && position.is_null()}});
}

TaskMove TaskMove::read(const json::Value& body) {
  TaskMove out;
  // A falsy status leaves `status` empty, which move_task reads as "keep the column".
  if (const json::Value* v = find_member(body, "status"); js_truthy(v)) {
    out.status = js_string(*v);
    // A truthy value can still have an empty text, as an empty array does in JavaScript; it too
    // means no change.
    if (!out.status.empty() && !is_task_status(out.status)) {
      throw api_error(400, "INVALID_STATUS", "Geçersiz sütun.");
    }
  }
  const json::Value* v = find_member(body, "order");
  if (!absent_or_null(v) && !v->is_array()) throw invalid_field("order");
  if (v && v->is_array()) {
    const auto& all = v->get_ref<const json::Value::array_t&>();
    // Every element is a text, also those after the ones placed.
    for (const json::Value& id : all) {
      if (!id.is_string()) throw invalid_field("order");
    }
    // Of 600 ids the first 500 are kept, in order. The index in this list becomes the task's
    // position.
    const std::size_t n = std::min(all.size(), MAX_MOVE_ORDER);
    out.order.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.order.push_back(all[i].get<std::string>());
  }
  return out;
}

// A goal that is absent, null or trimmed to none stays unset and is stored as NULL.
SprintCreation SprintCreation::read(const json::Value& body) {
  validate_sprint_fields(body, false);
  SprintCreation out;
  out.name = std::string(js_trim(find_member(body, "name")->get_ref<const std::string&>()));
  if (const json::Value* goal = find_member(body, "goal"); goal && goal->is_string()) {
    out.goal = js_trimmed_or_none(goal->get_ref<const std::string&>());
  }
  out.starts_at = date_text(body, "startsAt");
  out.ends_at = date_text(body, "endsAt");
  return out;
}

SprintUpdate SprintUpdate::read(const json::Value& body) {
  validate_sprint_fields(body, true);
  SprintUpdate out;
  out.name = text_member(body, "name", js_trimmed);
  out.goal = text_member(body, "goal", js_trimmed_or_none);
  out.status = text_member(body, "status");
  // The flag with no text means the client sent null, which clears the date; without the flag the
  // stored date stays.
  out.starts_sent = find_member(body, "startsAt") != nullptr;
  out.starts_at = date_text(body, "startsAt");
  out.ends_sent = find_member(body, "endsAt") != nullptr;
  out.ends_at = date_text(body, "endsAt");
  return out;
}

// The two dates are missing from this list because null is how a client clears them.
void SprintUpdate::refuse_nulls() const {
  refuse_null_members({{"name", name.is_null()}, {"goal", goal.is_null()}, {"status", status.is_null()}});
}

// Gives the comma-joined text that is stored. ["Bug, Fix", "bug fix", " "] becomes "Bug Fix": the
// comma turns into a space, the second label is a duplicate and the blank one is dropped. Anything
// but an array gives an empty text.
std::string normalize_task_labels(const json::Value* value) {
  if (!value || !value->is_array()) return {};
  std::vector<std::string> kept;
  std::unordered_set<std::string> keys;
  for (const auto& element : *value) {
    const std::string text = element.is_null() ? std::string() : js_string(element);
    // The order matters: breaks become spaces before whitespace is collapsed, and the cut comes
    // last, so it measures the label as stored.
    std::string label = truncate_utf16(collapse_whitespace(replace_label_breaks(js_trim(text))), MAX_LABEL_UNITS);
    if (label.empty()) continue;
    // Compared in lower case after the cut, so labels that differ only beyond unit 24 count as the
    // same. The first spelling wins.
    if (!keys.insert(platform::text::turkish_lower(label)).second) continue;
    kept.push_back(std::move(label));
    // Counts kept labels, so blanks and duplicates don't use up places.
    if (kept.size() == MAX_LABELS) break;
  }
  std::string out;
  // No label is empty or holds a comma, so an empty `out` marks the first label and the text can
  // be split again at the commas.
  for (const auto& label : kept) {
    if (!out.empty()) out.push_back(',');
    out += label;
  }
  return out;
}

// The last millisecond still counts. A creation time ahead of the clock gives a negative age,
// which is inside the window.
bool within_comment_window(std::int64_t now_millis, std::int64_t created_millis) {
  return now_millis - created_millis <= COMMENT_WINDOW_MS;
}

namespace {

// An entry about a task of a board, for one recipient.
NewActivity task_activity(const char* kind, const std::string& organization_id, const std::string& actor_id,
                          std::string recipient_id, const std::string& preview, const std::string& project_id,
                          const std::string& board_id, const std::string& task_id) {
  // Starts from the defaults, so fields not set here, such as message_id, keep theirs.
  NewActivity a = new_activity_default();
  a.kind = kind;
  a.organization_id = organization_id;
  a.user_id = std::move(recipient_id);
  a.actor_id = actor_id;
  a.preview = preview;
  a.project_id = project_id;
  a.board_id = board_id;
  a.task_id = task_id;
  return a;
}

}  // namespace

// The task's title serves as the preview. Whether the assignee is the actor isn't tested here; the
// task handlers skip that case before calling.
NewActivity task_assigned_activity(const std::string& organization_id, const std::string& actor_id,
                                   const std::string& assignee_id, const std::string& title,
                                   const std::string& project_id, const std::string& board_id,
                                   const std::string& task_id) {
  return task_activity("ASSIGNED", organization_id, actor_id, assignee_id, title, project_id, board_id, task_id);
}

// One entry per id, in the order given; duplicates and the actor are not filtered out. The ids are
// taken by value so that each can be moved into its entry.
std::vector<NewActivity> task_mention_activities(const std::string& organization_id, const std::string& actor_id,
                                                 std::vector<std::string> user_ids, const std::string& preview,
                                                 const std::string& project_id, const std::string& board_id,
                                                 const std::string& task_id,
                                                 const std::optional<std::string>& message_id) {
  std::vector<NewActivity> out;
  out.reserve(user_ids.size());
  for (auto& user : user_ids) {
    out.push_back(
        task_activity("MENTION", organization_id, actor_id, std::move(user), preview, project_id, board_id, task_id));
    // Set afterwards because task_activity has no message parameter; none leaves the entry without
    // a message.
    out.back().message_id = message_id;
  }
  return out;
}

}  // namespace kovra

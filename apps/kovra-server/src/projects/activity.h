// Activity feed records: the organization role gate, mention parsing and resolution, the writer of
// "Activity" rows that tells each recipient with "activity:new", and the feed's page size.
#pragma once

#include "core/error.h"
#include "core/state.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

namespace json = platform::json;

// The distinct handles of the @mentions of a text ("@" followed by ASCII letters, digits, "_",
// "." and "-"), lower-cased by the Turkish rule (I becomes ı), in order of first appearance.
std::vector<std::string> parse_mentions(std::string_view text);

// The user ids a text's mentions reach in one project: members whose user name matches a handle,
// then the members of the project's user groups whose handle matches; each id once.
std::vector<std::string> resolve_mentions(const AppState& state, const std::string& organization_id,
                                          const std::string& project_id, std::string_view text);

// One activity row to write.
struct NewActivity {
  std::string organization_id;
  std::string user_id;  // the recipient
  std::string actor_id;
  std::string preview;
  std::optional<std::string> project_id;
  std::optional<std::string> channel_id;
  std::optional<std::string> channel_name;
  std::optional<std::string> group_id;
  std::optional<std::string> group_name;
  std::optional<std::string> board_id;
  std::optional<std::string> task_id;
  std::optional<std::string> document_id;
  std::optional<std::string> message_id;
  std::optional<std::string> parent_id;
  std::optional<std::string> emoji;
  std::string kind;  // 'MENTION', 'REACTION', 'REPLY', 'RELEASE'
};

// Every text empty and every optional field absent.
NewActivity new_activity_default();

// Writes the records in list order, one statement each, and sends each new row's ActivityJson as
// "activity:new" {"activity"} to its recipient. A record whose recipient is empty or is its actor
// is skipped. The first database failure ends the call silently; it never fails its caller.
void create_activity(const AppState& state, std::vector<NewActivity> records);

// The feed's page size from the "limit" query value (nullptr when absent): Number(limit), 60
// when that is 0 or not a number, then held to 1..200 and truncated toward zero.
std::int64_t activity_page_size(const std::string* limit);

// Whitespace runs (Unicode White_Space) made one blank, ends trimmed, cut to 140 UTF-16 units.
std::string activity_preview(std::string_view text);
// The start of `text` that decides its preview (the whole text when it is short): a record may
// carry it in place of a long text and be stored alike.
std::string_view activity_preview_source(std::string_view text);

}  // namespace kovra

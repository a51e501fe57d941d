// Statements of the messages of project channels: the message JSON built in the statement that
// reads or writes a message, pages, replies, lookups, posting, editing with an edit history,
// deleting and search.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

namespace json = platform::json;

// ---------------------------------------------------------------------------------------------
// Message JSON of a "ChannelMessage" row `m`

// The fields a channel message object can carry.
enum class MessageField {
  id,
  content,
  channel_id,
  author_id,
  parent_id,
  quoted_message_id,
  forwarded_from_id,
  created_at,
  edited_at,
  author,
  quoted_message,
  reactions,
  count,    // "_count": {"replies": n}
  replies,  // the newest reply's preview, at most one element
  // "reactions" as the viewer sees them: {emoji, count, reacted} per emoji in the order of its
  // first reaction (group_reactions); the viewer's id is the statement's third parameter.
  reaction_summaries,
};

// "json_build_object('<key>', <expression>, ...)" for the fields in order, to be selected from a
// statement whose message row has the alias m.
std::string channel_message_json_sql(const std::vector<MessageField>& fields);
// The same for field names ("id", "_count", ...); an unknown name throws std::logic_error
// "bilinmeyen alan <name>".
std::string channel_message_json_sql(const std::vector<std::string_view>& names);

// The field lists in use.
const std::vector<MessageField>& message_list_fields();    // a channel's pages
const std::vector<MessageField>& thread_reply_fields();    // reply lists
const std::vector<MessageField>& search_result_fields();   // search hits
const std::vector<MessageField>& posted_message_fields();  // a new top-level message, an edited one
const std::vector<MessageField>& posted_reply_fields();    // a new reply or topic reply
const std::vector<MessageField>& forwarded_copy_fields();  // a forwarded copy
const std::vector<MessageField>& edit_lookup_fields();     // the author's message before an edit

// ---------------------------------------------------------------------------------------------
// Reading

// The largest page of a channel's messages.
inline constexpr std::int64_t MAX_CHANNEL_MESSAGE_PAGE = 100;

// The channel's top-level messages newest first, at most `limit`, those before `before` (a
// timestamp parameter) when given; each row the message JSON of the list fields with the
// reactions as `viewer_id` sees them.
std::vector<pg::Row> read_message_page(const AppState& state, const std::string& channel_id, std::int64_t limit,
                                       const std::string& viewer_id, const std::optional<std::string>& before);

// The replies of one message, oldest first, with thread-reply fields (reactions not grouped).
json::Value read_thread_replies(const AppState& state, const std::string& channel_id, const std::string& parent_id);

// The message's edit history {id, content, createdAt}, the newest first.
json::Value list_edit_history(const AppState& state, const std::string& message_id);

// Merges the pending lists of the search indexes (the GIN indexes of "ChannelMessage") into the
// indexes, after a merge that another session runs; the count of pending pages it emptied.
std::int64_t merge_search_pending_lists(pg::Pool& db);

// The newest messages of the channel (at most 50) whose content matches the ILIKE `pattern`,
// each row the message JSON of the search fields; none when a statement ran out of its time
// (five seconds). At worst they cost a quarter of a second more than a scan of the channel's
// rows; they run in one read-only transaction.
std::optional<pg::Result> search_message_rows(const AppState& state, const std::string& channel_id,
                                              const std::string& pattern);

struct ChannelMessageRow {
  std::string id;
  std::string content;
  std::string author_id;
  std::optional<std::string> parent_id;
  std::int64_t created_at_ms = 0;  // milliseconds since 1970, UTC
};

// The message of the channel (only a top-level one when `top_level_only`).
std::optional<ChannelMessageRow> find_channel_message(const AppState& state, const std::string& message_id,
                                                      const std::string& channel_id, bool top_level_only);
std::int64_t count_replies(const AppState& state, const std::string& message_id);

// The author's message as an edit finds it: its JSON of the edit lookup fields and its content.
struct MessageBeforeEdit {
  json::Value message;
  std::string content;
};
std::optional<MessageBeforeEdit> find_own_message(const AppState& state, const std::string& message_id,
                                                  const std::string& channel_id, const std::string& author_id);

// ---------------------------------------------------------------------------------------------
// Writing

// Inserts one message and returns its JSON built from the written row; none, with nothing
// written, when the channel is in the recycle bin or gone. The channel is checked in the insert
// itself under a share lock of its key, which the channel's deletion waits for (and a post waits
// for a deletion under way): no message is stored in a channel after its deletion.
std::optional<json::Value> insert_channel_message(const AppState& state, const std::string& channel_id,
                                                  const std::string& author_id, const std::string& content,
                                                  const std::vector<MessageField>& fields,
                                                  const std::optional<std::string>& parent_id,
                                                  const std::optional<std::string>& quoted_message_id,
                                                  const std::optional<std::string>& forwarded_from_id);

// On `tx`, before an edit: locks the message row and gives its content now; none when the message
// is gone. Edits at once then follow each other, each keeping what the one before left.
std::optional<std::string> lock_message_content(pg::Session& tx, const std::string& message_id);
// Keeps the message's content before an edit at `edited_at` ("YYYY-MM-DD HH:MM:SS.mmm").
void insert_edit_history(pg::Session& tx, const std::string& message_id, const std::string& old_content,
                         const std::string& edited_at);
// Sets the message's content, edited at `edited_at`, and returns its JSON of the posted fields.
json::Value update_message_content(pg::Session& tx, const std::string& message_id, const std::string& content,
                                   const std::string& edited_at);

// Deletes the message; false when it is gone already.
bool delete_channel_message_row(const AppState& state, const std::string& message_id);

}  // namespace kovra

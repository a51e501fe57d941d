// The statements of chat group messages: the message JSON built by the database, the page and the
// threads, the writes, and the lookups the message routes check against.
//
// Every function here runs its statements one by one on the pool; a database failure throws the
// internal error (500, cause logged).
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace json = platform::json;

// The select list of one ChatGroupMessageJson per "ChatGroupMessage" row m.
const std::string& group_message_json_sql();
// The message's ChatGroupMessageJson; the internal error when there is no such message.
json::Value group_message_json(const AppState& state, const std::string& message_id);
// Stores a message ("TEXT" or "SYSTEM") as given and returns its ChatGroupMessageJson. Checks
// nothing.
json::Value insert_group_message(const AppState& state, const std::string& group_id, const std::string& author_id,
                                 const std::string& content, const std::string& kind,
                                 const std::optional<std::string>& quoted_message_id,
                                 const std::optional<std::string>& parent_id);
// Within `tx`: the group's SYSTEM notice by the author; its id.
std::string insert_group_notice(pg::Session& tx, const std::string& group_id, const std::string& author_id,
                                const std::string& content);

// A page of the group's message rows outside threads, newest first: at most `limit`, those
// created before `before` when it is given.
std::vector<pg::Row> group_message_page(const AppState& state, const std::string& group_id, std::int64_t limit,
                                        const std::optional<std::string>& before);
// The rows of the replies to the message in the group, oldest first.
std::vector<pg::Row> group_message_reply_rows(const AppState& state, const std::string& group_id,
                                              const std::string& parent_id);
// The number of replies to the message.
std::int64_t group_reply_count(const AppState& state, const std::string& parent_id);

// The id of the group's message with that id; none when the group has no such message.
std::optional<std::string> find_group_message_id(const AppState& state, const std::string& message_id,
                                                 const std::string& group_id);
// The author of the group's message; none when the group has no such message.
std::optional<std::string> group_message_author(const AppState& state, const std::string& message_id,
                                                const std::string& group_id);
// The author of the group's message outside threads (one that can be replied to); none otherwise.
std::optional<std::string> thread_parent_author(const AppState& state, const std::string& message_id,
                                                const std::string& group_id);

// What a reaction's activity tells about the group's message.
struct GroupMessageRow {
  std::string id;
  std::string author_id;
  std::string content;
  std::optional<std::string> parent_id;
};
// The group's message; none when the group has no such message.
std::optional<GroupMessageRow> find_group_message(const AppState& state, const std::string& message_id,
                                                  const std::string& group_id);

// Sets the message's content (as given), edited now.
void update_group_message_content(const AppState& state, const std::string& message_id, const std::string& content);
// Deletes the message.
void delete_group_message_row(const AppState& state, const std::string& message_id);

// The ids among `member_ids` of the users whose lowercased username is among `handles`.
std::vector<std::string> users_with_handles(const AppState& state, const std::vector<std::string>& member_ids,
                                            const std::vector<std::string>& handles);

}  // namespace kovra

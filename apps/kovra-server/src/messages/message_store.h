// Statement texts shared by channel, direct and group messages and task comments: the select-list
// fragments that PostgreSQL turns into the author, quote and reaction objects inside the statement
// that reads or writes a message, and the statements of the reaction tables of messages.
//
// The SQL texts are built from table and column names that the calling module fixes in its code
// (never from request input). Objects are built with json_build_object (json, not jsonb) so
// their keys keep the order written here.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace kovra {

namespace json = platform::json;

// to_char(<expr>, 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'): 2026-09-02T08:05:09.042Z; null stays null.
std::string iso_timestamp_sql(std::string_view expr);

// MessageAuthorJson {id, username, displayName, avatarUrl} of the "User" row aliased `user_alias`.
std::string message_author_object_sql(std::string_view user_alias);
// The same as a subquery for the user whose id is `author_id_expr` (null when the row is gone):
// (select json_build_object(...) from "User" a where a.id = <author_id_expr>)
std::string message_author_json_sql(std::string_view author_id_expr, std::string_view user_alias = "a");

// QuotedMessageJson {id, content, author: {displayName}} of the row of `message_table` whose id
// is `quoted_id_expr`; null when the expression is null or names no row.
std::string quoted_message_json_sql(std::string_view message_table, std::string_view quoted_id_expr);

// The list of ReactionJson {emoji, userId} of one message, oldest reaction first, [] when there
// is none: the rows of `reaction_table` whose `message_column` equals `message_id_expr`.
// `message_column` is written as given, so pass it quoted ("\"messageId\"").
std::string reaction_list_json_sql(std::string_view reaction_table, std::string_view message_column,
                                   std::string_view message_id_expr, std::string_view reaction_alias = "r");

// A table of message reactions: one row per user, emoji and message.
enum class ReactionTable {
  direct_message,   // "ChatReaction" by "directMessageId"
  group_message,    // "ChatReaction" by "groupMessageId"
  channel_message,  // "MessageReaction" by "messageId"
  task_comment,     // "TaskCommentReaction" by "commentId"
};

// What a toggle of a reaction did: whether it added the reaction (rather than removing it), and
// the message's ReactionJson list right after it, oldest reaction first.
struct ToggledReaction {
  bool added = false;
  json::Value rows;
};
// Removes the user's reaction with the emoji from the message, or adds it (created now) when there
// is none, and reads the message's reactions, all under the message row's lock: toggles of one
// message follow each other, each sees the one before, and its list is the one it left. None,
// with nothing written, when the message is gone.
std::optional<ToggledReaction> toggle_reaction(const AppState& state, ReactionTable table,
                                               const std::string& message_id, const std::string& user_id,
                                               const std::string& emoji);

}  // namespace kovra

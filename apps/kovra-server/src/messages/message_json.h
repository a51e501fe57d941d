// Building blocks of message JSON shared by channel, direct and group messages and task
// comments: SQL texts that PostgreSQL turns into the author, quote and reaction objects inside the
// statement that reads or writes a message, and the per-viewer grouping of reactions.
//
// The SQL texts are built from table and column names that the calling module fixes in its code
// (never from request input). Objects are built with json_build_object (json, not jsonb) so
// their keys keep the order written here.
#pragma once

#include "json/json.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// One ReactionJson.
json::Value reaction_json(std::string_view emoji, std::string_view user_id);

// ReactionSummary {emoji, count, reacted} per distinct emoji, in the order of each emoji's first
// occurrence in `reactions` (a list of ReactionJson; anything else gives []). An element that is
// not an object or has no emoji counts under the emoji null; reacted is true when one of the
// emoji's reactions has a userId equal to `viewer_id`.
json::Value group_reactions(const json::Value& reactions, std::string_view viewer_id);
// The same from (emoji, userId) pairs in reaction order.
json::Value group_reaction_pairs(const std::vector<std::pair<std::string, std::string>>& reactions,
                                 std::string_view viewer_id);
// Replaces the "reactions" of every object of the list with its group_reactions (an object
// without reactions gets [] at its end); other elements stay as they are.
void group_reactions_in_list(json::Value& messages, std::string_view viewer_id);

// Sets `key` of an object (in place when present, last otherwise); other values stay unchanged.
void set_json_field(json::Value& value, std::string_view key, json::Value new_value);

}  // namespace kovra

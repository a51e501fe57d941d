// Building blocks of message JSON shared by channel, direct and group messages and task
// comments: the per-viewer grouping of reactions and the setting of a field (the SQL fragments
// that build a message's objects inside its statement are in messages/message_store.h).
#pragma once

#include "json/json.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra {

namespace json = platform::json;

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

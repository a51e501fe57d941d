// Building blocks of message JSON shared by every kind of message: the per-viewer grouping of
// reactions.
#include "messages/message_json.h"

#include "core/js.h"

namespace kovra {

json::Value reaction_json(std::string_view emoji, std::string_view user_id) {
  json::Value out = json::Value::object();
  json::append_member(out, "emoji", std::string(emoji));
  json::append_member(out, "userId", std::string(user_id));
  return out;
}

namespace {

// Summaries are small (a message has few distinct emoji): a linear search keeps their order.
void count_reaction(json::Value& summaries, json::Value emoji, bool mine) {
  // Emoji are compared as JSON values, so reactions that carry no emoji all meet in one summary
  // whose emoji is null.
  for (auto& summary : summaries) {
    if (summary["emoji"] == emoji) {
      summary["count"] = summary["count"].get<std::int64_t>() + 1;
      // Only ever set to true here: a later reaction by someone else must not clear the viewer's
      // own mark.
      if (mine) summary["reacted"] = true;
      return;
    }
  }
  json::Value summary = json::Value::object();
  json::append_member(summary, "emoji", std::move(emoji));
  json::append_member(summary, "count", std::int64_t{1});
  json::append_member(summary, "reacted", mine);
  summaries.push_back(std::move(summary));
}

}  // namespace

json::Value group_reactions(const json::Value& reactions, std::string_view viewer_id) {
  json::Value out = json::Value::array();
  if (!reactions.is_array()) return out;
  for (const auto& reaction : reactions) {
    json::Value emoji;
    bool mine = false;
    if (reaction.is_object()) {
      auto e = reaction.find("emoji");
      if (e != reaction.end()) emoji = *e;
      auto u = reaction.find("userId");
      // The tests run left to right: the end check guards the dereference and is_string guards
      // get_ref, so a missing or non-text userId simply counts as someone else's.
      mine = u != reaction.end() && u->is_string() && u->get_ref<const std::string&>() == viewer_id;
    }
    count_reaction(out, std::move(emoji), mine);
  }
  return out;
}

json::Value group_reaction_pairs(const std::vector<std::pair<std::string, std::string>>& reactions,
                                 std::string_view viewer_id) {
  json::Value out = json::Value::array();
  // For viewer u3, the pairs (A, u1), (B, u2), (A, u3) give A with count 2 and reacted true, then
  // B with count 1 and reacted false.
  for (const auto& [emoji, user_id] : reactions) count_reaction(out, emoji, user_id == viewer_id);
  return out;
}

void group_reactions_in_list(json::Value& messages, std::string_view viewer_id) {
  if (!messages.is_array()) return;
  for (auto& message : messages) {
    if (!message.is_object()) continue;
    // Run this once per list. A summary has an emoji but no userId, so a second pass would turn a
    // count of 3 into 1 and reacted into false.
    auto it = message.find("reactions");
    if (it != message.end()) {
      *it = group_reactions(*it, viewer_id);
    } else {
      json::append_member(message, "reactions", json::Value::array());
    }
  }
}

void set_json_field(json::Value& value, std::string_view key, json::Value new_value) {
  std::vector<std::pair<std::string, json::Value>> field;
  field.emplace_back(std::string(key), std::move(new_value));
  value = extend_json_object(std::move(value), std::move(field));
}

}  // namespace kovra

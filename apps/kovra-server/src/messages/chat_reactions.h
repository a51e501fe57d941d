// Reactions of chat messages, direct and group alike: one "ChatReaction" row per user, emoji and
// message, the emoji rule and the toggle of the caller's reaction.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace kovra {

namespace json = platform::json;

// The message a reaction belongs to: its column of "ChatReaction".
enum class ChatMessageKind {
  direct,  // "directMessageId"
  group,   // "groupMessageId"
};

// The body's "emoji" exactly as sent: a text of 1 to 24 counted characters (text_length_count,
// blanks included); otherwise 400 VALIDATION_ERROR with "field" "emoji".
std::string validate_reaction_emoji(const json::Value& body);
// The body of a reaction toggle: validate_reaction_emoji's emoji.
struct ReactionChoice {
  std::string emoji;
  static ReactionChoice read(const json::Value& body);
};

struct ReactionToggle {
  std::string emoji;    // the emoji as stored: trimmed
  bool added = false;   // whether the toggle added the reaction (rather than removing it)
  json::Value rows;     // the message's ReactionJson list after the toggle, oldest first
  json::Value summary;  // its ReactionSummary list for the caller
};

// Removes the caller's reaction with the emoji (trimmed of Unicode white space) from the message,
// or adds it when there is none, as toggle_reaction does: concurrent toggles follow each other and
// each gets the rows it left. Checks nothing about the caller; none when the message is gone.
std::optional<ReactionToggle> toggle_chat_reaction(const AppState& state, ChatMessageKind kind,
                                                   const std::string& message_id, const std::string& user_id,
                                                   std::string_view emoji);

}  // namespace kovra

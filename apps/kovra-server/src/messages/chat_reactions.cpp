// Reactions of chat messages, direct and group alike: the emoji rule and the toggle of the caller's
// reaction.
#include "messages/chat_reactions.h"

#include "access/perm.h"
#include "core/body.h"
#include "core/field_errors.h"
#include "core/trim.h"
#include "messages/message_json.h"
#include "messages/message_store.h"

namespace kovra {

namespace {

// Validates the emoji of a reaction request and toggles that reaction for the caller on a direct
// or group message. ReactionChoice::read checks the body, and toggle_chat_reaction hands the
// change to the store and shapes the answer from the rows it returns.
constexpr std::size_t MAX_EMOJI_LENGTH = 24;

}  // namespace

std::string validate_reaction_emoji(const json::Value& body) {
  const json::Value* emoji = find_member(body, "emoji");
  const bool text = emoji && emoji->is_string();
  // A missing or non-string emoji counts as length 0 and so fails the same rule as an empty one; 1
  // and 24 pass, 25 does not.
  std::size_t length = text ? text_length_count(emoji->get_ref<const std::string&>()) : 0;
  FieldErrors errors;
  push_field_error(errors, "emoji", {RuleOutcome{text && length >= 1 && length <= MAX_EMOJI_LENGTH, std::nullopt}});
  check_fields(std::move(errors));
  // The dereference depends on check_fields having thrown for a null emoji.
  return emoji->get<std::string>();
}

ReactionChoice ReactionChoice::read(const json::Value& body) { return {validate_reaction_emoji(body)}; }

std::optional<ReactionToggle> toggle_chat_reaction(const AppState& state, ChatMessageKind kind,
                                                   const std::string& message_id, const std::string& user_id,
                                                   std::string_view emoji) {
  const ReactionTable table =
      kind == ChatMessageKind::direct ? ReactionTable::direct_message : ReactionTable::group_message;
  ReactionToggle out;
  out.emoji = std::string(trim_unicode_ws(emoji));
  std::optional<ToggledReaction> toggled = toggle_reaction(state, table, message_id, user_id, out.emoji);
  // An empty result from the store is passed on as such, leaving the caller to answer it.
  if (!toggled) return std::nullopt;
  out.added = toggled->added;
  out.rows = std::move(toggled->rows);
  // Built from the rows now in out, since toggled->rows has been moved from, and with user_id as
  // the viewer.
  out.summary = group_reactions(out.rows, user_id);
  return out;
}

}  // namespace kovra

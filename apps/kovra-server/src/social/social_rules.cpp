// The readers of the friend and direct-conversation bodies.
#include "social/social_rules.h"

#include "core/body.h"
#include "core/field_errors.h"
#include "projects/channel_message_rules.h"

namespace kovra {

FriendRequestTarget FriendRequestTarget::read(const json::Value& body) {
  // With a user id, "username" is neither read nor checked, and the name stays empty.
  if (std::optional<std::string> id = body_trimmed_string(body, "userId")) return {std::move(id), {}};
  std::string_view username = body_trimmed_str(body, "username").value_or(std::string_view{});
  while (!username.empty() && username.front() == '@') username.remove_prefix(1);
  // Tested after the "@"s are gone, so "@" alone is refused like a missing name.
  if (username.empty()) {
    throw with_field(api_error(400, "VALIDATION_ERROR", "Kullanıcı adı gerekli."), "username");
  }
  return {std::nullopt, std::string(username)};
}

DirectOpening DirectOpening::read(const json::Value& body) {
  const json::Value* user_value = find_member(body, "userId");
  FieldErrors errors;
  // The pointer is tested before the type, so a missing member counts as a failed rule.
  push_field_error(errors, "userId", {RuleOutcome{user_value && user_value->is_string(), std::nullopt}});
  check_fields(std::move(errors));
  // The pointer can be followed here because check_fields has already thrown for a missing or
  // non-text "userId".
  return {user_value->get<std::string>(), body_string(body, "projectId")};
}

ConversationHiding ConversationHiding::read(const json::Value& body) {
  // A text such as "true" is refused; the field's default does not stand in for it.
  const json::Value* hidden_value = find_member(body, "hidden");
  FieldErrors errors;
  push_field_error(errors, "hidden", {RuleOutcome{hidden_value && hidden_value->is_boolean(), std::nullopt}});
  check_fields(std::move(errors));
  return {hidden_value->get<bool>()};
}

DirectMessageText DirectMessageText::read(const json::Value& body) {
  // Called for its checks alone; the line below relies on it having refused a body without a text
  // "content".
  read_message_content(body);
  return {find_member(body, "content")->get<std::string>(), body_string(body, "quotedMessageId")};
}

}  // namespace kovra

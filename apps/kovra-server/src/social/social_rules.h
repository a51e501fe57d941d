// The bodies of the friend and direct-conversation routes, each with its reader: the checks of
// its members in their order, the one validation error of the first that fails, and the typed
// values.
#pragma once

#include "json/json.h"

#include <optional>
#include <string>

namespace kovra {

namespace json = platform::json;

// The target of a friend request: by "userId" when it is given, else by "username".
struct FriendRequestTarget {
  std::optional<std::string> user_id;  // trimmed, not empty
  std::string username;                // trimmed, its leading "@"s dropped; empty with a user id
  // Without a user id, an empty username is the 400 VALIDATION_ERROR "Kullanıcı adı gerekli."
  // naming "username".
  static FriendRequestTarget read(const json::Value& body);
};

// The opening of a direct conversation.
struct DirectOpening {
  std::string user_id;                    // a text
  std::optional<std::string> project_id;  // none when absent, null, other or empty
  static DirectOpening read(const json::Value& body);
};

// Whether the caller hides a conversation (a boolean "hidden").
struct ConversationHiding {
  bool hidden = false;
  static ConversationHiding read(const json::Value& body);
};

// A direct message sent or edited.
struct DirectMessageText {
  std::string content;                           // as sent, 1 to 4000 visible characters
  std::optional<std::string> quoted_message_id;  // none when absent, null or empty
  // Order: content, quotedMessageId (absent, null or a text).
  static DirectMessageText read(const json::Value& body);
};

}  // namespace kovra

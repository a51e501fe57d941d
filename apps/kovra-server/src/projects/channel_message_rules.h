// Rules of channel messages: the content and the quote of a body, the reaction emoji, the rights a
// text needs and the literal pieces of a search pattern.
#pragma once

#include "access/perm_key.h"
#include "json/json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

namespace json = platform::json;

// The longest content of a channel message: 4000 visible characters.
inline constexpr std::size_t MAX_CHANNEL_MESSAGE_LENGTH = 4000;

// 400 VALIDATION_ERROR for "content" (1 to 4000 visible characters), then "quotedMessageId"
// (absent, null or a text).
void read_message_content(const json::Value& body);
// The bodies of the channel message routes, each read after its rules (the 400 VALIDATION_ERROR
// of the first failed field).

// A post, thread reply or topic reply: read_message_content.
struct ChannelPost {
  std::string content;                   // as sent (stored trimmed)
  std::optional<std::string> quoted_id;  // a text that is not empty
  static ChannelPost read(const json::Value& body);
};
// An edit: "content" alone, as read_message_content checks it.
struct ChannelMessageEdit {
  std::string content;  // as sent
  static ChannelMessageEdit read(const json::Value& body);
};
// A forward: "targetChannelId" a text.
struct MessageForward {
  std::string target_channel_id;
  static MessageForward read(const json::Value& body);
};
// A reaction: "emoji" as channel_reaction_emoji_ok.
struct ChannelReaction {
  std::string emoji;
  static ChannelReaction read(const json::Value& body);
};

// True when the text addresses everybody ("@everyone" or "@here" not followed by an ASCII
// letter, digit or underscore).
bool addresses_everybody(std::string_view text);

// A reaction emoji: a text without white space or U+FEFF, 1 to 16 visible characters.
bool channel_reaction_emoji_ok(const json::Value& body);

// The required keys of a text: `base`, then message.attach for the file marker, then
// message.mention_all when it addresses everybody.
std::vector<PermKey> message_text_keys(std::vector<PermKey> base, std::string_view content);

// The literal texts of a LIKE pattern: the runs between its wildcards ("%", "_"), escapes ("\\x")
// resolved.
std::vector<std::string> like_literals(std::string_view pattern);
// Whether a text holds three letters or digits in a row, of which pg_trgm takes a trigram.
bool has_trigram(const std::string& text);

}  // namespace kovra

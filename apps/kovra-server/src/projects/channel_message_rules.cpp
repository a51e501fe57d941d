// Rules of channel messages: the body's content, the reaction emoji, the rights a text needs and
// the literal pieces of a search pattern.
#include "projects/channel_message_rules.h"

#include "core/body.h"
#include "core/field_errors.h"
#include "core/trim.h"
#include "core/utf8.h"

#include <unicode/uchar.h>

namespace kovra {

namespace {

constexpr std::size_t MAX_EMOJI_LENGTH = 16;
constexpr std::string_view FILE_MARKER = "[[kovra-file|";

}  // namespace

// Checks without returning anything, so a caller reads the members again afterwards. Content is
// tested first: a body with both fields wrong is answered for "content".
void read_message_content(const json::Value& body) {
  const json::Value* content = find_member(body, "content");
  if (!content || !content->is_string()) throw invalid_field("content");
  std::size_t length = text_length_count(content->get_ref<const std::string&>());
  // Both ends are inclusive: 4000 passes, 4001 and an empty text fail.
  if (length < 1 || length > MAX_CHANNEL_MESSAGE_LENGTH) throw invalid_field("content");
  const json::Value* quoted = find_member(body, "quotedMessageId");
  if (quoted && !quoted->is_null() && !quoted->is_string()) throw invalid_field("quotedMessageId");
}

ChannelPost ChannelPost::read(const json::Value& body) {
  read_message_content(body);
  // The member is dereferenced without a null test because read_message_content has already thrown
  // when it is absent or not a string.
  return {find_member(body, "content")->get<std::string>(), body_string(body, "quotedMessageId")};
}

// Repeats the content check instead of calling read_message_content, so a malformed
// "quotedMessageId" in an edit is ignored rather than refused.
ChannelMessageEdit ChannelMessageEdit::read(const json::Value& body) {
  const json::Value* content = find_member(body, "content");
  if (!content || !content->is_string()) throw invalid_field("content");
  const std::size_t length = text_length_count(content->get_ref<const std::string&>());
  if (length < 1 || length > MAX_CHANNEL_MESSAGE_LENGTH) throw invalid_field("content");
  return {content->get<std::string>()};
}

MessageForward MessageForward::read(const json::Value& body) {
  const json::Value* target = find_member(body, "targetChannelId");
  // Only the type is tested here; an empty string passes.
  if (!target || !target->is_string()) throw invalid_field("targetChannelId");
  return {target->get<std::string>()};
}

ChannelReaction ChannelReaction::read(const json::Value& body) {
  if (!channel_reaction_emoji_ok(body)) throw invalid_field("emoji");
  return {find_member(body, "emoji")->get<std::string>()};
}

// Searches each word byte by byte and case-sensitively. What precedes the word is not looked at,
// so "a@here" counts. A non-ASCII letter after it is no word character, so "@hereé" counts too.
bool addresses_everybody(std::string_view text) {
  auto qualifies = [&](std::string_view word) {
    std::size_t from = 0;
    while (true) {
      std::size_t at = text.find(word, from);
      if (at == std::string_view::npos) return false;
      std::size_t next = at + word.size();
      if (next >= text.size()) return true;
      unsigned char c = static_cast<unsigned char>(text[next]);
      bool word_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!word_char) return true;
      // A rejected hit does not end the search: in "@everyone1 @everyone" the first is followed by
      // a digit, and the second, at the end of the text, still qualifies.
      from = at + 1;
    }
  };
  return qualifies("@everyone") || qualifies("@here");
}

bool channel_reaction_emoji_ok(const json::Value& body) {
  const json::Value* v = find_member(body, "emoji");
  if (!v || !v->is_string()) return false;
  const auto& text = v->get_ref<const std::string&>();
  if (text.empty()) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    // next_code_point moves i forward, which is what ends this loop.
    char32_t c = next_code_point(text, i);
    if (is_unicode_white_space(c) || c == 0xFEFF) return false;
  }
  std::size_t length = text_length_count(text);
  return length >= 1 && length <= MAX_EMOJI_LENGTH;
}

std::vector<PermKey> message_text_keys(std::vector<PermKey> base, std::string_view content) {
  // The marker counts wherever it stands in the text, even if nothing valid follows it.
  if (content.find(FILE_MARKER) != std::string_view::npos) base.push_back(perm::MESSAGE_ATTACH);
  if (addresses_everybody(content)) base.push_back(perm::MESSAGE_MENTION_ALL);
  return base;
}

// Splits "ab%c\_d" into "ab" and "c_d": the escaped underscore stays in its piece. Adjacent
// wildcards give no empty pieces, and a pattern of wildcards alone gives an empty list.
std::vector<std::string> like_literals(std::string_view pattern) {
  std::vector<std::string> out;
  std::string piece;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A backslash that ends the pattern has nothing to escape and is kept as a literal character.
    if (c == '\\' && i + 1 < pattern.size()) {
      piece += pattern[++i];
    } else if (c == '%' || c == '_') {
      if (!piece.empty()) out.push_back(std::move(piece));
      // A moved-from string has unspecified content, so it must be cleared before the next piece
      // is gathered.
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

bool has_trigram(const std::string& text) {
  int run = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Any other character resets the run: "ab1" has a trigram, "ab-c" has none. Counting code
    // points rather than bytes keeps one multibyte letter from passing as three.
    run = u_isalnum(static_cast<UChar32>(next_code_point(text, i))) ? run + 1 : 0;
    if (run >= 3) return true;
  }
  return false;
}

}  // namespace kovra

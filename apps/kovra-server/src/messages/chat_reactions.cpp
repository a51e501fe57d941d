// Reactions of chat messages, direct and group alike: the emoji rule and the toggle of the caller's
// reaction.
#include "messages/chat_reactions.h"

#include "access/perm.h"
#include "core/body.h"
#include "core/field_errors.h"
#include "core/ids.h"
#include "core/trim.h"
#include "messages/message_json.h"

namespace kovra {

namespace {

constexpr std::size_t MAX_EMOJI_LENGTH = 24;

struct ReactionSql {
  std::string find;
  std::string remove;
  std::string insert;
  std::string rows;
};

ReactionSql reaction_sql(std::string_view column) {
  const std::string c(column);
  return ReactionSql{
      R"(SELECT id FROM "ChatReaction" WHERE )" + c + R"( = $1 AND "userId" = $2 AND emoji = $3 LIMIT 1)",
      R"(DELETE FROM "ChatReaction" WHERE id = $1)",
      R"(INSERT INTO "ChatReaction" (id, )" + c + R"(, "userId", emoji, "createdAt")
         VALUES ($1, $2, $3, $4, $5::timestamp))",
      "SELECT " + reaction_list_json_sql(R"("ChatReaction")", c, "$1"),
  };
}

const ReactionSql& statements(ChatMessageKind kind) {
  static const ReactionSql direct = reaction_sql(R"("directMessageId")");
  static const ReactionSql group = reaction_sql(R"("groupMessageId")");
  return kind == ChatMessageKind::direct ? direct : group;
}

}  // namespace

std::string validate_reaction_emoji(const json::Value& body) {
  const json::Value* emoji = find_member(body, "emoji");
  const bool text = emoji && emoji->is_string();
  std::size_t length = text ? text_length_count(emoji->get_ref<const std::string&>()) : 0;
  FieldErrors errors;
  push_field_error(errors, "emoji", {RuleOutcome{text && length >= 1 && length <= MAX_EMOJI_LENGTH, std::nullopt}});
  check_fields(std::move(errors));
  return emoji->get<std::string>();
}

ReactionToggle toggle_chat_reaction(const AppState& state, ChatMessageKind kind, const std::string& message_id,
                                    const std::string& user_id, std::string_view emoji) {
  const ReactionSql& sql = statements(kind);
  ReactionToggle out;
  out.emoji = std::string(trim_unicode_ws(emoji));
  const std::string& trimmed = out.emoji;
  if (auto existing = sql_one(state, sql.find, {message_id, user_id, trimmed})) {
    sql_exec(state, sql.remove, {existing->str(0)});
  } else {
    sql_exec(state, sql.insert, {random_uuid_v4(), message_id, user_id, trimmed, utc_now_millis_text()});
    out.added = true;
  }
  auto row = sql_one(state, sql.rows, {message_id});
  out.rows = row ? parse_db_json(row->text(0)) : json::Value::array();
  out.summary = group_reactions(out.rows, user_id);
  return out;
}

}  // namespace kovra

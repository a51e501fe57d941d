// Statement texts shared by every kind of message: the SQL fragments of author, quote and
// reactions, and the statements of the reaction tables.
#include "messages/message_store.h"

#include "core/ids.h"
#include "core/sql.h"

namespace kovra {

std::string iso_timestamp_sql(std::string_view expr) {
  std::string out = "to_char(";
  out += expr;
  out += R"(, 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'))";
  return out;
}

std::string message_author_object_sql(std::string_view user_alias) {
  const std::string a(user_alias);
  return "json_build_object('id', " + a + ".id, 'username', " + a + ".username, 'displayName', " + a +
         ".\"displayName\", 'avatarUrl', " + a + ".\"avatarUrl\")";
}

std::string message_author_json_sql(std::string_view author_id_expr, std::string_view user_alias) {
  const std::string a(user_alias);
  return "(select " + message_author_object_sql(a) + " from \"User\" " + a + " where " + a +
         ".id = " + std::string(author_id_expr) + ")";
}

std::string quoted_message_json_sql(std::string_view message_table, std::string_view quoted_id_expr) {
  return "(select json_build_object('id', q.id, 'content', q.content, 'author', "
         "(select json_build_object('displayName', qa.\"displayName\") from \"User\" qa where qa.id = "
         "q.\"authorId\")) from " +
         std::string(message_table) + " q where q.id = " + std::string(quoted_id_expr) + ")";
}

std::string reaction_list_json_sql(std::string_view reaction_table, std::string_view message_column,
                                   std::string_view message_id_expr, std::string_view reaction_alias) {
  const std::string r(reaction_alias);
  return "coalesce((select json_agg(json_build_object('emoji', " + r + ".emoji, 'userId', " + r +
         ".\"userId\") order by " + r + ".\"createdAt\") from " + std::string(reaction_table) + " " + r + " where " +
         r + "." + std::string(message_column) + " = " + std::string(message_id_expr) + "), '[]'::json)";
}

namespace {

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

const ReactionSql& statements(ReactionTable table) {
  static const ReactionSql direct = reaction_sql(R"("directMessageId")");
  static const ReactionSql group = reaction_sql(R"("groupMessageId")");
  static const ReactionSql channel{
      R"(SELECT id FROM "MessageReaction" WHERE "messageId" = $1 AND "userId" = $2 AND emoji = $3)",
      R"(DELETE FROM "MessageReaction" WHERE id = $1)",
      R"(INSERT INTO "MessageReaction" (id, "messageId", "userId", emoji, "createdAt")
                      VALUES ($1, $2, $3, $4, $5::timestamp))",
      "SELECT " + reaction_list_json_sql(R"("MessageReaction")", R"("messageId")", "$1"),
  };
  switch (table) {
    case ReactionTable::direct_message: return direct;
    case ReactionTable::group_message: return group;
    case ReactionTable::channel_message: break;
  }
  return channel;
}

}  // namespace

std::optional<std::string> find_reaction_id(const AppState& state, ReactionTable table, const std::string& message_id,
                                            const std::string& user_id, const std::string& emoji) {
  auto existing = sql_one(state, statements(table).find, {message_id, user_id, emoji});
  if (!existing) return std::nullopt;
  return existing->str(0);
}

void delete_reaction(const AppState& state, ReactionTable table, const std::string& reaction_id) {
  sql_exec(state, statements(table).remove, {reaction_id});
}

void insert_reaction(const AppState& state, ReactionTable table, const std::string& message_id,
                     const std::string& user_id, const std::string& emoji) {
  sql_exec(state, statements(table).insert, {random_uuid_v4(), message_id, user_id, emoji, utc_now_millis_text()});
}

json::Value read_reaction_list(const AppState& state, ReactionTable table, const std::string& message_id) {
  auto row = sql_one(state, statements(table).rows, {message_id});
  return row ? parse_db_json(row->text(0)) : json::Value::array();
}

}  // namespace kovra

// Statement texts shared by every kind of message: the SQL fragments of author, quote and
// reactions, and the statements of the reaction tables.
#include "messages/message_store.h"

#include "core/ids.h"
#include "core/sql.h"

namespace kovra {

// The quoted T and Z are literal text to to_char, which converts no time zone here: the expression
// must already be in UTC for the Z to be true.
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

// The aliases q and qa belong to the subquery. An expression that itself refers to an outer alias
// q would bind to the quoted row instead, so callers need another alias for the quoting message.
std::string quoted_message_json_sql(std::string_view message_table, std::string_view quoted_id_expr) {
  return "(select json_build_object('id', q.id, 'content', q.content, 'author', "
         "(select json_build_object('displayName', qa.\"displayName\") from \"User\" qa where qa.id = "
         "q.\"authorId\")) from " +
         std::string(message_table) + " q where q.id = " + std::string(quoted_id_expr) + ")";
}

// json_agg over no rows gives null rather than an empty list, hence the coalesce to '[]'.
std::string reaction_list_json_sql(std::string_view reaction_table, std::string_view message_column,
                                   std::string_view message_id_expr, std::string_view reaction_alias) {
  const std::string r(reaction_alias);
  return "coalesce((select json_agg(json_build_object('emoji', " + r + ".emoji, 'userId', " + r +
         ".\"userId\") order by " + r + ".\"createdAt\") from " + std::string(reaction_table) + " " + r + " where " +
         r + "." + std::string(message_column) + " = " + std::string(message_id_expr) + "), '[]'::json)";
}

namespace {

// Parameters by statement: lock and rows take the message id; remove takes message id, user id,
// emoji; insert takes the new row's id, message id, user id, emoji and creation time.
struct ReactionSql {
  std::string lock;    // the message row, locked
  std::string remove;  // the user's reaction with the emoji
  std::string insert;
  std::string rows;
};

// FOR NO KEY UPDATE conflicts with itself, which makes toggles of one message queue up, but it
// still lets through the key-share locks that foreign key checks take on the message row.
ReactionSql reaction_sql(std::string_view message_table, std::string_view reaction_table, std::string_view column) {
  const std::string t(reaction_table);
  const std::string c(column);
  return ReactionSql{
      "SELECT 1 FROM " + std::string(message_table) + " WHERE id = $1 FOR NO KEY UPDATE",
      "DELETE FROM " + t + " WHERE " + c + R"( = $1 AND "userId" = $2 AND emoji = $3)",
      "INSERT INTO " + t + " (id, " + c + R"(, "userId", emoji, "createdAt") VALUES ($1, $2, $3, $4, $5::timestamp))",
      "SELECT " + reaction_list_json_sql(t, c, "$1"),
  };
}

// Each set of texts is built once, on the first call, and returned by reference for the life of
// the process. The channel case leaves the switch and shares the final return, so a new enumerator
// without its own case would also get the channel statements.
const ReactionSql& statements(ReactionTable table) {
  static const ReactionSql direct = reaction_sql(R"("DirectMessage")", R"("ChatReaction")", R"("directMessageId")");
  static const ReactionSql group = reaction_sql(R"("ChatGroupMessage")", R"("ChatReaction")", R"("groupMessageId")");
  static const ReactionSql channel = reaction_sql(R"("ChannelMessage")", R"("MessageReaction")", R"("messageId")");
  static const ReactionSql comment = reaction_sql(R"("TaskComment")", R"("TaskCommentReaction")", R"("commentId")");
  switch (table) {
    case ReactionTable::direct_message: return direct;
    case ReactionTable::group_message: return group;
    case ReactionTable::task_comment: return comment;
    case ReactionTable::channel_message: break;
  }
  return channel;
}

}  // namespace

std::optional<ToggledReaction> toggle_reaction(const AppState& state, ReactionTable table,
                                               const std::string& message_id, const std::string& user_id,
                                               const std::string& emoji) {
  const ReactionSql& sql = statements(table);
  const std::string id = random_uuid_v4();
  return sql_transaction(state, [&](pg::Transaction& tx) -> std::optional<ToggledReaction> {
    // Toggles of one message at once each see the one before: without the lock two could find
    // no row and both insert (one failing on the unique index), or both delete the same row.
    if (!sql_one(tx, sql.lock, {message_id})) return std::nullopt;
    ToggledReaction out;
    // The delete doubles as the existence test: zero affected rows means the user had no such
    // reaction, so one is inserted. The id drawn above goes unused when the delete finds a row.
    if (sql_exec(tx, sql.remove, {message_id, user_id, emoji}).affected() == 0) {
      sql_exec(tx, sql.insert, {id, message_id, user_id, emoji, utc_now_millis_text()});
      out.added = true;
    }
    // Read before the transaction ends, while the message row is still locked, so no other toggle
    // can slip in between the change and the list returned with it.
    auto rows = sql_one(tx, sql.rows, {message_id});
    out.rows = rows ? parse_db_json(rows->text(0)) : json::Value::array();
    return out;
  });
}

}  // namespace kovra

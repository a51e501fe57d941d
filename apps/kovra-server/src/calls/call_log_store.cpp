// The statements of a direct call's log: its conversation, its start record and the rewrite at
// the end.
#include "calls/call_log_store.h"

#include "core/ids.h"
#include "core/sql.h"
#include "messages/message_json.h"
#include "messages/message_store.h"

namespace kovra {

namespace {

// Stores a direct call's log as a single message in the pair's conversation: inserted when the
// call starts and rewritten in place when it ends. The conversation has to be found or created
// first, and the later steps address the record by the message id its caller chose. No transaction
// is opened here to span the steps, so each can fail by itself. Reading the record back joins its
// author, so it gives none when either row is gone.
const std::string& call_log_message_sql() {
  static const std::string sql =
      "SELECT json_build_object('id', m.id, 'content', m.content, 'kind', m.kind, "
      "'createdAt', " +
      iso_timestamp_sql(R"(m."createdAt")") + ", 'editedAt', " + iso_timestamp_sql(R"(m."editedAt")") + ", 'author', " +
      message_author_object_sql("u") + ", 'quotedMessage', " +
      quoted_message_json_sql(R"("DirectMessage")", R"(m."quotedMessageId")") +
      R"()::text FROM "DirectMessage" m JOIN "User" u ON u.id = m."authorId" WHERE m.id = $1)";
  return sql;
}

}  // namespace

std::optional<std::string> find_or_create_call_conversation(const AppState& state, const std::string& organization_id,
                                                            const std::string& user_a, const std::string& user_b,
                                                            const std::optional<std::string>& project_id) {
  // IS NOT DISTINCT FROM lets a missing project match a NULL column, which a plain "=" would never
  // do. The pair is compared by position: for users "u9" and "u2" the caller must pass "u2" first,
  // or an existing row is missed.
  static constexpr const char* kSelect =
      R"(SELECT id FROM "DirectConversation" WHERE "organizationId" = $1 AND "userAId" = $2 AND "userBId" = $3
         AND "projectId" IS NOT DISTINCT FROM $4 LIMIT 1)";
  if (auto row = state.db->fetch_optional(kSelect, {organization_id, user_a, user_b, project_id})) return row->str(0);
  // When a concurrent insert wins, DO NOTHING returns no row, so an empty result leads to the
  // second select, which looks for the winner's row.
  if (auto row = state.db->fetch_optional(
          R"(INSERT INTO "DirectConversation" (id, "organizationId", "projectId", "userAId", "userBId",
                                                 "createdAt", "updatedAt")
               VALUES ($1, $2, $3, $4, $5, $6::timestamp, $6::timestamp) ON CONFLICT DO NOTHING RETURNING id)",
          {random_uuid_v4(), organization_id, project_id, user_a, user_b, utc_now_millis_text()}))
    return row->str(0);
  if (auto row = state.db->fetch_optional(kSelect, {organization_id, user_a, user_b, project_id})) return row->str(0);
  return std::nullopt;
}

void insert_call_start_record(const AppState& state, const std::string& message_id, const std::string& conversation_id,
                              const std::string& caller) {
  // The content starts as '0' because the end rewrite puts the duration in seconds into the same
  // column; a missed call keeps '0'.
  state.db->exec(R"(INSERT INTO "DirectMessage" (id, "conversationId", "authorId", content, kind, "createdAt")
                          VALUES ($1, $2, $3, '0', 'CALL_STARTED', $4::timestamp))",
                 {message_id, conversation_id, caller, utc_now_millis_text()});
}

void reopen_call_conversation(const AppState& state, const std::string& conversation_id) {
  // Both hidden flags are columns of this one row, so the caller need not know which side is
  // which.
  state.db->exec(R"(UPDATE "DirectConversation" SET "updatedAt" = $2::timestamp, "userAHidden" = false,
                          "userBHidden" = false WHERE id = $1)",
                 {conversation_id, utc_now_millis_text()});
}

std::uint64_t rewrite_call_record(const AppState& state, const std::string& message_id, const std::string& kind,
                                  const std::string& content) {
  // The count lets the caller skip the update event when the record has been deleted. Nothing
  // checks the earlier kind, so a second rewrite would replace the first.
  return state.db
      ->exec(R"(UPDATE "DirectMessage" SET content = $2, kind = $3 WHERE id = $1)", {message_id, content, kind})
      .affected();
}

std::optional<json::Value> read_call_record_json(const AppState& state, const std::string& message_id) {
  if (auto row = state.db->fetch_optional(call_log_message_sql(), {message_id})) return parse_db_json(row->text(0));
  return std::nullopt;
}

}  // namespace kovra

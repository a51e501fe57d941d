// The call log of a direct call: its start record in the pair's conversation and the rewrite of
// that record when the call ends.
#include "calls/calls.h"
#include "calls/calls_internal.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/ids.h"
#include "core/sql.h"
#include "messages/message_store.h"
#include "stream/emit.h"

#include <algorithm>

namespace kovra {

namespace {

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

std::optional<json::Value> call_log_message_json(const AppState& state, const std::string& message_id) {
  std::optional<json::Value> out;
  attempt([&] {
    if (auto row = state.db->fetch_optional(call_log_message_sql(), {message_id})) out = parse_db_json(row->text(0));
  });
  return out;
}

struct LogTarget {
  std::string caller;
  std::string callee;
  std::optional<std::string> project_id;
  std::string conversation_id;
};

void announce_call_log(const AppState& state, const LogTarget& t, const ServerEvent& event) {
  emit_to_users(state, {t.caller, t.callee}, event);
}

// The end rewrite of a written start record.
void rewrite_call_log(const AppState& state, const LogTarget& t, const std::string& message_id, const std::string& kind,
                      const std::string& content) {
  std::uint64_t changed = 0;
  if (!attempt([&] {
        changed = state.db
                      ->exec(R"(UPDATE "DirectMessage" SET content = $2, kind = $3 WHERE id = $1)",
                             {message_id, content, kind})
                      .affected();
      }) ||
      changed == 0)
    return;
  auto message = call_log_message_json(state, message_id);
  if (!message) return;
  announce_call_log(state, t,
                    events::direct_updated(t.conversation_id, t.project_id, std::move(*message),
                                           events::DirectForm::call_log));
}

// The pair's conversation of the call's scope, created when missing. A creation that loses to a
// concurrent one reads the winner's row.
std::optional<std::string> call_conversation(const AppState& state, const std::string& organization_id,
                                             const LogTarget& t) {
  const std::string& a = std::min(t.caller, t.callee);
  const std::string& b = std::max(t.caller, t.callee);
  static constexpr const char* kSelect =
      R"(SELECT id FROM "DirectConversation" WHERE "organizationId" = $1 AND "userAId" = $2 AND "userBId" = $3
         AND "projectId" IS NOT DISTINCT FROM $4 LIMIT 1)";
  std::optional<std::string> id;
  attempt([&] {
    if (auto row = state.db->fetch_optional(kSelect, {organization_id, a, b, t.project_id})) {
      id = row->str(0);
      return;
    }
    if (auto row = state.db->fetch_optional(
            R"(INSERT INTO "DirectConversation" (id, "organizationId", "projectId", "userAId", "userBId",
                                                 "createdAt", "updatedAt")
               VALUES ($1, $2, $3, $4, $5, $6::timestamp, $6::timestamp) ON CONFLICT DO NOTHING RETURNING id)",
            {random_uuid_v4(), organization_id, t.project_id, a, b, utc_now_millis_text()})) {
      id = row->str(0);
      return;
    }
    if (auto row = state.db->fetch_optional(kSelect, {organization_id, a, b, t.project_id})) id = row->str(0);
  });
  return id;
}

}  // namespace

namespace calls_internal {

// The start record of a direct call (the room's log state is `writing`). An end of the call that
// came meanwhile is applied once the record is known.
void post_call_start_log(const AppState& state, const CallRoomPtr& room) {
  LogTarget t;
  std::string organization_id;
  std::optional<std::string> conversation_id;
  {
    RoomEdit edit(state, room);
    if (room->kind != "direct" || !room->caller || !room->callee) {
      room->log_state = CallRoom::LogState::none;
      room->pending_log_end.reset();
      return;
    }
    t.caller = *room->caller;
    t.callee = *room->callee;
    t.project_id = room->project_id;
    organization_id = room->organization_id;
    conversation_id = room->conversation_id;
  }
  auto give_up = [&] {
    RoomEdit edit(state, room);
    room->log_state = CallRoom::LogState::none;
    room->pending_log_end.reset();
  };
  if (!conversation_id) {
    conversation_id = call_conversation(state, organization_id, t);
    if (!conversation_id) return give_up();
    RoomEdit edit(state, room);
    room->conversation_id = conversation_id;
  }
  t.conversation_id = *conversation_id;

  const std::string message_id = random_uuid_v4();
  if (!attempt([&] {
        state.db->exec(R"(INSERT INTO "DirectMessage" (id, "conversationId", "authorId", content, kind, "createdAt")
                          VALUES ($1, $2, $3, '0', 'CALL_STARTED', $4::timestamp))",
                       {message_id, t.conversation_id, t.caller, utc_now_millis_text()});
      }))
    return give_up();
  auto message = call_log_message_json(state, message_id);
  if (!message) return give_up();
  std::optional<std::pair<std::string, std::string>> pending;
  {
    RoomEdit edit(state, room);
    room->log_message_id = message_id;
    room->log_state = CallRoom::LogState::written;
    pending = std::move(room->pending_log_end);
    room->pending_log_end.reset();
  }
  if (attempt([&] {
        state.db->exec(R"(UPDATE "DirectConversation" SET "updatedAt" = $2::timestamp, "userAHidden" = false,
                          "userBHidden" = false WHERE id = $1)",
                       {t.conversation_id, utc_now_millis_text()});
      }))
    announce_call_log(state, t,
                      events::direct_created(t.conversation_id, t.project_id, std::move(*message),
                                             events::DirectForm::call_log));
  if (pending) rewrite_call_log(state, t, message_id, pending->first, pending->second);
}

// The end record of a direct call: rewritten now when the start record is written, handed to its
// writer while it is still being written, nothing without one.
void post_call_end_log(const AppState& state, const CallRoomPtr& room) {
  LogTarget t;
  std::string message_id;
  std::string kind;
  std::string content;
  {
    RoomEdit edit(state, room);
    if (room->kind != "direct" || !room->caller || !room->callee) return;
    if (room->answered_at) {
      kind = "CALL_ENDED";
      content = std::to_string(call_duration_seconds(*room->answered_at, now_millis()));
    } else {
      kind = "CALL_MISSED";
      content = "0";
    }
    if (room->log_state == CallRoom::LogState::writing) {
      room->pending_log_end.emplace(kind, content);
      return;
    }
    if (room->log_state != CallRoom::LogState::written || !room->log_message_id || !room->conversation_id) return;
    message_id = *room->log_message_id;
    t = LogTarget{*room->caller, *room->callee, room->project_id, *room->conversation_id};
  }
  rewrite_call_log(state, t, message_id, kind, content);
}

}  // namespace calls_internal

}  // namespace kovra

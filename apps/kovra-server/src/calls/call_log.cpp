// The call log of a direct call: its start record in the pair's conversation and the rewrite of
// that record when the call ends.
#include "calls/call_log_store.h"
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

std::optional<json::Value> call_log_message_json(const AppState& state, const std::string& message_id) {
  std::optional<json::Value> out;
  attempt([&] { out = read_call_record_json(state, message_id); });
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
  if (!attempt([&] { changed = rewrite_call_record(state, message_id, kind, content); }) || changed == 0) return;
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
  std::optional<std::string> id;
  attempt([&] { id = find_or_create_call_conversation(state, organization_id, a, b, t.project_id); });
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
  if (!attempt([&] { insert_call_start_record(state, message_id, t.conversation_id, t.caller); })) return give_up();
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
  if (attempt([&] { reopen_call_conversation(state, t.conversation_id); }))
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

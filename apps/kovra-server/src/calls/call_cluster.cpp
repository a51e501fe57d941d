// Calls in cluster mode: every running call is a row of kovra_cluster.call holding the room's
// state, locked by each section that changes the room; each server keeps a copy of every room in
// its registry, brought up to date by the "C" notices of the others. Timers stay with the server
// that set them; their outcome is decided under the row's lock, so a timer another server took
// over, or one that fires after the call was answered elsewhere, changes nothing more.
#include "calls/call_events.h"
#include "calls/call_room_store.h"
#include "calls/calls.h"
#include "calls/calls_internal.h"
#include "core/body.h"
#include "core/clock.h"
#include "stream/cluster.h"

#include <chrono>
#include <unordered_set>

namespace kovra {

namespace {

json::Value opt_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

std::optional<std::string> read_opt(const json::Value& object, std::string_view key) {
  const json::Value* v = find_member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> read_int(const json::Value& object, std::string_view key) {
  const json::Value* v = find_member(object, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<std::int64_t>();
}

json::Value field_or(const json::Value& array, std::size_t i, json::Value fallback) {
  return array.is_array() && array.size() > i ? array[i] : fallback;
}

}  // namespace

namespace calls_internal {

// The room as its row holds it; the caller holds the room's lock. Everything but the id, the
// ring timer and the version.
std::string room_state_text(const CallRoom& room) {
  json::Value participants = json::Value::array();
  for (const auto& p : room.participants)
    participants.push_back(json::Value::array({p.user_id, p.muted, p.deafened, p.video, p.screen, p.rewind}));
  json::Value invited = json::Value::array();
  for (const auto& id : room.invited) invited.push_back(id);
  json::Value pending;
  if (room.pending_log_end) pending = json::Value::array({room.pending_log_end->first, room.pending_log_end->second});
  return json::write(json_object({
      {"kind", room.kind},
      {"organizationId", room.organization_id},
      {"projectId", opt_text(room.project_id)},
      {"channelId", opt_text(room.channel_id)},
      {"groupId", opt_text(room.group_id)},
      {"caller", opt_text(room.caller)},
      {"callee", opt_text(room.callee)},
      {"participants", std::move(participants)},
      {"invited", std::move(invited)},
      {"answeredAt", room.answered_at ? json::Value(*room.answered_at) : json::Value()},
      {"conversationId", opt_text(room.conversation_id)},
      {"logMessageId", opt_text(room.log_message_id)},
      {"logState", static_cast<int>(room.log_state)},
      {"pendingLogEnd", std::move(pending)},
      {"ended", room.ended},
      {"ringAt", room.ring_at ? json::Value(*room.ring_at) : json::Value()},
  }));
}

// Takes the state of a row into the room; the caller holds the room's lock.
void load_room_state(CallRoom& room, const json::Value& state) {
  if (!state.is_object()) return;
  room.kind = read_opt(state, "kind").value_or("");
  room.organization_id = read_opt(state, "organizationId").value_or("");
  room.project_id = read_opt(state, "projectId");
  room.channel_id = read_opt(state, "channelId");
  room.group_id = read_opt(state, "groupId");
  room.caller = read_opt(state, "caller");
  room.callee = read_opt(state, "callee");
  room.participants.clear();
  if (const json::Value* list = find_member(state, "participants"); list && list->is_array()) {
    for (const auto& p : *list) {
      if (!p.is_array() || p.empty() || !p[0].is_string()) continue;
      CallParticipant participant{p[0].get<std::string>()};
      participant.muted = field_or(p, 1, false);
      participant.deafened = field_or(p, 2, false);
      participant.video = field_or(p, 3, false);
      participant.screen = field_or(p, 4, false);
      const json::Value rewind = field_or(p, 5, 0);
      participant.rewind = rewind.is_number_unsigned() ? rewind.get<std::uint64_t>() : 0;
      room.participants.push_back(std::move(participant));
    }
  }
  room.invited.clear();
  if (const json::Value* list = find_member(state, "invited"); list && list->is_array())
    for (const auto& id : *list)
      if (id.is_string()) room.invited.push_back(id.get<std::string>());
  room.answered_at = read_int(state, "answeredAt");
  room.conversation_id = read_opt(state, "conversationId");
  room.log_message_id = read_opt(state, "logMessageId");
  switch (read_int(state, "logState").value_or(0)) {
    case 1: room.log_state = CallRoom::LogState::writing; break;
    case 2: room.log_state = CallRoom::LogState::written; break;
    default: room.log_state = CallRoom::LogState::none;
  }
  room.pending_log_end.reset();
  if (const json::Value* p = find_member(state, "pendingLogEnd");
      p && p->is_array() && p->size() == 2 && (*p)[0].is_string() && (*p)[1].is_string())
    room.pending_log_end.emplace((*p)[0].get<std::string>(), (*p)[1].get<std::string>());
  const json::Value* ended = find_member(state, "ended");
  room.ended = ended && ended->is_boolean() && ended->get<bool>();
  room.ring_at = read_int(state, "ringAt");
}

}  // namespace calls_internal

namespace {

// The key that makes a call the only running one of its pair, voice channel or chat group.
std::optional<std::string> live_key(const CallRoom& room) {
  if (room.kind == "direct" && room.caller && room.callee) {
    const auto& [a, b] = std::minmax(*room.caller, *room.callee);
    return "d:" + room.organization_id + ":" + a + ":" + b;
  }
  if (room.kind == "channel" && room.channel_id) return "c:" + *room.channel_id;
  if (room.kind == "group" && room.group_id) return "g:" + *room.group_id;
  return std::nullopt;
}

void announce_room(const AppState& state, const std::string& id, std::int64_t version, const std::string& text) {
  state.cluster->publish(ClusterNotice::call_room(id, version, text));
}

// The copy of a room as its row holds it (version `version`), in this server's registry: added,
// brought up to date, or taken out once ended. Null for an ended room.
CallRoomPtr apply_room(const AppState& state, const std::string& id, std::int64_t version, const json::Value& text) {
  CallRegistry& registry = *state.calls;
  Lock lock(registry.mu);
  CallRoomPtr room;
  for (const auto& [rid, r] : registry.rooms)
    if (rid == id) room = r;
  const bool known = room != nullptr;
  if (!known) {
    room = std::make_shared<CallRoom>();
    room->id = id;
  }
  bool ended = false;
  std::optional<std::string> channel_id;
  std::optional<std::string> group_id;
  {
    Lock room_lock(room->mu);
    if (!known || version > room->version) {
      load_room_state(*room, text);
      room->version = version;
    }
    ended = room->ended;
    if (ended) cancel_ring_timer(*room);
    channel_id = room->channel_id;
    group_id = room->group_id;
  }
  const auto unmap = [&](std::unordered_map<std::string, std::string>& map, const std::optional<std::string>& key) {
    if (!key) return;
    if (auto it = map.find(*key); it != map.end() && it->second == id) map.erase(it);
  };
  if (ended) {
    std::erase_if(registry.rooms, [&](const auto& pair) { return pair.first == id; });
    unmap(registry.channel_calls, channel_id);
    unmap(registry.group_calls, group_id);
    return nullptr;
  }
  if (!known) registry.rooms.emplace_back(id, room);
  if (channel_id) registry.channel_calls[*channel_id] = id;
  if (group_id) registry.group_calls[*group_id] = id;
  return room;
}

void apply_room_notice(const AppState& state, const json::Value& body) {
  const auto id = read_opt(body, "id");
  const auto version = read_int(body, "v");
  const json::Value* text = find_member(body, "state");
  if (id && version && text) apply_room(state, *id, *version, *text);
}

// After a reconnection: the running rooms as the database holds them; copies of rooms that ended
// meanwhile go.
void reload_rooms(const AppState& state) {
  std::unordered_set<std::string> live;
  for (const auto& call : read_live_calls(state)) {
    if (!call.state) continue;
    live.insert(call.id);
    apply_room(state, call.id, call.version, *call.state);
  }
  Lock lock(state.calls->mu);
  std::erase_if(state.calls->rooms, [&](const auto& pair) { return !live.contains(pair.first); });
  std::erase_if(state.calls->channel_calls, [&](const auto& pair) { return !live.contains(pair.second); });
  std::erase_if(state.calls->group_calls, [&](const auto& pair) { return !live.contains(pair.second); });
}

// The rooms of a server gone are this server's now: their ring time-outs run here.
void take_over_rooms(const AppState& state, const std::string& gone) {
  for (const auto& id : take_over_call_rows(state, state.cluster->server_id(), gone)) {
    CallRoomPtr room = find_call(*state.calls, id);
    if (!room) continue;
    Lock lock(room->mu);
    if (room->ended || room->answered_at || !room->ring_at || room->ring_timer) continue;
    const auto left = std::max<std::int64_t>(0, *room->ring_at - now_millis());
    arm_ring_timer(state, room, std::chrono::milliseconds(left));
  }
}

}  // namespace

namespace calls_internal {

CallRoomPtr claim_call(const AppState& state, const CallRoomPtr& fresh) {
  std::optional<std::string> key;
  std::string text;
  {
    Lock lock(fresh->mu);
    key = live_key(*fresh);
    text = room_state_text(*fresh);
  }
  if (!key) return fresh;
  try {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (insert_call_row(state, fresh->id, *key, state.cluster->server_id(), text)) {
        {
          Lock lock(fresh->mu);
          fresh->version = 1;
        }
        announce_room(state, fresh->id, 1, text);
        return fresh;
      }
      // Another server's start won: its room is the call (unless it ended meanwhile).
      auto existing = read_call_by_key(state, *key);
      if (!existing) continue;
      if (!existing->state) break;
      if (CallRoomPtr room = apply_room(state, existing->id, existing->version, *existing->state)) return room;
    }
  } catch (const std::exception&) {
    // Without the database the room runs on this server alone.
  }
  return fresh;
}

}  // namespace calls_internal

RoomEdit::RoomEdit(const AppState& state, const CallRoomPtr& room) : state_(state), room_(*room) {
  if (state.cluster) {
    try {
      lease_.emplace(state.db->acquire());
      tx_ = lease_->begin();
      auto row = lock_call_row(*tx_, room_.id);
      if (!row) {
        // A room the database does not hold (it could not be written): this server's alone.
        tx_.reset();
        lease_.reset();
      } else {
        const std::int64_t version = row->version;
        auto text = version > 0 ? json::parse(row->state) : std::nullopt;
        lock_ = std::unique_lock(room_.mu);
        if (text && version > room_.version) {
          load_room_state(room_, *text);
          room_.version = version;
        }
        before_ = room_state_text(room_);
        return;
      }
    } catch (const std::exception&) {
      tx_.reset();
      lease_.reset();
    }
  }
  lock_ = std::unique_lock(room_.mu);
}

RoomEdit::~RoomEdit() {
  if (!tx_) return;
  const std::string after = room_state_text(room_);
  const bool ended = room_.ended;
  const std::string id = room_.id;
  lock_.unlock();
  if (after == before_) return;  // the transaction rolls back: nothing to write
  try {
    const auto written = write_call_row(*tx_, id, after, ended);
    tx_->commit();
    if (!written) return;
    const std::int64_t version = *written;
    {
      Lock lock(room_.mu);
      room_.version = std::max(room_.version, version);
    }
    announce_room(state_, id, version, after);
  } catch (const std::exception&) {
    // The database failed: the others keep the state they had.
  }
}

void add_call_cluster_steps(ClusterBus& bus) {
  bus.on(ClusterNoticeKind::call_room, apply_room_notice);
  bus.on_resync(reload_rooms);
  bus.on_server_gone(take_over_rooms);
}

}  // namespace kovra

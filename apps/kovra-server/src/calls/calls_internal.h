// The helpers the call sources share: registry and room steps, guards, the call log, ending and
// leaving, and the chat group read of a group call. Only the call sources include this.
#pragma once

#include "access/perm_key.h"
#include "calls/call_group_store.h"
#include "calls/calls.h"
#include "core/state.h"
#include "json/json.h"
#include "stream/client_event.h"
#include "text/strings.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kovra {

namespace calls_internal {

using Lock = std::lock_guard<std::mutex>;

json::Value opt_json(const std::optional<std::string>& text);
using platform::text::contains;
CallRoomPtr new_call_room(std::string kind, std::string organization_id);

// ---- registry operations (the registry lock is held, except by snapshot_calls) ----

CallRoomPtr find_registered(const std::vector<std::pair<std::string, CallRoomPtr>>& rooms,
                            const std::optional<std::string>& call_id);
void register_call(CallRegistry& registry, const CallRoomPtr& room);
// Takes the registry lock.
std::vector<CallRoomPtr> snapshot_calls(CallRegistry& registry);
CallRoomPtr find_direct_call(const CallRegistry& registry, const std::string& organization_id, const std::string& a,
                             const std::string& b);
std::optional<std::string> mapped_id(const std::unordered_map<std::string, std::string>& map, const std::string& key);

// ---- room operations (the room lock is held) ----

CallParticipant* participant_of(CallRoom& room, const std::string& user_id);

struct MediaState {
  json::Value muted = false;
  json::Value deafened = false;
  json::Value video = false;
  json::Value screen = false;
  std::uint64_t rewind = 0;
};

MediaState media_of(const CallParticipant& p);
void store_media(CallParticipant& p, const MediaState& m);
void set_participant_state(CallRoom& room, const std::string& user_id, const MediaState& media);
std::vector<std::string> participant_ids(const CallRoom& room);
void cancel_ring_timer(CallRoom& room);
bool is_invited(const CallRoom& room, const std::string& user_id);
void mark_answered_if_joined(CallRoom& room);
bool claim_end(CallRoom& room);

// ---- guards ----

bool has_call_permission(const AppState& state, const std::string& organization_id, const std::string& user_id,
                         PermKey key, const std::optional<std::string>& channel_id);
void ack_permission_denied(const Event& e);
// {"ok": true, "call"}.
void ack_call(const Event& e, const CallRoomPtr& room);

// ---- call log (no lock held by the caller) ----

void post_call_start_log(const AppState& state, const CallRoomPtr& room);
void post_call_end_log(const AppState& state, const CallRoomPtr& room);

// ---- voice presence, ending and leaving (no lock held by the caller) ----

void spawn_voice_presence(const AppState& state, std::string organization_id, std::string channel_id,
                          std::string call_id, json::Value participants);
void finish_call(const AppState& state, const CallRoomPtr& room, const char* reason,
                 std::optional<std::vector<std::string>> recipients);
void leave_call(const AppState& state, const CallRoomPtr& room, const std::string& user_id);
void leave_other_calls(const AppState& state, const std::string& user_id, const std::string& keep_id);

// ---- cluster mode ----

// The room as its row of kovra_cluster.call holds it, and back; the caller holds the room's lock.
std::string room_state_text(const CallRoom& room);
void load_room_state(CallRoom& room, const json::Value& state);
// Registers a new room in the database under the key of its pair, voice channel or chat group:
// returns it, or the running room another server registered under that key first (now in this
// server's registry as well). The room itself when the database cannot be written.
CallRoomPtr claim_call(const AppState& state, const CallRoomPtr& fresh);
// claim_call for a room registered here already: when another server's room wins, this one
// leaves the registry and the winner is returned.
CallRoomPtr claim_registered_call(const AppState& state, const CallRoomPtr& fresh);
// Starts the ring time-out of a direct call after `delay`; the caller holds the room's lock.
void arm_ring_timer(const AppState& state, const CallRoomPtr& room, std::chrono::milliseconds delay);

// ---- group calls ----

// The group's project, home flag and member ids (GroupForCall) when the user is a member of that
// group of the organization; none when the read fails.
std::optional<GroupForCall> read_group_for_call(const AppState& state, const std::string& group_id,
                                                const std::string& organization_id, const std::string& user_id);
bool may_join_group(const AppState& state, const GroupForCall& group, const std::string& organization_id,
                    const std::string& user_id);

}  // namespace calls_internal

using namespace calls_internal;

}  // namespace kovra

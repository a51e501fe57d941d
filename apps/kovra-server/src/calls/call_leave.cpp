// Ending calls and taking users out of them, and the call-leave grace after a user's last socket
// closed.
#include "calls/call_events.h"
#include "calls/calls.h"
#include "calls/calls_internal.h"
#include "core/body.h"
#include "stream/emit.h"
#include "stream/presence.h"

#include <chrono>

namespace kovra {

namespace {

// Takes users out of calls and closes calls that are over. The grace timer, a switch to another
// call and a removal from a group all go through leave_call, which edits the room, decides whether
// the call ends, and then either runs finish_call or tells those who remain. The registry lock and
// a room's lock are taken in separate blocks, and events go out after those blocks. Each grace
// timer carries a sequence number, so an old one cannot remove the entry of its successor.
constexpr auto kLeaveGrace = std::chrono::milliseconds(3000);

void call_leave_grace(const AppState& state, const std::string& user_id, std::uint64_t seq) {
  {
    Lock lock(state.calls->mu);
    auto it = state.calls->leave_timers.find(user_id);
    // A timer may already be running when a newer one replaces it. If timer 7 runs while the entry
    // holds 8, the entry stays, so timer 8 can still be cancelled.
    if (it != state.calls->leave_timers.end() && it->second.seq == seq) state.calls->leave_timers.erase(it);
  }
  {
    Lock lock(state.presence->mu);
    // Cancelling may come too late for a callback that has begun, so an open socket is checked
    // here once more before the user is taken out.
    if (state.presence->connected_locked(user_id)) return;
  }
  // The loop walks a snapshot because leave_call can remove rooms from the registry. Unanswered
  // invitations count too, so a user who has gone does not keep ringing.
  for (const auto& room : snapshot_calls(*state.calls)) {
    bool in_call = false;
    {
      Lock lock(room->mu);
      in_call = has_participant(*room, user_id) || is_invited(*room, user_id);
    }
    if (in_call) leave_call(state, room, user_id);
  }
}

}  // namespace

namespace calls_internal {

// ---- ending and leaving ----

// Everything an end does after it was claimed: the ring timer, the registry, the call log, the
// maps, the channel's voice presence and "call:ended" (to `recipients`, else to whoever is in the
// call now).
void finish_call(const AppState& state, const CallRoomPtr& room, const char* reason,
                 std::optional<std::vector<std::string>> recipients) {
  std::string id;
  std::string organization_id;
  std::optional<std::string> channel_id;
  std::optional<std::string> group_id;
  {
    Lock lock(room->mu);
    cancel_ring_timer(*room);
    id = room->id;
  }
  {
    Lock lock(state.calls->mu);
    std::erase_if(state.calls->rooms, [&](const auto& pair) { return pair.first == id; });
  }
  // Runs outside the lock blocks because it edits the room itself and may write to the database.
  post_call_end_log(state, room);
  {
    Lock lock(room->mu);
    organization_id = room->organization_id;
    channel_id = room->channel_id;
    group_id = room->group_id;
  }
  bool channel_removed = false;
  {
    Lock lock(state.calls->mu);
    if (group_id) {
      auto it = state.calls->group_calls.find(*group_id);
      // The group may already point to a newer call, so the entry is erased only if it still names
      // this one. The channel map below follows the same rule.
      if (it != state.calls->group_calls.end() && it->second == id) state.calls->group_calls.erase(it);
    }
    if (channel_id) {
      auto it = state.calls->channel_calls.find(*channel_id);
      if (it != state.calls->channel_calls.end() && it->second == id) {
        state.calls->channel_calls.erase(it);
        channel_removed = true;
      }
    }
  }
  // The empty array clears the channel's presence. It is sent only if this call was still the
  // channel's, or it would wipe out the presence of a newer call.
  if (channel_removed) spawn_voice_presence(state, organization_id, *channel_id, id, json::Value::array());
  if (!recipients) {
    Lock lock(room->mu);
    recipients = call_audience(*room);
  }
  emit_to_users(state, *recipients, events::call_ended(id, reason));
}

void leave_call(const AppState& state, const CallRoomPtr& room, const std::string& user_id) {
  std::vector<std::string> before;
  std::string id;
  bool ends = false;
  bool claimed = false;
  {
    RoomEdit edit(state, room);
    // Taken before the removal, so that the user who leaves is also told if the call ends.
    before = call_audience(*room);
    std::erase_if(room->participants, [&](const CallParticipant& p) { return p.user_id == user_id; });
    remove_invitee(*room, user_id);
    // A direct call with one participant and nobody invited is over, but a caller still waiting
    // for an answer has one invitee and goes on. A group call ends only when its last participant
    // leaves, even if invitations are open.
    ends = room->participants.empty() ||
           (room->kind == "direct" && room->participants.size() == 1 && room->invited.empty());
    // The end is claimed within the same edit as the removal. When two ends meet, only the one
    // that gets the claim runs finish_call, and the other returns silently.
    if (ends) claimed = claim_end(*room);
    id = room->id;
  }
  if (ends) {
    if (claimed) finish_call(state, room, "ended", std::move(before));
    return;
  }
  std::vector<std::string> audience;
  {
    Lock lock(room->mu);
    // Read again after the removal, so "left" goes to those who remain. The callers that need to
    // tell the leaving user do so themselves.
    audience = call_audience(*room);
  }
  emit_to_users(state, audience, events::call_left(id, user_id));
  broadcast_call_state(state, room);
}

void leave_other_calls(const AppState& state, const std::string& user_id, const std::string& keep_id) {
  for (const auto& room : snapshot_calls(*state.calls)) {
    std::string id;
    {
      Lock lock(room->mu);
      // Only calls the user takes part in are left; mere invitations to other calls stay open.
      if (room->id == keep_id || !has_participant(*room, user_id)) continue;
      id = room->id;
    }
    leave_call(state, room, user_id);
    emit_to_users(state, {user_id}, events::call_ended(id, "switched"));
  }
}
}  // namespace calls_internal

void remove_user_from_group_call(const AppState& state, const std::string& group_id, const std::string& user_id) {
  CallRoomPtr room = find_group_call(state, group_id);
  if (!room) return;
  std::string id;
  {
    Lock lock(room->mu);
    if (!has_participant(*room, user_id) && !is_invited(*room, user_id)) return;
    id = room->id;
  }
  leave_call(state, room, user_id);
  emit_to_users(state, {user_id}, events::call_ended(id, "left"));
}
void start_call_leave_grace(const AppState& state, const std::string& user_id) {
  CallRegistry::LeaveTimer entry;
  {
    Lock lock(state.calls->mu);
    // The number is drawn before the timer is made because the callback captures it.
    entry.seq = ++state.calls->leave_seq;
  }
  entry.timer =
      runtime().after(kLeaveGrace, [state, user_id, seq = entry.seq] { call_leave_grace(state, user_id, seq); });
  Lock lock(state.calls->mu);
  auto [it, inserted] = state.calls->leave_timers.try_emplace(user_id);
  // Overwriting the entry is not relied on to stop the older timer, so it is cancelled first. Each
  // user keeps at most one entry.
  if (!inserted) it->second.cancel();
  it->second = std::move(entry);
}

void cancel_call_leave_grace(const AppState& state, const std::string& user_id) {
  Lock lock(state.calls->mu);
  auto it = state.calls->leave_timers.find(user_id);
  if (it != state.calls->leave_timers.end()) {
    it->second.cancel();
    state.calls->leave_timers.erase(it);
  }
}

}  // namespace kovra

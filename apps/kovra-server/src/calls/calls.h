// Voice and video calls: the in-memory call state, the call JSON and broadcasts, and the services
// other modules use (chat groups ring new members into a running group call and take leavers
// out of it; project administration takes a removed member out of the project's calls).
//
// Calls are never stored: the registry starts empty and every call ends with the process. The
// only traces in the database are the call-log message of a direct call and the chat group of a
// voice channel's call.
#pragma once

#include "calls/call_rules.h"
#include "core/state.h"
#include "http/runtime.h"
#include "json/json.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kovra {

namespace json = platform::json;

// One user in a call. The four media flags hold the JSON value last accepted from the client
// (normally a boolean) and are sent on unchanged.
struct CallParticipant {
  std::string user_id;
  json::Value muted = false;
  json::Value deafened = false;
  json::Value video = false;
  json::Value screen = false;
  std::uint64_t rewind = 0;
};

// One running call. Every field is read and changed under `mu`; the registry's lock may be held
// while `mu` is taken, never the reverse, and neither is held across a query, an emit or a wait.
struct CallRoom {
  std::mutex mu;
  // Held by broadcast_call_state from reading the room to queueing its state, so that the states
  // of one room reach every client in the order they were read. Taken before `mu`, never while
  // holding it.
  std::mutex broadcast_mu;
  std::string id;    // random UUID v4, lower-case hyphenated
  std::string kind;  // "direct", "group" or "channel"
  std::string organization_id;
  std::optional<std::string> project_id;            // direct calls started in a project's scope
  std::optional<std::string> channel_id;            // channel calls
  std::optional<std::string> group_id;              // group calls
  std::optional<std::string> caller;                // direct calls; the starter of a group call
  std::optional<std::string> callee;                // direct calls
  std::vector<CallParticipant> participants;        // join order, one record per user
  std::vector<std::string> invited;                 // rung or invited, not yet joined or declined
  std::optional<std::int64_t> answered_at;          // ms since the epoch; set once
  std::optional<platform::http::Timer> ring_timer;  // direct calls until answered or ended
  std::optional<std::string> conversation_id;       // direct calls: the conversation of the call log
  std::optional<std::string> log_message_id;        // direct calls: the call-log message
  bool ended = false;                               // set by the first end of the call; later ends do nothing
  // The call log's start record: being written (from the creation of a direct call until its
  // write has finished), written, or none. An end that comes while it is being written leaves
  // its (kind, content) here for the writer to apply.
  enum class LogState { none, writing, written };
  LogState log_state = LogState::none;
  std::optional<std::pair<std::string, std::string>> pending_log_end;
  // Cluster mode: when an unanswered direct call stops ringing (ms since the epoch), and the
  // version of the room's row this copy holds.
  std::optional<std::int64_t> ring_at;
  std::int64_t version = 0;
};

using CallRoomPtr = std::shared_ptr<CallRoom>;

// The room's lock for a section that may change the room. In cluster mode the room's row is
// locked and read first (so that the sections of every server on one call run one after the
// other, each on the latest state) and, when the section changed the room, written back and
// sent to the other servers once the room's lock is released again.
class RoomEdit {
 public:
  RoomEdit(const AppState& state, const CallRoomPtr& room);
  ~RoomEdit();
  RoomEdit(const RoomEdit&) = delete;
  RoomEdit& operator=(const RoomEdit&) = delete;

 private:
  const AppState& state_;
  CallRoom& room_;
  std::optional<pg::Lease> lease_;
  std::unique_ptr<pg::Transaction> tx_;
  std::string before_;
  std::unique_lock<std::mutex> lock_;
};

// In-memory call state, behind its own lock. The lock may be held while a call room's lock is
// taken, never the reverse; it is never held together with the presence lock, nor across a
// query, an emit or any other wait.
struct CallRegistry {
  std::mutex mu;
  // Every running call in registration order, at most one pair per call id.
  std::vector<std::pair<std::string, CallRoomPtr>> rooms;
  // The running call of each voice channel and of each chat group (call ids; a missing room in
  // `rooms` counts as no call).
  std::unordered_map<std::string, std::string> channel_calls;
  std::unordered_map<std::string, std::string> group_calls;
  // The pending call-leave task of each user whose last socket has closed: at most one per user.
  // A new socket of the user cancels it; a new last disconnect replaces (and cancels) it.
  struct LeaveTimer {
    platform::http::Timer timer;
    std::uint64_t seq = 0;  // tells the task its own entry from a newer one
    void cancel() { timer.cancel(); }
  };
  std::unordered_map<std::string, LeaveTimer> leave_timers;
  std::uint64_t leave_seq = 0;
};
// The state's `calls` slot holds it.
template <>
struct SlotContent<CallsSlot> {
  using type = CallRegistry;
};

// ---- lookups ---------------------------------------------------------------------------------

// The registered room with that id, or null. Takes the registry lock.
CallRoomPtr find_call(CallRegistry& registry, const std::string& call_id);

// The running call of a chat group: its own entry, else (for the chat group of a voice channel's
// call) the call of the group's channel. Null when there is none or the lookup fails.
CallRoomPtr find_group_call(const AppState& state, const std::string& group_id);

// ---- room operations (the caller holds the room's lock) --------------------------------------

bool has_participant(const CallRoom& room, const std::string& user_id);
void add_participant(CallRoom& room, const std::string& user_id);
// Appends the user to `invited` unless listed already.
void add_call_invitee(CallRoom& room, const std::string& user_id);
// Removes every occurrence of the user from `invited`.
void remove_invitee(CallRoom& room, const std::string& user_id);
// Participants' ids in order, then the invitees' (a user in both lists appears twice).
std::vector<std::string> call_audience(const CallRoom& room);

// ---- ringing, JSON and broadcasts (no lock held by the caller) -------------------------------

// "reject" (no open socket, no row, a failed read, or INVISIBLE), "silent" (BUSY) or "ring".
std::string ring_preference(const AppState& state, const std::string& user_id);
// One (user id, preference) pair per id, in order.
std::vector<std::pair<std::string, std::string>> ring_preferences(const AppState& state,
                                                                  const std::vector<std::string>& user_ids);

// The user's display name from the cache, else read and cached; "" when none can be read.
std::string call_user_display_name(const AppState& state, const std::string& user_id);

// The call as clients see it: {"id", "kind", "organizationId", "projectId", "channelId",
// "groupId", "caller", "callee", "participants", "invited"}.
json::Value call_to_json(const AppState& state, const CallRoomPtr& room);

// "call:state" {"call"} to the participants and invitees; for a channel call also the
// "voice:presence" refresh to the channel's viewers (in the background).
void broadcast_call_state(const AppState& state, const CallRoomPtr& room);

// ---- chat group events -----------------------------------------------------------------------

// "group:created" (when `created`) or "group:updated" with the group JSON `group` to each of the
// receivers, its "lastReadAt" the receiver's own read mark of the group (null for one without a
// mark, or for all when the marks cannot be read): the JSON was read for one viewer, and another
// member must not get that viewer's mark. Receivers who share a mark share one event.
void emit_chat_group(const AppState& state, const std::vector<std::string>& receivers, const std::string& group_id,
                     const json::Value& group, bool created);

// ---- leaving ---------------------------------------------------------------------------------

// ---- cluster mode ----------------------------------------------------------------------------

// The call steps of the cluster bus: the rooms of the other servers ("C" notices), the rooms read
// again after a reconnection, the ring time-outs of a server gone.
class ClusterBus;  // stream/cluster.h
void add_call_cluster_steps(ClusterBus& bus);

// Takes a user who leaves a chat group out of the group's running call (as a participant or an
// invitee): the others get "call:left", the call ends when nobody is left, and the user gets
// "call:ended" {"callId", "reason": "left"}. Nothing when the user is not in the call.
void remove_user_from_group_call(const AppState& state, const std::string& group_id, const std::string& user_id);

}  // namespace kovra

// The in-memory call state, the call JSON, the call state broadcasts and the call services
// other modules use.
#include "calls/calls.h"

#include "access/perm.h"
#include "calls/call_group_store.h"
#include "calls/call_store.h"
#include "calls/calls_internal.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/ids.h"
#include "stream/client_event.h"
#include "stream/emit.h"
#include "stream/presence.h"

#include <algorithm>
#include <unordered_map>

namespace kovra {

namespace calls_internal {

// None becomes JSON null, so the key stays present in the object.
json::Value opt_json(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

// The room is not in the registry yet, so the caller can fill in its fields without a lock until
// it registers it.
CallRoomPtr new_call_room(std::string kind, std::string organization_id) {
  auto room = std::make_shared<CallRoom>();
  room->id = random_uuid_v4();
  room->kind = std::move(kind);
  room->organization_id = std::move(organization_id);
  return room;
}

// ---- registry operations (the registry lock is held) ----

// A running room of the list with that id; ended rooms still listed count as gone.
CallRoomPtr find_registered(const std::vector<std::pair<std::string, CallRoomPtr>>& rooms,
                            const std::optional<std::string>& call_id) {
  // A missing id is accepted so that the result of mapped_id can be passed straight in.
  if (!call_id) return nullptr;
  for (const auto& [id, room] : rooms) {
    if (id != *call_id) continue;
    Lock lock(room->mu);
    // An ended room gives null, which makes the start functions create a new one and map the
    // channel or group to it. The room lock is taken here, so the caller must not hold it.
    return room->ended ? nullptr : room;
  }
  return nullptr;
}

void register_call(CallRegistry& registry, const CallRoomPtr& room) {
  std::string id;
  {
    // The room lock covers only the copy of the id; the list itself is guarded by the registry
    // lock the caller holds.
    Lock lock(room->mu);
    id = room->id;
  }
  // An id that is already listed keeps its entry, so registering twice does no harm.
  for (const auto& pair : registry.rooms)
    if (pair.first == id) return;
  registry.rooms.emplace_back(std::move(id), room);
}

std::vector<CallRoomPtr> snapshot_calls(CallRegistry& registry) {
  // Copies the shared pointers, so the caller can walk and lock the rooms without holding the
  // registry lock. A room in the copy may end or be removed in the meantime.
  Lock lock(registry.mu);
  std::vector<CallRoomPtr> out;
  out.reserve(registry.rooms.size());
  for (const auto& pair : registry.rooms) out.push_back(pair.second);
  return out;
}

CallRoomPtr find_direct_call(const CallRegistry& registry, const std::string& organization_id, const std::string& a,
                             const std::string& b) {
  // Each room is locked in turn while the registry lock is held, so the caller must hold no room
  // lock of a listed call. The project is not compared: a pair has one direct call per
  // organization, whatever project it was started from.
  for (const auto& pair : registry.rooms) {
    const CallRoom& room = *pair.second;
    Lock lock(pair.second->mu);
    if (room.ended || room.kind != "direct" || room.organization_id != organization_id || !room.caller || !room.callee)
      continue;
    // Matches in both directions, so a call from a to b is also found when b calls a.
    if ((*room.caller == a && *room.callee == b) || (*room.caller == b && *room.callee == a)) return pair.second;
  }
  return nullptr;
}

std::optional<std::string> mapped_id(const std::unordered_map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  // Returned as a copy, which stays valid after the registry lock is released and the map changes.
  return it->second;
}

// ---- room operations (the room lock is held) ----

CallParticipant* participant_of(CallRoom& room, const std::string& user_id) {
  // The result points into the vector, so it is good only until a participant is added or removed,
  // and only under the room lock.
  for (auto& p : room.participants)
    if (p.user_id == user_id) return &p;
  return nullptr;
}

// The values are given by position, so they must follow the order of MediaState's fields;
// store_media is the reverse and has to cover the same five.
MediaState media_of(const CallParticipant& p) { return {p.muted, p.deafened, p.video, p.screen, p.rewind}; }

void store_media(CallParticipant& p, const MediaState& m) {
  p.muted = m.muted;
  p.deafened = m.deafened;
  p.video = m.video;
  p.screen = m.screen;
  p.rewind = m.rewind;
}

void set_participant_state(CallRoom& room, const std::string& user_id, const MediaState& media) {
  CallParticipant* p = participant_of(room, user_id);
  // A user who is not in the call yet is added, so this both joins and updates. The pointer is
  // taken after the push, since growing the vector may move its elements.
  if (!p) {
    room.participants.push_back(CallParticipant{user_id});
    p = &room.participants.back();
  }
  store_media(*p, media);
}

std::vector<std::string> participant_ids(const CallRoom& room) {
  std::vector<std::string> out;
  for (const auto& p : room.participants) out.push_back(p.user_id);
  return out;
}

void cancel_ring_timer(CallRoom& room) {
  if (!room.ring_timer) return;
  // The handle is moved out and the field cleared before the cancel, so the room already shows no
  // timer when cancel runs.
  platform::http::Timer timer = std::move(*room.ring_timer);
  room.ring_timer.reset();
  timer.cancel();
}

bool is_invited(const CallRoom& room, const std::string& user_id) { return contains(room.invited, user_id); }

// Sets answered_at at the first moment the call has two participants.
void mark_answered_if_joined(CallRoom& room) {
  // Once set, the time stays: a third participant, or one who leaves and returns, does not restart
  // the call's length. The ringing stops at the same moment, so the call can no longer be timed
  // out as missed.
  if (!room.answered_at && room.participants.size() >= 2) {
    room.answered_at = now_millis();
    cancel_ring_timer(room);
  }
}

// The first end of a call claims it; later ones find it claimed and do nothing.
bool claim_end(CallRoom& room) {
  // Test and set happen under the same room lock, so of a timeout and a hang-up arriving together
  // exactly one gets true.
  if (room.ended) return false;
  room.ended = true;
  return true;
}

// ---- guards ----

bool has_call_permission(const AppState& state, const std::string& organization_id, const std::string& user_id,
                         PermKey key, const std::optional<std::string>& channel_id) {
  // Starts as false and stays so when a check fails, so an error denies the permission.
  bool granted = false;
  attempt([&] {
    // With a channel the user's permissions in that channel decide; without one the organization's
    // do.
    if (channel_id)
      granted = contains(compute_channel_permissions(state, ChannelId(*channel_id), OrganizationId(organization_id),
                                                     UserId(user_id)),
                         std::string(key.text()));
    else
      granted = has_permission_in_organization(state, UserId(user_id), OrganizationId(organization_id), key);
  });
  return granted;
}

void ack_permission_denied(const Event& e) { e.reply(json_object({{"ok", false}, {"code", "PERMISSION_DENIED"}})); }

// ---- voice presence ----

void spawn_voice_presence(const AppState& state, std::string organization_id, std::string channel_id,
                          std::string call_id, json::Value participants) {
  // Everything is captured by value, because the task may run after the caller has returned and
  // its room has changed.
  runtime().spawn([state, organization_id = std::move(organization_id), channel_id = std::move(channel_id),
                   call_id = std::move(call_id), participants = std::move(participants)] {
    emit_to_channel(state, OrganizationId(organization_id), ChannelId(channel_id),
                    events::voice_presence(channel_id, call_id, participants));
  });
}

}  // namespace calls_internal

// ---- public pieces ---------------------------------------------------------------------------

CallRoomPtr find_call(CallRegistry& registry, const std::string& call_id) {
  // Returns ended rooms that are still listed, unlike find_registered, so callers that act on the
  // room check `ended` or use claim_end.
  Lock lock(registry.mu);
  for (const auto& [id, room] : registry.rooms)
    if (id == call_id) return room;
  return nullptr;
}

CallRoomPtr find_group_call(const AppState& state, const std::string& group_id) {
  std::optional<std::string> call_id;
  {
    Lock lock(state.calls->mu);
    // The group's own call comes first. Only when none is mapped is the group tried as the chat
    // group of a voice channel, through its channel link.
    call_id = mapped_id(state.calls->group_calls, group_id);
  }
  if (call_id) return find_call(*state.calls, *call_id);
  std::optional<std::string> channel_id;
  // The registry lock is not held during this query; it is taken again for the second lookup.
  attempt([&] { channel_id = read_call_group_link(state, group_id, CallGroupLink::channel); });
  if (!channel_id) return nullptr;
  {
    Lock lock(state.calls->mu);
    call_id = mapped_id(state.calls->channel_calls, *channel_id);
  }
  return call_id ? find_call(*state.calls, *call_id) : nullptr;
}

bool has_participant(const CallRoom& room, const std::string& user_id) {
  return std::any_of(room.participants.begin(), room.participants.end(),
                     [&](const CallParticipant& p) { return p.user_id == user_id; });
}

void add_participant(CallRoom& room, const std::string& user_id) {
  // Adding a user twice would show them twice in the call and count as a second participant, which
  // would mark a lone caller's call as answered.
  if (!has_participant(room, user_id)) room.participants.push_back(CallParticipant{user_id});
}

void add_call_invitee(CallRoom& room, const std::string& user_id) {
  if (!contains(room.invited, user_id)) room.invited.push_back(user_id);
}

void remove_invitee(CallRoom& room, const std::string& user_id) { std::erase(room.invited, user_id); }

std::vector<std::string> call_audience(const CallRoom& room) {
  // Participants first, then the invited, without removing repeats: a user who is in both lists
  // appears twice.
  std::vector<std::string> out = participant_ids(room);
  out.insert(out.end(), room.invited.begin(), room.invited.end());
  return out;
}

std::string ring_preference(const AppState& state, const std::string& user_id) {
  bool connected = false;
  {
    // Held just for the lookup, so the database read below does not block presence.
    Lock lock(state.presence->mu);
    connected = state.presence->connected_locked(user_id);
  }
  // An offline user is settled here without a query.
  if (!connected) return "reject";
  std::optional<std::string> preference;
  // A failed read leaves no preference, which ends as "reject", so a user is not rung on a guess.
  attempt([&] { preference = read_ring_preference(state, user_id); });
  return ring_preference_for(true, preference);
}

std::vector<std::pair<std::string, std::string>> ring_preferences(const AppState& state,
                                                                  const std::vector<std::string>& user_ids) {
  std::vector<std::pair<std::string, std::string>> out;
  // One lookup per user, in the order of the list; repeated ids are kept.
  for (const auto& id : user_ids) out.emplace_back(id, ring_preference(state, id));
  return out;
}

std::string call_user_display_name(const AppState& state, const std::string& user_id) {
  return display_name(state, user_id).value_or("");
}

json::Value call_to_json(const AppState& state, const CallRoomPtr& room) {
  // A plain holder for the room's fields, copied under one lock so they all belong to the same
  // moment. The database read and the name lookups then run without the lock, so callers must not
  // hold it either.
  CallRoom copy_fields;
  std::vector<CallParticipant> participants;
  {
    Lock lock(room->mu);
    copy_fields.id = room->id;
    copy_fields.kind = room->kind;
    copy_fields.organization_id = room->organization_id;
    copy_fields.project_id = room->project_id;
    copy_fields.channel_id = room->channel_id;
    copy_fields.group_id = room->group_id;
    copy_fields.caller = room->caller;
    copy_fields.callee = room->callee;
    copy_fields.invited = room->invited;
    participants = room->participants;
  }
  // The avatars of all participants in one read; a missing row or a failed read gives null.
  std::unordered_map<std::string, std::optional<std::string>> avatars;
  if (!participants.empty()) {
    std::vector<std::string> ids;
    for (const auto& p : participants) ids.push_back(p.user_id);
    attempt([&] { avatars = read_call_avatars(state, ids); });
  }
  json::Value list = json::Value::array();
  for (const auto& p : participants) {
    // Two cases end as null here: a user without an entry, and an entry whose avatar is none.
    auto avatar = avatars.find(p.user_id);
    list.push_back(json_object({{"userId", p.user_id},
                                {"displayName", call_user_display_name(state, p.user_id)},
                                {"avatarUrl", avatar == avatars.end() ? json::Value() : opt_json(avatar->second)},
                                {"muted", p.muted},
                                {"deafened", p.deafened},
                                {"video", p.video},
                                {"screen", p.screen},
                                {"rewind", p.rewind}}));
  }
  json::Value invited = json::Value::array();
  for (const auto& id : copy_fields.invited) invited.push_back(id);
  return json_object({{"id", copy_fields.id},
                      {"kind", copy_fields.kind},
                      {"organizationId", copy_fields.organization_id},
                      {"projectId", opt_json(copy_fields.project_id)},
                      {"channelId", opt_json(copy_fields.channel_id)},
                      {"groupId", opt_json(copy_fields.group_id)},
                      {"caller", opt_json(copy_fields.caller)},
                      {"callee", opt_json(copy_fields.callee)},
                      {"participants", std::move(list)},
                      {"invited", std::move(invited)}});
}

void broadcast_call_state(const AppState& state, const CallRoomPtr& room) {
  // Two broadcasts of one room at once (a call answered while its caller's start still sends
  // the ringing state) would otherwise let the older state reach a client last.
  std::unique_lock order(room->broadcast_mu);
  // Built while `broadcast_mu` is held, so whichever broadcast goes second also reads the room
  // later. That mutex is taken before the room lock, so no caller may come here holding the room
  // lock.
  json::Value call = call_to_json(state, room);
  std::vector<std::string> audience;
  std::string organization_id;
  std::optional<std::string> channel_id;
  std::string id;
  {
    Lock lock(room->mu);
    audience = call_audience(*room);
    organization_id = room->organization_id;
    channel_id = room->channel_id;
    id = room->id;
  }
  // Copied before the call is moved into the event on the next line; the voice presence needs it
  // afterwards.
  json::Value participants = call["participants"];
  emit_to_users(state, audience, events::call_state(std::move(call)));
  // The order matters for the events to the audience. The presence is sent by a spawned task, so
  // there is no use in holding the mutex for it.
  order.unlock();
  if (channel_id) spawn_voice_presence(state, organization_id, *channel_id, id, std::move(participants));
}

void emit_chat_group(const AppState& state, const std::vector<std::string>& receivers, const std::string& group_id,
                     const json::Value& group, bool created) {
  if (receivers.empty()) return;
  std::unordered_map<std::string, std::optional<std::string>> marks;
  // If the marks cannot be read the map stays empty and each receiver is sent the group with a
  // null "lastReadAt".
  attempt([&] {
    for (auto& [user, at] : chat_group_read_marks(state, group_id)) marks.emplace(std::move(user), std::move(at));
  });
  // Receivers are gathered by read mark, so one event is built per distinct mark and not per user.
  // With a and b both at t1 and c without a mark there are two views: t1 for a and b, none for c.
  std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> views;
  for (const auto& receiver : receivers) {
    std::optional<std::string> mark;
    if (auto it = marks.find(receiver); it != marks.end()) mark = it->second;
    auto view = std::find_if(views.begin(), views.end(), [&](const auto& v) { return v.first == mark; });
    if (view == views.end()) view = views.insert(views.end(), {mark, {}});
    view->second.push_back(receiver);
  }
  for (auto& [mark, users] : views) {
    json::Value copy = group;
    // The group JSON is shared, but "lastReadAt" belongs to the receiver, so it is replaced in a
    // copy for each view. A group without that key is sent as it is.
    if (copy.is_object() && copy.contains("lastReadAt")) copy["lastReadAt"] = mark ? json::Value(*mark) : json::Value();
    emit_to_users(state, users,
                  created ? events::group_created(std::move(copy)) : events::group_updated(std::move(copy)));
  }
}

}  // namespace kovra

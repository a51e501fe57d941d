// The call events of "/stream" after a call has started, the voice presence snapshot and the call
// feature of the stream.
#include "calls/call_events.h"

#include "access/blocks.h"
#include "access/perm.h"
#include "calls/call_group_store.h"
#include "calls/calls.h"
#include "calls/calls_internal.h"
#include "core/body.h"
#include "core/js.h"
#include "stream/client_event.h"
#include "stream/emit.h"
#include "stream/payload.h"

#include <algorithm>

namespace kovra {

namespace {

// read_rewind caps a received value at this number, so a "rewind" of 900 becomes 600.
constexpr std::uint64_t kMaxRewind = 600;

// The call named by the event's "callId", with the socket's user; none when either is missing.
struct CallEvent {
  std::string user;
  std::string call_id;
  CallRoomPtr room;
};

// The result is none only when the socket has no user. An empty or unknown call id still gives an
// event, with a null room, so handlers that need the call test the room as well; on_call_sync uses
// the null room to answer for a call that is gone.
std::optional<CallEvent> call_event(const Event& e) {
  auto user = socket_user_id(e.socket);
  const std::string call_id = truthy_text(e["callId"]);
  if (!user) return std::nullopt;
  CallEvent out{*user, call_id, call_id.empty() ? nullptr : find_call(*e.state.calls, call_id)};
  return out;
}

// A JavaScript-truthy stored or received media value.
bool truthy(const json::Value& v) { return js_truthy(v); }

// The payload's "rewind" when it is a non-negative whole number written as such, capped.
std::optional<std::uint64_t> read_rewind(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return std::min<std::uint64_t>(v->get<std::uint64_t>(), kMaxRewind);
  // The sign is tested before the cast, because -1 cast to an unsigned type would be a huge number
  // and come out capped at 600 instead of being refused.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(v->get<std::int64_t>()), kMaxRewind);
  return std::nullopt;
}

}  // namespace

// ---- client events ---------------------------------------------------------------------------
void on_call_invite(const Event& e) {
  auto ev = call_event(e);
  if (!ev || !ev->room) return e.reply(false);
  const std::string target = truthy_text(e["userId"]);
  std::string organization_id;
  {
    // The lock covers only the membership tests and the copy of the organization id. The checks
    // that follow run without it, so the call may end meanwhile, and "ended" is tested again
    // inside the edit.
    Lock lock(ev->room->mu);
    if (!has_participant(*ev->room, ev->user)) return e.reply(false);
    if (target.empty() || has_participant(*ev->room, target)) return e.reply(false);
    organization_id = ev->room->organization_id;
  }
  if (!is_organization_member(e.state, organization_id, target)) return e.reply(false);
  std::vector<std::string> related;
  // An empty result means the target is not related to the inviter, and it is refused just like a
  // check that failed.
  if (!attempt([&] { related = filter_related_users(e.state, UserId(ev->user), {target}); }) || related.empty())
    return e.reply(false);
  // Nobody is rung across a block, in either direction; a failed check counts as one.
  bool blocked = true;
  attempt([&] { blocked = is_blocked_between(e.state, ev->user, target); });
  if (blocked) return e.reply(false);
  const std::string preference = ring_preference(e.state, target);
  // Only this refusal carries a reason; the others answer a bare false. A "silent" preference does
  // not stop the invitation, it only sets the flag on the incoming event.
  if (preference == "reject") return e.reply(json_object({{"ok", false}, {"reason", "unavailable"}}));
  {
    // In cluster mode RoomEdit locks the call's row first and the room's mutex second, then takes
    // over a newer state from the row. It must therefore not be opened while the mutex is held.
    // Its destructor writes and announces the change, so the block has to close before the call is
    // sent out.
    RoomEdit edit(e.state, ev->room);
    if (ev->room->ended) return e.reply(false);
    add_call_invitee(*ev->room, target);
  }
  json::Value call = call_to_json(e.state, ev->room);
  emit_to_users(e.state, {target},
                events::call_incoming(std::move(call), ev->user, call_user_display_name(e.state, ev->user),
                                      preference == "silent"));
  broadcast_call_state(e.state, ev->room);
  e.reply(true);
}

// Joins the user in three steps: copy what the checks need under the lock, check the right to join
// without it, then change the room in an edit. Someone not listed can still enter a group or
// channel call when its own check allows it; for a direct call "allowed" stays false, so only the
// listed get in.
void on_call_accept(const Event& e) {
  auto ev = call_event(e);
  if (!ev || !ev->room) return e.reply(false);
  const CallRoomPtr& room = ev->room;
  bool listed = false;
  std::string kind;
  std::string organization_id;
  std::string id;
  std::optional<std::string> group_id;
  std::optional<std::string> channel_id;
  {
    Lock lock(room->mu);
    listed = is_invited(*room, ev->user) || has_participant(*room, ev->user);
    kind = room->kind;
    organization_id = room->organization_id;
    id = room->id;
    group_id = room->group_id;
    channel_id = room->channel_id;
  }
  if (!listed) {
    bool allowed = false;
    if (kind == "group" && group_id) {
      auto group = read_group_for_call(e.state, *group_id, organization_id, ev->user);
      allowed = group && may_join_group(e.state, *group, organization_id, ev->user);
    } else if (kind == "channel" && channel_id) {
      allowed = has_call_permission(e.state, organization_id, ev->user, perm::VOICE_CONNECT, channel_id);
    }
    if (!allowed) return e.reply(false);
  }
  // This applies to listed users too: having been rung does not replace membership of the
  // organization.
  if (!is_organization_member(e.state, organization_id, ev->user)) return e.reply(false);
  leave_other_calls(e.state, ev->user, id);
  {
    // The ring time-out decides under this lock too: a call it has ended is not joined.
    RoomEdit edit(e.state, room);
    if (room->ended) return e.reply(false);
    remove_invitee(*room, ev->user);
    add_participant(*room, ev->user);
    // This comes after add_participant so that it judges the room with the new participant in it.
    mark_answered_if_joined(*room);
  }
  broadcast_call_state(e.state, room);
  ack_call(e, room);
}

// Uses two edits, because the decline is sent out between them with no lock held. The first takes
// the user off the invited list and copies whom to tell; the second decides whether the call is
// over.
void on_call_decline(const Event& e) {
  auto ev = call_event(e);
  if (!ev || !ev->room) return e.reply(false);
  const CallRoomPtr& room = ev->room;
  std::vector<std::string> participants;
  std::string id;
  {
    RoomEdit edit(e.state, room);
    // Only someone rung into or taking part in the call may decline it.
    if (!is_invited(*room, ev->user) && !has_participant(*room, ev->user)) return e.reply(false);
    remove_invitee(*room, ev->user);
    participants = participant_ids(*room);
    id = room->id;
  }
  emit_to_users(e.state, participants, events::call_declined(id, ev->user));
  bool ends = false;
  bool claimed = false;
  {
    RoomEdit edit(e.state, room);
    // Example: A is alone in a direct call and rings B. B declines, nobody is invited and one
    // participant is left, so the call ends. If the row shows that a second participant has joined
    // since the first edit, the size is 2 and it goes on. Group and channel calls do not end here.
    ends = room->kind == "direct" && room->invited.empty() && room->participants.size() < 2;
    if (ends) claimed = claim_end(*room);
  }
  // If the call is over but claim_end returned false, neither branch runs, and no running state is
  // broadcast for a call that is ending.
  if (claimed)
    finish_call(e.state, room, "declined", std::nullopt);
  else if (!ends)
    broadcast_call_state(e.state, room);
  e.reply(true);
}

void on_call_leave(const Event& e) {
  auto ev = call_event(e);
  if (!ev || !ev->room) return e.reply(false);
  {
    Lock lock(ev->room->mu);
    // Only someone rung into or taking part in the call may leave it.
    if (!is_invited(*ev->room, ev->user) && !has_participant(*ev->room, ev->user)) return e.reply(false);
  }
  leave_call(e.state, ev->room, ev->user);
  e.reply(true);
}

// A participant of a running call gets its current state and true. Anyone else, including a user
// who is only invited, gets "ended" for the id they sent and false, even when no such room exists.
void on_call_sync(const Event& e) {
  auto ev = call_event(e);
  if (!ev) return e.reply(false);
  bool participant = false;
  if (ev->room) {
    Lock lock(ev->room->mu);
    participant = !ev->room->ended && has_participant(*ev->room, ev->user);
  }
  if (participant) {
    emit_to_users(e.state, {ev->user}, events::call_state(call_to_json(e.state, ev->room)));
    return e.reply(true);
  }
  emit_to_users(e.state, {ev->user}, events::call_ended(ev->call_id, "ended"));
  e.reply(false);
}

// Lays the payload's fields over the stored media state, checks permissions for what is being
// switched on, and stores the result in a separate edit.
void on_call_media(const Event& e) {
  auto ev = call_event(e);
  if (!ev || !ev->room) return e.reply(false);
  const CallRoomPtr& room = ev->room;
  MediaState stored;
  std::string organization_id;
  std::optional<std::string> channel_id;
  {
    Lock lock(room->mu);
    CallParticipant* p = participant_of(*room, ev->user);
    if (!p) return e.reply(false);
    stored = media_of(*p);
    organization_id = room->organization_id;
    // Only a channel call passes a channel to the permission checks below; for the other kinds it
    // stays empty.
    if (room->kind == "channel") channel_id = room->channel_id;
  }
  static const json::Value none;
  const json::Value& payload = is_object(e.payload) ? *e.payload : none;
  MediaState next;
  next.muted = json_field_or(payload, "muted", stored.muted);
  next.deafened = json_field_or(payload, "deafened", stored.deafened);
  next.video = json_field_or(payload, "video", stored.video);
  next.screen = json_field_or(payload, "screen", stored.screen);
  // Without a screen share the rewind drops to 0. While sharing, a missing or unusable value keeps
  // the stored one: with 30 stored, -5 leaves 30.
  next.rewind = truthy(next.screen) ? read_rewind(e["rewind"]).value_or(stored.rewind) : 0;

  struct Gate {
    bool needed;
    PermKey key;
  };
  // Only a change towards more output needs a permission. Going from muted to unmuted asks for
  // VOICE_SPEAK; muting, switching video off or repeating the stored value asks for nothing. One
  // refused gate rejects the whole event before anything is stored.
  const Gate gates[] = {
      {!truthy(stored.video) && truthy(next.video), perm::VOICE_VIDEO},
      {!truthy(stored.screen) && truthy(next.screen), perm::SCREEN_SHARE},
      {truthy(stored.muted) && !truthy(next.muted), perm::VOICE_SPEAK},
  };
  for (const auto& gate : gates)
    if (gate.needed && !has_call_permission(e.state, organization_id, ev->user, gate.key, channel_id))
      return ack_permission_denied(e);
  {
    RoomEdit edit(e.state, room);
    // The participant is looked up afresh, since the list may have been rebuilt or the user may
    // have left after the first lock was released, which would leave the earlier pointer dangling.
    if (CallParticipant* p = participant_of(*room, ev->user)) store_media(*p, next);
  }
  broadcast_call_state(e.state, room);
  e.reply(true);
}

// Lets a project owner or a holder of MEMBER_KICK mute another participant. The right comes from
// the project behind the channel or group, so a call with neither is refused.
void on_call_moderate(const Event& e) {
  auto ev = call_event(e);
  if (!ev || !ev->room) return e.reply(false);
  const CallRoomPtr& room = ev->room;
  const std::string target = truthy_text(e["userId"]);
  MediaState media;
  std::string organization_id;
  std::string id;
  std::optional<std::string> channel_id;
  std::optional<std::string> group_id;
  {
    Lock lock(room->mu);
    CallParticipant* p = target.empty() ? nullptr : participant_of(*room, target);
    if (!p) return e.reply(false);
    media = media_of(*p);
    organization_id = room->organization_id;
    id = room->id;
    channel_id = room->channel_id;
    group_id = room->group_id;
  }
  const json::Value* muted = e["muted"];
  // Only the boolean true is accepted, so this event cannot unmute anyone, and users cannot aim it
  // at themselves.
  if (target == ev->user || !(muted && muted->is_boolean() && muted->get<bool>())) return e.reply(false);
  std::optional<std::string> project_id;
  attempt([&] {
    if (channel_id) {
      project_id = find_channel_project(e.state, ChannelId(*channel_id), OrganizationId(organization_id));
    } else if (group_id) {
      project_id = read_call_group_link(e.state, *group_id, CallGroupLink::project);
    }
  });
  if (!project_id) return e.reply(false);
  bool allowed = false;
  attempt([&] {
    ProjectAccess access = load_project_access(e.state, ProjectId(*project_id), UserId(ev->user));
    allowed = access.owner || access.has(perm::MEMBER_KICK);
  });
  if (!allowed) return e.reply(false);
  media.muted = true;
  {
    RoomEdit edit(e.state, room);
    if (CallParticipant* p = participant_of(*room, target)) store_media(*p, media);
  }
  emit_to_users(e.state, {target}, events::call_force_mute(id, ev->user));
  broadcast_call_state(e.state, room);
  e.reply(true);
}

// Passes "data" from one participant to another without reading or storing it. Both must have
// joined; being invited is not enough. Nothing in the room changes, so a plain lock is enough.
void on_call_signal(const Event& e) {
  auto ev = call_event(e);
  if (!ev || !ev->room) return e.reply(false);
  const std::string to = truthy_text(e["to"]);
  std::string id;
  {
    Lock lock(ev->room->mu);
    if (!has_participant(*ev->room, ev->user) || to.empty() || !has_participant(*ev->room, to)) return e.reply(false);
    id = ev->room->id;
  }
  emit_to_users(e.state, {to}, events::call_signal(id, ev->user, e["data"]));
  e.reply(true);
}
// Sends this one socket a presence event for each occupied channel call of the organization whose
// channel the user may view.
void send_voice_presence_snapshot(const sio::Socket& socket, const AppState& state, const std::string& user_id,
                                  const std::string& organization_id) {
  for (const auto& room : snapshot_calls(*state.calls)) {
    std::optional<std::string> channel_id;
    {
      Lock lock(room->mu);
      if (room->organization_id != organization_id || room->participants.empty() || !room->channel_id) continue;
      channel_id = room->channel_id;
    }
    if (!has_call_permission(state, organization_id, user_id, perm::CHANNEL_VIEW, channel_id)) continue;
    json::Value call = call_to_json(state, room);
    emit_to_socket(socket, events::voice_presence(*channel_id, call["id"], call["participants"]));
  }
}

StreamFeature call_stream_feature() {
  StreamFeature feature;
  feature.events = {
      {client_event::call_start, start_call},
      {client_event::call_invite, on_call_invite},
      {client_event::call_accept, on_call_accept},
      {client_event::call_decline, on_call_decline},
      {client_event::call_leave, on_call_leave},
      {client_event::call_sync, on_call_sync},
      {client_event::call_media, on_call_media},
      {client_event::call_moderate, on_call_moderate},
      {client_event::call_signal, on_call_signal, true},
  };
  // These two hooks belong together: the last disconnect starts the leave grace and an admission
  // cancels it.
  feature.admitted = cancel_call_leave_grace;
  feature.last_disconnect = start_call_leave_grace;
  feature.presence_snapshot = send_voice_presence_snapshot;
  return feature;
}

}  // namespace kovra

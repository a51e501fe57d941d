// Starting calls: direct calls, a chat group's call and a voice channel's call (with its chat
// group), and ringing the users they reach.
#include "access/blocks.h"
#include "access/perm.h"
#include "calls/call_events.h"
#include "calls/call_group_store.h"
#include "calls/call_store.h"
#include "calls/calls.h"
#include "calls/calls_internal.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/ids.h"
#include "core/js.h"
#include "core/sql.h"
#include "messages/message_store.h"
#include "stream/client_event.h"
#include "stream/emit.h"
#include "stream/payload.h"

#include <chrono>

namespace kovra {

namespace {

// How long a direct call rings; the timer and the cluster deadline `ring_at` are both derived from
// it.
constexpr auto kRingTimeout = std::chrono::milliseconds(45000);

// ---- ringing ----

void ring_timeout(const AppState& state, const std::string& call_id, const std::vector<std::string>& recipients) {
  // The timer carries the call's id and not the room, so the room is looked up again; one that has
  // left the registry needs no more work.
  CallRoomPtr room = find_call(*state.calls, call_id);
  if (!room) return;
  std::vector<std::string> told = recipients;
  {
    // Decided under the row's lock: a call answered or ended on another server stays so.
    RoomEdit edit(state, room);
    // The timer that is now running owns this handle; clearing it leaves nothing for a later
    // cancel_ring_timer to cancel.
    room->ring_timer.reset();
    // claim_end comes last because it marks the room as ended: an answered call must return before
    // that. Whoever gets true from it is the one that goes on to finish the call.
    if (room->answered_at || !claim_end(*room)) return;
    // Everybody still rung or in the call hears that it was missed, not only the pair.
    for (auto& id : call_audience(*room)) told.push_back(std::move(id));
  }
  // Called once the edit's scope has closed. The pair is told even when one of them has left the
  // audience; a user who is in both lists stands in `told` twice.
  finish_call(state, room, "missed", std::move(told));
}

// "call:incoming" to each (user, preference) pair, with one call JSON and one caller name.
void ring_users(const AppState& state, const CallRoomPtr& room, const std::string& caller_id,
                const std::vector<std::pair<std::string, std::string>>& rings) {
  // Building the call JSON reads avatars from the database, so it is skipped when nobody is to be
  // rung.
  if (rings.empty()) return;
  json::Value call = call_to_json(state, room);
  const std::string name = call_user_display_name(state, caller_id);
  for (const auto& [user, preference] : rings)
    emit_to_users(state, {user}, events::call_incoming(call, caller_id, name, preference == "silent"));
}

// Drops the "reject" pairs and invites the rest (in order) under the room lock.
std::vector<std::pair<std::string, std::string>> invite_reachable(const AppState& state, const CallRoomPtr& room,
                                                                  const std::vector<std::string>& ids) {
  // The preferences are read before the room lock is taken, since each may need a database query.
  // With a = "ring", b = "reject" and c = "silent", a and c are invited and returned, and b is
  // left out of both.
  std::vector<std::pair<std::string, std::string>> rings;
  for (auto& pair : ring_preferences(state, ids))
    if (pair.second != "reject") rings.push_back(std::move(pair));
  // Without anybody to invite the room is not opened for editing at all.
  if (rings.empty()) return rings;
  RoomEdit edit(state, room);
  for (const auto& pair : rings) add_call_invitee(*room, pair.first);
  return rings;
}

// The ids of the list that are neither `except`, a participant nor invited, in list order.
std::vector<std::string> not_yet_in_call(const CallRoomPtr& room, const std::vector<std::string>& ids,
                                         const std::string& except) {
  // The last test drops ids that the list itself repeats, so nobody is rung twice by one start.
  // The room lock is released on return, so the answer describes the room at that moment.
  std::vector<std::string> out;
  Lock lock(room->mu);
  for (const auto& id : ids)
    if (id != except && !has_participant(*room, id) && !is_invited(*room, id) && !contains(out, id)) out.push_back(id);
  return out;
}

}  // namespace

namespace calls_internal {

// Reads the room's pair and writes its `ring_timer`, so the caller holds the room lock. The
// callback captures the id instead of the pointer, so a pending timer does not keep the room
// alive, and it captures the pair by value, so both are told of a missed call even if the room's
// lists have changed by then.
void arm_ring_timer(const AppState& state, const CallRoomPtr& room, std::chrono::milliseconds delay) {
  std::vector<std::string> pair;
  if (room->caller) pair.push_back(*room->caller);
  if (room->callee) pair.push_back(*room->callee);
  room->ring_timer =
      runtime().after(delay, [state, id = room->id, pair = std::move(pair)] { ring_timeout(state, id, pair); });
}

// Cluster mode: a new room, registered here already (notices about it may come as soon as its
// row exists), claims its key in the database; when another server's room holds it, that room is
// the call and this one goes.
CallRoomPtr claim_registered_call(const AppState& state, const CallRoomPtr& fresh) {
  // Called without the registry lock, which is taken below only to put the registry right after a
  // lost claim.
  CallRoomPtr won = claim_call(state, fresh);
  if (won == fresh) return fresh;
  Lock lock(state.calls->mu);
  // The losing room is removed by pointer, and the channel and group entries that name its id go
  // with it, so no lookup can lead to it any more.
  std::erase_if(state.calls->rooms, [&](const auto& pair) { return pair.second == fresh; });
  for (auto* map : {&state.calls->channel_calls, &state.calls->group_calls})
    std::erase_if(*map, [&](const auto& pair) { return pair.second == fresh->id; });
  // The channel or group now points at the winner, so the next start here finds that call. A
  // direct call has neither id and needs no entry.
  if (fresh->channel_id) state.calls->channel_calls[*fresh->channel_id] = won->id;
  if (fresh->group_id) state.calls->group_calls[*fresh->group_id] = won->id;
  return won;
}

// call_to_json takes the room lock itself, so the callers release theirs before they answer.
void ack_call(const Event& e, const CallRoomPtr& room) {
  e.reply(json_object({{"ok", true}, {"call", call_to_json(e.state, room)}}));
}

}  // namespace calls_internal

namespace {

// ---- starting calls ----

void start_direct_call(const Event& e, const std::string& organization_id, const std::string& caller) {
  const std::string target = truthy_text(e["targetUserId"]);
  // A call to nobody or to oneself is answered with a plain false, without the refusal event that
  // a failed permission check sends.
  if (target.empty() || target == caller) return e.reply(false);
  if (!is_organization_member(e.state, organization_id, target)) return e.reply(false);
  std::optional<std::string> project;
  // A missing, non-string or empty "projectId" means a call outside any project, which is then
  // judged by the contact rule instead of project membership.
  if (const json::Value* p = e["projectId"]; p && p->is_string() && !p->get_ref<const std::string&>().empty())
    project = p->get<std::string>();

  bool allowed = false;
  // There are two ways to be refused: a test that answers false leaves `allowed` false, and a
  // check that fails makes `checked` false. Both are needed, because the permission check below
  // runs when `allowed` is already true.
  const bool checked = attempt([&] {
    if (project) {
      // The project must be one of the call's organization.
      allowed = call_project_in_organization(e.state, *project, organization_id) &&
                is_project_member(e.state, ProjectId(*project), UserId(caller)) &&
                is_project_member(e.state, ProjectId(*project), UserId(target)) &&
                !is_blocked_between(e.state, caller, target);
      if (allowed) require_project_permission(e.state, ProjectId(*project), UserId(caller), perm::CALL_START);
    } else {
      // This check has no result to look at; it refuses by failing, so reaching the next line
      // means the contact is allowed.
      check_contact_allowed(e.state, UserId(caller), UserId(target), perm::CALL_START);
      allowed = true;
    }
  });
  if (!checked || !allowed) {
    // The refusal goes out twice: as an event to the caller that names the target and project, and
    // as the answer to this request.
    emit_to_users(e.state, {caller}, events::call_refused("PERMISSION_DENIED", target, project));
    return ack_permission_denied(e);
  }

  // A new room, registered unless the pair already has a call: lookup and registration are one
  // registry section, so two crossing starts make one call.
  CallRoomPtr fresh = new_call_room("direct", organization_id);
  // The caller is in the call from the start and the target is invited, so call_audience covers
  // both before anybody answers.
  fresh->participants.push_back(CallParticipant{caller});
  fresh->invited.push_back(target);
  fresh->caller = caller;
  fresh->callee = target;
  fresh->project_id = project;
  // Set while nobody else can reach the room, so whoever finds it in the registry sees the log
  // entry as being written; post_call_start_log follows at the end of the start.
  fresh->log_state = CallRoom::LogState::writing;
  CallRoomPtr existing;
  if (e.state.cluster) {
    // The database decides between starts on different servers.
    fresh->ring_at = now_millis() + kRingTimeout.count();
    {
      // Held for the insertion alone: claim_registered_call takes the registry lock itself when
      // the claim is lost.
      Lock lock(e.state.calls->mu);
      e.state.calls->rooms.emplace_back(fresh->id, fresh);
    }
    // Another room coming back means the pair already has a call. The new room is out of the
    // registry by then, and the start goes on as if it had found that call here.
    if (CallRoomPtr won = claim_registered_call(e.state, fresh); won != fresh) {
      existing = won;
    } else {
      // Armed after the claim is won, so a room that lost never gets a timer.
      Lock room_lock(fresh->mu);
      arm_ring_timer(e.state, fresh, kRingTimeout);
    }
  } else {
    // The registry lock is taken before the room lock, the same order as in find_direct_call and
    // find_registered; taking them the other way round could deadlock. The timer is armed before
    // the room can be found, so no one sees it ringing without one.
    Lock lock(e.state.calls->mu);
    existing = find_direct_call(*e.state.calls, organization_id, caller, target);
    if (!existing) {
      Lock room_lock(fresh->mu);
      arm_ring_timer(e.state, fresh, kRingTimeout);
      e.state.calls->rooms.emplace_back(fresh->id, fresh);
    }
  }

  // Two users calling each other meet here. If B rang A and A now starts a call to B, A is invited
  // and B takes part, so A's start counts as answering. If A repeats a start of their own, A is
  // not invited and simply gets the running call back.
  if (existing) {
    bool answers = false;
    std::string id;
    {
      Lock lock(existing->mu);
      answers = is_invited(*existing, caller) && has_participant(*existing, target);
      id = existing->id;
    }
    if (answers) {
      // Runs between the two locked sections, with the id copied out, so the room lock is not held
      // while other calls are left.
      leave_other_calls(e.state, caller, id);
      {
        RoomEdit edit(e.state, existing);
        remove_invitee(*existing, caller);
        set_participant_state(*existing, caller, MediaState{});
        // The first answer's time is kept, since the length of the call is counted from it.
        if (!existing->answered_at) existing->answered_at = now_millis();
        cancel_ring_timer(*existing);
      }
      broadcast_call_state(e.state, existing);
    }
    return ack_call(e, existing);
  }

  // With "reject" the target is not sent "call:incoming", but stays invited while the timer runs,
  // so an unanswered call still ends as missed after 45 seconds.
  const std::string preference = ring_preference(e.state, target);
  leave_other_calls(e.state, caller, fresh->id);
  // One JSON serves the ringing event and the answer to the caller; it is copied into the event
  // and moved into the reply, which therefore has to come last.
  json::Value call = call_to_json(e.state, fresh);
  if (preference != "reject")
    emit_to_users(e.state, {target},
                  events::call_incoming(call, caller, call_user_display_name(e.state, caller), preference == "silent"));
  post_call_start_log(e.state, fresh);
  broadcast_call_state(e.state, fresh);
  e.reply(json_object({{"ok", true}, {"call", std::move(call)}}));
}

}  // namespace

namespace calls_internal {

// A group that is not found and a read that fails both give none, so the start is refused in
// either case.
std::optional<GroupForCall> read_group_for_call(const AppState& state, const std::string& group_id,
                                                const std::string& organization_id, const std::string& user_id) {
  std::optional<GroupForCall> out;
  attempt([&] { out = read_call_group(state, group_id, organization_id, user_id); });
  return out;
}

// A member may join a group's call when the group is a home group or the member belongs to its
// live project.
bool may_join_group(const AppState& state, const GroupForCall& group, const std::string& organization_id,
                    const std::string& user_id) {
  // A home group is let through before the project test, as it need not have a project. A group
  // that is neither home nor tied to a project is refused.
  if (group.home) return true;
  if (!group.project_id) return false;
  // The requirement reports a missing membership by failing, so the outcome of the attempt is the
  // answer.
  return attempt([&] {
    require_project_member(state, ProjectId(*group.project_id), OrganizationId(organization_id), UserId(user_id));
  });
}

}  // namespace calls_internal

namespace {

// Each step may fail without touching the call, which is already running: the notice is stored,
// read back as JSON and sent to the group's members. If a step after the insert fails, the notice
// stays stored but is not pushed to anybody.
void post_group_call_notice(const AppState& state, const std::string& group_id, const std::string& caller) {
  const std::string content = call_user_display_name(state, caller) + " bir arama başlattı.";
  // Made here and not by the database, so the same id can be used to read the row back.
  const std::string id = random_uuid_v4();
  if (!attempt([&] { insert_call_notice(state, id, group_id, caller, content); })) return;
  std::optional<json::Value> notice;
  attempt([&] { notice = read_call_notice_json(state, id); });
  if (!notice) return;
  std::vector<std::string> members;
  if (!attempt([&] { members = call_group_member_ids(state, group_id); })) return;
  emit_to_users(state, members, events::group_message(group_id, std::move(*notice)));
}

void start_group_call(const Event& e, const std::string& organization_id, const std::string& caller) {
  const std::string group_id = truthy_text(e["groupId"]);
  // An empty id skips the query and ends in the same refusal as an unknown group.
  auto group = group_id.empty() ? std::nullopt : read_group_for_call(e.state, group_id, organization_id, caller);
  if (!group) return e.reply(false);
  if (!may_join_group(e.state, *group, organization_id, caller)) return e.reply(false);

  // The group's running call, or a new one registered in the same registry section.
  bool created = false;
  CallRoomPtr room;
  {
    // Lookup, registration and mapping share one lock, so two members starting at once on this
    // server get the same room.
    Lock lock(e.state.calls->mu);
    room = find_registered(e.state.calls->rooms, mapped_id(e.state.calls->group_calls, group_id));
    if (!room) {
      room = new_call_room("group", organization_id);
      room->group_id = group_id;
      room->caller = caller;
      created = true;
      register_call(*e.state.calls, room);
    }
    // Written for a found room too, which changes nothing; for a new one it replaces the id of an
    // ended call that may still be mapped.
    e.state.calls->group_calls[group_id] = room->id;
  }
  // If another server's room wins, `created` turns false, so the notice that a call was started is
  // not posted from here as well.
  if (created && e.state.cluster) {
    CallRoomPtr won = claim_registered_call(e.state, room);
    created = won == room;
    room = won;
  }
  std::string id;
  {
    RoomEdit edit(e.state, room);
    // The room may be older than the group's current member list, so users who have left the group
    // are dropped from the call before the caller joins.
    std::erase_if(room->participants, [&](const CallParticipant& p) { return !contains(group->members, p.user_id); });
    std::erase_if(room->invited, [&](const std::string& u) { return !contains(group->members, u); });
    id = room->id;
  }
  // Called between the two edits because it deals with other rooms and should not run under this
  // room's lock.
  leave_other_calls(e.state, caller, id);
  {
    RoomEdit edit(e.state, room);
    add_participant(*room, caller);
    remove_invitee(*room, caller);
    // The call counts as answered once two take part: the first starter makes one, so nothing is
    // set; a second member starting the same call makes two and sets the time.
    if (!room->answered_at && room->participants.size() >= 2) room->answered_at = now_millis();
  }
  const json::Value* ring = e["ring"];
  // Ringing is the default here: a missing value, null or a string still rings, and only the
  // boolean false keeps it quiet. A channel call works the other way round and rings when "ring"
  // is truthy.
  if (!(ring && ring->is_boolean() && !ring->get<bool>())) {
    // When a second member starts the running call, those already in it or invited are left out,
    // so they are not rung again.
    auto rings = invite_reachable(e.state, room, not_yet_in_call(room, group->members, caller));
    ring_users(e.state, room, caller, rings);
  }
  // Sent after the invitations, so the audience includes the users just rung.
  broadcast_call_state(e.state, room);
  if (created) post_group_call_notice(e.state, group_id, caller);
  ack_call(e, room);
}

// A failed read counts as no such channel, so the start is refused.
bool channel_exists(const AppState& state, const std::string& channel_id, const std::string& organization_id) {
  bool found = false;
  attempt([&] { found = call_channel_in_organization(state, channel_id, organization_id); });
  return found;
}

void ensure_channel_call_group(const AppState& state, const CallRoomPtr& room, const std::string& starter);

void start_channel_call(const Event& e, const std::string& organization_id, const std::string& caller) {
  const std::string channel_id = truthy_text(e["channelId"]);
  if (channel_id.empty() || !channel_exists(e.state, channel_id, organization_id)) return e.reply(false);
  // Joining needs VOICE_CONNECT, and ringing others needs CALL_START on top. Both are checked
  // before a room is registered, so a refused start leaves no empty call behind.
  if (!has_call_permission(e.state, organization_id, caller, perm::VOICE_CONNECT, channel_id))
    return ack_permission_denied(e);
  const bool ring = js_truthy(e["ring"]);
  if (ring && !has_call_permission(e.state, organization_id, caller, perm::CALL_START, channel_id))
    return ack_permission_denied(e);

  CallRoomPtr room;
  bool created = false;
  {
    Lock lock(e.state.calls->mu);
    room = find_registered(e.state.calls->rooms, mapped_id(e.state.calls->channel_calls, channel_id));
    if (!room) {
      // Unlike a group call, a channel call records no caller: it is a place users join.
      room = new_call_room("channel", organization_id);
      room->channel_id = channel_id;
      created = true;
      register_call(*e.state.calls, room);
    }
    e.state.calls->channel_calls[channel_id] = room->id;
  }
  // From here on `room` may be another server's room, so everything below works on the pointer
  // that came back.
  if (created && e.state.cluster) room = claim_registered_call(e.state, room);
  leave_other_calls(e.state, caller, room->id);
  {
    RoomEdit edit(e.state, room);
    add_participant(*room, caller);
    remove_invitee(*room, caller);
  }
  if (ring) {
    std::vector<std::string> viewers;
    // When the viewers cannot be read the list stays empty: nobody is rung, but the caller still
    // joins.
    attempt([&] {
      viewers = filter_channel_viewers(e.state, ChannelId(channel_id), OrganizationId(organization_id),
                                       call_organization_member_ids(e.state, organization_id));
    });
    auto rings = invite_reachable(e.state, room, not_yet_in_call(room, viewers, caller));
    ring_users(e.state, room, caller, rings);
  }
  broadcast_call_state(e.state, room);
  // Done after the broadcast, so the database work for the chat group does not hold up the call
  // state. A start that does not ring makes no group.
  if (ring) ensure_channel_call_group(e.state, room, caller);
  ack_call(e, room);
}

// ---- channel call groups ----

void ensure_channel_call_group(const AppState& state, const CallRoomPtr& room, const std::string& starter) {
  std::optional<std::string> channel_id;
  std::string organization_id;
  std::vector<std::string> in_call;
  {
    // The needed fields are copied out, so the queries that follow run without the room lock.
    Lock lock(room->mu);
    channel_id = room->channel_id;
    organization_id = room->organization_id;
    in_call = call_audience(*room);
  }
  if (!channel_id) return;
  std::optional<std::string> project_id;
  if (!attempt(
          [&] { project_id = find_channel_project(state, ChannelId(*channel_id), OrganizationId(organization_id)); }) ||
      !project_id)
    return;
  // Candidates are the starter, then the organization's members, then whoever is in the call or
  // invited, each once. The viewer filter decides which of them belong in the group.
  std::vector<std::string> candidates{starter};
  if (!attempt([&] {
        for (auto& id : call_organization_member_ids(state, organization_id))
          if (!contains(candidates, id)) candidates.push_back(std::move(id));
      }))
    return;
  for (auto& id : in_call)
    if (!contains(candidates, id)) candidates.push_back(std::move(id));
  std::vector<std::string> viewers;
  if (!attempt([&] {
        viewers = filter_channel_viewers(state, ChannelId(*channel_id), OrganizationId(organization_id), candidates);
      }))
    return;
  // A group needs at least two people: a starter who is the only one able to see the channel gets
  // none.
  if (viewers.size() < 2) return;

  std::vector<std::string> names;
  // If the names cannot be read the list stays empty and the group is named "Yeni grup"; the group
  // is made all the same.
  attempt([&] { names = read_call_display_names(state, viewers); });
  // Found or made under the channel's lock: of two calls rung at once, the second finds the
  // group the first made and adds its viewers, as it would have a moment later.
  std::optional<std::string> group_id;
  bool create = false;
  if (!attempt([&] {
        state.db->transaction([&](pg::Transaction& tx) {
          // Must come before the lookup: without it two transactions could both find no group and
          // each insert one.
          lock_channel_call_group(tx, *channel_id);
          group_id = find_channel_call_group(tx, organization_id, *channel_id);
          create = !group_id;
          // One timestamp for the whole transaction, so a new group and its first members carry
          // the same time.
          const std::string now = utc_now_millis_text();
          if (create) {
            group_id = random_uuid_v4();
            // The name is generated only for a new group; adding viewers to an existing one leaves
            // its name as it is.
            insert_channel_call_group(tx, *group_id, organization_id, channel_call_group_name(names), starter,
                                      *channel_id, *project_id, now);
            for (const auto& viewer : viewers) insert_channel_call_group_member(tx, *group_id, viewer, now);
          } else {
            // Some of the viewers may be members already, which is why this is not the insert used
            // for a new group.
            for (const auto& viewer : viewers) add_channel_call_group_member(tx, *group_id, viewer, now);
          }
        });
      }))
    return;
  std::optional<json::Value> group;
  // Read after the transaction has ended, so the JSON shows the stored group with its members. If
  // this fails the group remains, but no event is sent.
  attempt([&] { group = read_channel_call_group_json(state, *group_id); });
  if (!group) return;
  std::vector<std::string> audience;
  // The receivers come from the group's own member list and not from `viewers`, because an
  // existing group can have members who were not among this call's viewers.
  if (const json::Value* members = find_member(*group, "members"); members && members->is_array())
    for (const auto& m : *members)
      if (const json::Value* id = find_member(m, "id"); id && id->is_string())
        audience.push_back(id->get<std::string>());
  emit_chat_group(state, audience, *group_id, *group, create);
}

}  // namespace

void start_call(const Event& e) {
  const std::string organization_id = truthy_text(e["organizationId"]);
  auto caller = socket_user_id(e.socket);
  // A socket without a user and a request without an organization are refused before any
  // membership query.
  if (!caller || organization_id.empty()) return e.reply(false);
  if (!is_organization_member(e.state, organization_id, *caller)) return e.reply(false);
  const json::Value* kind = e["kind"];
  // A missing, non-string or unknown kind gives no match below and is treated as a direct call.
  const std::string kind_text = kind && kind->is_string() ? kind->get<std::string>() : std::string();
  if (kind_text == "group") return start_group_call(e, organization_id, *caller);
  if (kind_text == "channel") return start_channel_call(e, organization_id, *caller);
  start_direct_call(e, organization_id, *caller);
}

}  // namespace kovra

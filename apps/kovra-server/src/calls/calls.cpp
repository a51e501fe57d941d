#include "calls/calls.h"
#include "calls/call_events.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "access/blocks.h"
#include "access/perm.h"
#include "core/body.h"
#include "core/collation.h"
#include "core/ids.h"
#include "core/js.h"
#include "messages/message_json.h"
#include "stream/realtime.h"
#include "stream/stream_events.h"
#include "text/utf8.h"

namespace kovra {

namespace {

constexpr auto kRingTimeout = std::chrono::milliseconds(45000);
constexpr auto kLeaveGrace = std::chrono::milliseconds(3000);
constexpr std::uint64_t kMaxRewind = 600;

using Lock = std::lock_guard<std::mutex>;

json::Value opt_json(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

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
  if (!call_id) return nullptr;
  for (const auto& [id, room] : rooms) {
    if (id != *call_id) continue;
    Lock lock(room->mu);
    return room->ended ? nullptr : room;
  }
  return nullptr;
}

void register_call(CallRegistry& registry, const CallRoomPtr& room) {
  std::string id;
  {
    Lock lock(room->mu);
    id = room->id;
  }
  for (const auto& pair : registry.rooms)
    if (pair.first == id) return;
  registry.rooms.emplace_back(std::move(id), room);
}

std::vector<CallRoomPtr> snapshot_calls(CallRegistry& registry) {
  Lock lock(registry.mu);
  std::vector<CallRoomPtr> out;
  out.reserve(registry.rooms.size());
  for (const auto& pair : registry.rooms) out.push_back(pair.second);
  return out;
}

CallRoomPtr find_direct_call(const CallRegistry& registry, const std::string& organization_id, const std::string& a,
                             const std::string& b) {
  for (const auto& pair : registry.rooms) {
    const CallRoom& room = *pair.second;
    Lock lock(pair.second->mu);
    if (room.ended || room.kind != "direct" || room.organization_id != organization_id || !room.caller ||
        !room.callee)
      continue;
    if ((*room.caller == a && *room.callee == b) || (*room.caller == b && *room.callee == a)) return pair.second;
  }
  return nullptr;
}

std::optional<std::string> mapped_id(const std::unordered_map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// ---- room operations (the room lock is held) ----

CallParticipant* participant_of(CallRoom& room, const std::string& user_id) {
  for (auto& p : room.participants)
    if (p.user_id == user_id) return &p;
  return nullptr;
}

struct MediaState {
  json::Value muted = false;
  json::Value deafened = false;
  json::Value video = false;
  json::Value screen = false;
  std::uint64_t rewind = 0;
};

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
  platform::http::Timer timer = std::move(*room.ring_timer);
  room.ring_timer.reset();
  timer.cancel();
}

bool is_invited(const CallRoom& room, const std::string& user_id) { return contains(room.invited, user_id); }

// Sets answered_at at the first moment the call has two participants.
void mark_answered_if_joined(CallRoom& room) {
  if (!room.answered_at && room.participants.size() >= 2) {
    room.answered_at = now_millis();
    cancel_ring_timer(room);
  }
}

// The first end of a call claims it; later ones find it claimed and do nothing.
bool claim_end(CallRoom& room) {
  if (room.ended) return false;
  room.ended = true;
  return true;
}

// ---- guards ----

bool has_call_permission(const AppState& state, const std::string& organization_id, const std::string& user_id,
                         const std::string& key, const std::optional<std::string>& channel_id) {
  bool granted = false;
  attempt([&] {
    if (channel_id)
      granted = contains(compute_channel_permissions(state, *channel_id, organization_id, user_id), key);
    else
      granted = has_permission_in_organization(state, user_id, organization_id, key);
  });
  return granted;
}

void ack_permission_denied(const Event& e) {
  e.reply(json_object({{"ok", false}, {"code", "PERMISSION_DENIED"}}));
}

json::Value call_ended_json(const std::string& call_id, const char* reason) {
  return json_object({{"callId", call_id}, {"reason", reason}});
}

// ---- call log ----

const std::string& call_log_message_sql() {
  static const std::string sql = "SELECT json_build_object('id', m.id, 'content', m.content, 'kind', m.kind, "
                                 "'createdAt', " +
                                 iso_timestamp_sql(R"(m."createdAt")") + ", 'editedAt', " +
                                 iso_timestamp_sql(R"(m."editedAt")") + ", 'author', " +
                                 message_author_object_sql("u") + ", 'quotedMessage', " +
                                 quoted_message_json_sql(R"("DirectMessage")", R"(m."quotedMessageId")") +
                                 R"()::text FROM "DirectMessage" m JOIN "User" u ON u.id = m."authorId" WHERE m.id = $1)";
  return sql;
}

std::optional<json::Value> call_log_message_json(const AppState& state, const std::string& message_id) {
  std::optional<json::Value> out;
  attempt([&] {
    if (auto row = state.db->fetch_optional(call_log_message_sql(), {message_id}))
      out = parse_db_json(row->text(0));
  });
  return out;
}

struct LogTarget {
  std::string caller;
  std::string callee;
  std::optional<std::string> project_id;
  std::string conversation_id;
};

void announce_call_log(const AppState& state, const LogTarget& t, const char* event, json::Value message) {
  emit_to_users(state, {t.caller, t.callee}, event,
                json_object({{"conversationId", t.conversation_id},
                             {"projectId", opt_json(t.project_id)},
                             {"message", std::move(message)}}));
}

// The end rewrite of a written start record.
void rewrite_call_log(const AppState& state, const LogTarget& t, const std::string& message_id,
                      const std::string& kind, const std::string& content) {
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
  announce_call_log(state, t, "direct:updated", std::move(*message));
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

// The start record of a direct call (the room's log state is `writing`). An end of the call that
// came meanwhile is applied once the record is known.
void post_call_start_log(const AppState& state, const CallRoomPtr& room) {
  LogTarget t;
  std::string organization_id;
  std::optional<std::string> conversation_id;
  {
    Lock lock(room->mu);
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
    Lock lock(room->mu);
    room->log_state = CallRoom::LogState::none;
    room->pending_log_end.reset();
  };
  if (!conversation_id) {
    conversation_id = call_conversation(state, organization_id, t);
    if (!conversation_id) return give_up();
    Lock lock(room->mu);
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
    Lock lock(room->mu);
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
    announce_call_log(state, t, "direct:created", std::move(*message));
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
    Lock lock(room->mu);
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

// ---- voice presence ----

void spawn_voice_presence(const AppState& state, std::string organization_id, std::string channel_id,
                          std::string call_id, json::Value participants) {
  runtime().spawn([state, organization_id = std::move(organization_id), channel_id = std::move(channel_id),
                   call_id = std::move(call_id), participants = std::move(participants)] {
    emit_to_channel(state, organization_id, channel_id, "voice:presence",
                    json_object({{"channelId", channel_id}, {"callId", call_id}, {"participants", participants}}));
  });
}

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
  if (channel_removed) spawn_voice_presence(state, organization_id, *channel_id, id, json::Value::array());
  if (!recipients) {
    Lock lock(room->mu);
    recipients = call_audience(*room);
  }
  emit_to_users(state, *recipients, "call:ended", call_ended_json(id, reason));
}

void leave_call(const AppState& state, const CallRoomPtr& room, const std::string& user_id) {
  std::vector<std::string> before;
  std::string id;
  bool ends = false;
  bool claimed = false;
  {
    Lock lock(room->mu);
    before = call_audience(*room);
    std::erase_if(room->participants, [&](const CallParticipant& p) { return p.user_id == user_id; });
    remove_invitee(*room, user_id);
    ends = room->participants.empty() ||
           (room->kind == "direct" && room->participants.size() == 1 && room->invited.empty());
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
    audience = call_audience(*room);
  }
  emit_to_users(state, audience, "call:left", json_object({{"callId", id}, {"userId", user_id}}));
  broadcast_call_state(state, room);
}

void leave_other_calls(const AppState& state, const std::string& user_id, const std::string& keep_id) {
  for (const auto& room : snapshot_calls(*state.calls)) {
    std::string id;
    {
      Lock lock(room->mu);
      if (room->id == keep_id || !has_participant(*room, user_id)) continue;
      id = room->id;
    }
    leave_call(state, room, user_id);
    emit_to_users(state, {user_id}, "call:ended", call_ended_json(id, "switched"));
  }
}

void call_leave_grace(const AppState& state, const std::string& user_id, std::uint64_t seq) {
  {
    Lock lock(state.calls->mu);
    auto it = state.calls->leave_timers.find(user_id);
    if (it != state.calls->leave_timers.end() && it->second.seq == seq) state.calls->leave_timers.erase(it);
  }
  {
    Lock lock(state.presence->mu);
    auto it = state.presence->connections.find(user_id);
    if (it != state.presence->connections.end() && it->second > 0) return;
  }
  for (const auto& room : snapshot_calls(*state.calls)) {
    bool in_call = false;
    {
      Lock lock(room->mu);
      in_call = has_participant(*room, user_id) || is_invited(*room, user_id);
    }
    if (in_call) leave_call(state, room, user_id);
  }
}

// ---- ringing ----

void ring_timeout(const AppState& state, const std::string& call_id, const std::vector<std::string>& recipients) {
  CallRoomPtr room = find_call(*state.calls, call_id);
  if (!room) return;
  std::vector<std::string> told = recipients;
  {
    Lock lock(room->mu);
    room->ring_timer.reset();
    if (room->answered_at || !claim_end(*room)) return;
    // Everybody still rung or in the call hears that it was missed, not only the pair.
    for (auto& id : call_audience(*room)) told.push_back(std::move(id));
  }
  finish_call(state, room, "missed", std::move(told));
}

// "call:incoming" to each (user, preference) pair, with one call JSON and one caller name.
void ring_users(const AppState& state, const CallRoomPtr& room, const std::string& caller_id,
                const std::vector<std::pair<std::string, std::string>>& rings) {
  if (rings.empty()) return;
  json::Value call = call_to_json(state, room);
  const std::string name = call_user_display_name(state, caller_id);
  for (const auto& [user, preference] : rings)
    emit_to_users(state, {user}, "call:incoming", incoming_call_json(call, caller_id, name, preference == "silent"));
}

// Drops the "reject" pairs and invites the rest (in order) under the room lock.
std::vector<std::pair<std::string, std::string>> invite_reachable(const AppState& state, const CallRoomPtr& room,
                                                                  const std::vector<std::string>& ids) {
  std::vector<std::pair<std::string, std::string>> rings;
  for (auto& pair : ring_preferences(state, ids))
    if (pair.second != "reject") rings.push_back(std::move(pair));
  if (rings.empty()) return rings;
  Lock lock(room->mu);
  for (const auto& pair : rings) add_call_invitee(*room, pair.first);
  return rings;
}

// The ids of the list that are neither `except`, a participant nor invited, in list order.
std::vector<std::string> not_yet_in_call(const CallRoomPtr& room, const std::vector<std::string>& ids,
                                         const std::string& except) {
  std::vector<std::string> out;
  Lock lock(room->mu);
  for (const auto& id : ids)
    if (id != except && !has_participant(*room, id) && !is_invited(*room, id) && !contains(out, id))
      out.push_back(id);
  return out;
}

void ack_call(const Event& e, const CallRoomPtr& room) {
  e.reply(json_object({{"ok", true}, {"call", call_to_json(e.state, room)}}));
}

// ---- starting calls ----

void start_direct_call(const Event& e, const std::string& organization_id, const std::string& caller) {
  const std::string target = truthy_text(e["targetUserId"]);
  if (target.empty() || target == caller) return e.reply(false);
  if (!is_organization_member(e.state, organization_id, target)) return e.reply(false);
  std::optional<std::string> project;
  if (const json::Value* p = e["projectId"]; p && p->is_string() && !p->get_ref<const std::string&>().empty())
    project = p->get<std::string>();

  bool allowed = false;
  const bool checked = attempt([&] {
    if (project) {
      // The project must be one of the call's organization.
      allowed = e.state.db
                    ->fetch_optional(R"(SELECT 1 FROM "Project" WHERE id = $1 AND "organizationId" = $2)",
                                     {*project, organization_id})
                    .has_value() &&
                is_project_member(e.state, *project, caller) && is_project_member(e.state, *project, target) &&
                !is_blocked_between(e.state, caller, target);
      if (allowed) require_project_permission(e.state, *project, caller, "call.start");
    } else {
      check_contact_allowed(e.state, caller, target, "call.start");
      allowed = true;
    }
  });
  if (!checked || !allowed) {
    emit_to_users(e.state, {caller}, "call:refused",
                  json_object({{"code", "PERMISSION_DENIED"}, {"targetUserId", target}, {"projectId", opt_json(project)}}));
    return ack_permission_denied(e);
  }

  // A new room, registered unless the pair already has a call: lookup and registration are one
  // registry section, so two crossing starts make one call.
  CallRoomPtr fresh = new_call_room("direct", organization_id);
  fresh->participants.push_back(CallParticipant{caller});
  fresh->invited.push_back(target);
  fresh->caller = caller;
  fresh->callee = target;
  fresh->project_id = project;
  fresh->log_state = CallRoom::LogState::writing;
  CallRoomPtr existing;
  {
    Lock lock(e.state.calls->mu);
    existing = find_direct_call(*e.state.calls, organization_id, caller, target);
    if (!existing) {
      Lock room_lock(fresh->mu);
      AppState state = e.state;
      fresh->ring_timer = runtime().after(kRingTimeout, [state, id = fresh->id, caller, target] {
        ring_timeout(state, id, {caller, target});
      });
      e.state.calls->rooms.emplace_back(fresh->id, fresh);
    }
  }

  if (existing) {
    bool answers = false;
    std::string id;
    {
      Lock lock(existing->mu);
      answers = is_invited(*existing, caller) && has_participant(*existing, target);
      id = existing->id;
    }
    if (answers) {
      leave_other_calls(e.state, caller, id);
      {
        Lock lock(existing->mu);
        remove_invitee(*existing, caller);
        set_participant_state(*existing, caller, MediaState{});
        if (!existing->answered_at) existing->answered_at = now_millis();
        cancel_ring_timer(*existing);
      }
      broadcast_call_state(e.state, existing);
    }
    return ack_call(e, existing);
  }

  const std::string preference = ring_preference(e.state, target);
  leave_other_calls(e.state, caller, fresh->id);
  json::Value call = call_to_json(e.state, fresh);
  if (preference != "reject")
    emit_to_users(e.state, {target}, "call:incoming",
                  incoming_call_json(call, caller, call_user_display_name(e.state, caller), preference == "silent"));
  post_call_start_log(e.state, fresh);
  broadcast_call_state(e.state, fresh);
  e.reply(json_object({{"ok", true}, {"call", std::move(call)}}));
}

// The group's project, home flag and member ids (physical row order) when the user is a member of
// that group of the organization.
struct GroupForCall {
  std::optional<std::string> project_id;
  bool home = false;
  std::vector<std::string> members;
};

std::optional<GroupForCall> read_group_for_call(const AppState& state, const std::string& group_id,
                                                const std::string& organization_id, const std::string& user_id) {
  std::optional<GroupForCall> out;
  attempt([&] {
    auto row = state.db->fetch_optional(
        R"(SELECT g."projectId", g.home,
                  (SELECT coalesce(json_agg(m."userId" ORDER BY m.ctid), '[]'::json) FROM "ChatGroupMember" m
                   WHERE m."groupId" = g.id)::text
           FROM "ChatGroup" g
           WHERE g.id = $1 AND g."organizationId" = $2
             AND EXISTS (SELECT 1 FROM "ChatGroupMember" me WHERE me."groupId" = g.id AND me."userId" = $3))",
        {group_id, organization_id, user_id});
    if (!row) return;
    out = GroupForCall{row->opt(0), row->text(1) == "t", parse_json_text_array(row->text(2))};
  });
  return out;
}

// A member may join a group's call when the group is a home group or the member belongs to its
// live project.
bool may_join_group(const AppState& state, const GroupForCall& group, const std::string& organization_id,
                    const std::string& user_id) {
  if (group.home) return true;
  if (!group.project_id) return false;
  return attempt([&] { require_project_member(state, *group.project_id, organization_id, user_id); });
}

void post_group_call_notice(const AppState& state, const std::string& group_id, const std::string& caller) {
  const std::string content = call_user_display_name(state, caller) + " bir arama başlattı.";
  const std::string id = random_uuid_v4();
  if (!attempt([&] {
        state.db->exec(R"(INSERT INTO "ChatGroupMessage" (id, "groupId", "authorId", content, kind, "createdAt")
                          VALUES ($1, $2, $3, $4, 'SYSTEM', $5::timestamp))",
                       {id, group_id, caller, content, utc_now_millis_text()});
      }))
    return;
  static const std::string notice_sql = "SELECT json_build_object('id', m.id, 'content', m.content, 'kind', m.kind, "
                                        "'createdAt', " +
                                        iso_timestamp_sql(R"(m."createdAt")") + ", 'editedAt', " +
                                        iso_timestamp_sql(R"(m."editedAt")") + ", 'author', " +
                                        message_author_object_sql("u") +
                                        R"()::text FROM "ChatGroupMessage" m JOIN "User" u ON u.id = m."authorId"
                                           WHERE m.id = $1)";
  std::optional<json::Value> notice;
  attempt([&] {
    if (auto row = state.db->fetch_optional(notice_sql, {id})) notice = parse_db_json(row->text(0));
  });
  if (!notice) return;
  std::vector<std::string> members;
  if (!attempt([&] {
        for (const auto& row :
             state.db->fetch_all(R"(SELECT "userId" FROM "ChatGroupMember" WHERE "groupId" = $1)", {group_id}))
          members.push_back(row.str(0));
      }))
    return;
  emit_to_users(state, members, "group:message", json_object({{"groupId", group_id}, {"message", std::move(*notice)}}));
}

void start_group_call(const Event& e, const std::string& organization_id, const std::string& caller) {
  const std::string group_id = truthy_text(e["groupId"]);
  auto group = group_id.empty() ? std::nullopt : read_group_for_call(e.state, group_id, organization_id, caller);
  if (!group) return e.reply(false);
  if (!may_join_group(e.state, *group, organization_id, caller)) return e.reply(false);

  // The group's running call, or a new one registered in the same registry section.
  bool created = false;
  CallRoomPtr room;
  {
    Lock lock(e.state.calls->mu);
    room = find_registered(e.state.calls->rooms, mapped_id(e.state.calls->group_calls, group_id));
    if (!room) {
      room = new_call_room("group", organization_id);
      room->group_id = group_id;
      room->caller = caller;
      created = true;
      register_call(*e.state.calls, room);
    }
    e.state.calls->group_calls[group_id] = room->id;
  }
  std::string id;
  {
    Lock lock(room->mu);
    std::erase_if(room->participants,
                  [&](const CallParticipant& p) { return !contains(group->members, p.user_id); });
    std::erase_if(room->invited, [&](const std::string& u) { return !contains(group->members, u); });
    id = room->id;
  }
  leave_other_calls(e.state, caller, id);
  {
    Lock lock(room->mu);
    add_participant(*room, caller);
    remove_invitee(*room, caller);
    if (!room->answered_at && room->participants.size() >= 2) room->answered_at = now_millis();
  }
  const json::Value* ring = e["ring"];
  if (!(ring && ring->is_boolean() && !ring->get<bool>())) {
    auto rings = invite_reachable(e.state, room, not_yet_in_call(room, group->members, caller));
    ring_users(e.state, room, caller, rings);
  }
  broadcast_call_state(e.state, room);
  if (created) post_group_call_notice(e.state, group_id, caller);
  ack_call(e, room);
}

bool channel_exists(const AppState& state, const std::string& channel_id, const std::string& organization_id) {
  bool found = false;
  attempt([&] {
    found = state.db
                ->fetch_optional(R"(SELECT 1 FROM "ProjectChannel" ch
                                    JOIN "ChannelCategory" c ON c.id = ch."categoryId"
                                    JOIN "Project" p ON p.id = c."projectId"
                                    WHERE ch.id = $1 AND ch."deletedAt" IS NULL AND p."organizationId" = $2)",
                                 {channel_id, organization_id})
                .has_value();
  });
  return found;
}

std::vector<std::string> organization_member_ids(const AppState& state, const std::string& organization_id) {
  std::vector<std::string> ids;
  for (const auto& row :
       state.db->fetch_all(R"(SELECT "userId" FROM "OrganizationMember" WHERE "organizationId" = $1)", {organization_id}))
    ids.push_back(row.str(0));
  return ids;
}

void ensure_channel_call_group(const AppState& state, const CallRoomPtr& room, const std::string& starter);

void start_channel_call(const Event& e, const std::string& organization_id, const std::string& caller) {
  const std::string channel_id = truthy_text(e["channelId"]);
  if (channel_id.empty() || !channel_exists(e.state, channel_id, organization_id)) return e.reply(false);
  if (!has_call_permission(e.state, organization_id, caller, "voice.connect", channel_id))
    return ack_permission_denied(e);
  const bool ring = js_truthy(e["ring"]);
  if (ring && !has_call_permission(e.state, organization_id, caller, "call.start", channel_id))
    return ack_permission_denied(e);

  CallRoomPtr room;
  {
    Lock lock(e.state.calls->mu);
    room = find_registered(e.state.calls->rooms, mapped_id(e.state.calls->channel_calls, channel_id));
    if (!room) {
      room = new_call_room("channel", organization_id);
      room->channel_id = channel_id;
      register_call(*e.state.calls, room);
    }
    e.state.calls->channel_calls[channel_id] = room->id;
  }
  leave_other_calls(e.state, caller, room->id);
  {
    Lock lock(room->mu);
    add_participant(*room, caller);
    remove_invitee(*room, caller);
  }
  if (ring) {
    std::vector<std::string> viewers;
    attempt([&] {
      viewers = filter_channel_viewers(e.state, channel_id, organization_id, organization_member_ids(e.state, organization_id));
    });
    auto rings = invite_reachable(e.state, room, not_yet_in_call(room, viewers, caller));
    ring_users(e.state, room, caller, rings);
  }
  broadcast_call_state(e.state, room);
  if (ring) ensure_channel_call_group(e.state, room, caller);
  ack_call(e, room);
}

// ---- channel call groups ----

void ensure_channel_call_group(const AppState& state, const CallRoomPtr& room, const std::string& starter) {
  std::optional<std::string> channel_id;
  std::string organization_id;
  std::vector<std::string> in_call;
  {
    Lock lock(room->mu);
    channel_id = room->channel_id;
    organization_id = room->organization_id;
    in_call = call_audience(*room);
  }
  if (!channel_id) return;
  std::optional<std::string> project_id;
  if (!attempt([&] { project_id = find_channel_project(state, *channel_id, organization_id); }) || !project_id) return;
  std::vector<std::string> candidates{starter};
  if (!attempt([&] {
        for (auto& id : organization_member_ids(state, organization_id))
          if (!contains(candidates, id)) candidates.push_back(std::move(id));
      }))
    return;
  for (auto& id : in_call)
    if (!contains(candidates, id)) candidates.push_back(std::move(id));
  std::vector<std::string> viewers;
  if (!attempt([&] { viewers = filter_channel_viewers(state, *channel_id, organization_id, candidates); })) return;
  if (viewers.size() < 2) return;

  std::vector<std::string> names;
  attempt([&] {
    for (const auto& row :
         state.db->fetch_all(R"(SELECT "displayName" FROM "User" WHERE id = ANY($1::text[]))", {pg::text_array(viewers)}))
      names.push_back(row.str(0));
  });
  std::optional<std::string> group_id;
  attempt([&] {
    if (auto row = state.db->fetch_optional(
            R"(SELECT id FROM "ChatGroup" WHERE "organizationId" = $1 AND "channelId" = $2 LIMIT 1)",
            {organization_id, *channel_id}))
      group_id = row->str(0);
  });
  const bool create = !group_id;
  if (create) {
    group_id = random_uuid_v4();
    const std::string now = utc_now_millis_text();
    const std::string name = channel_call_group_name(names);
    if (!attempt([&] {
          state.db->transaction([&](auto& tx) {
            tx.exec(R"(INSERT INTO "ChatGroup" (id, "organizationId", name, "createdById", "channelId", "projectId",
                                                "createdAt", "updatedAt")
                       VALUES ($1, $2, $3, $4, $5, $6, $7::timestamp, $7::timestamp))",
                    {*group_id, organization_id, name, starter, *channel_id, *project_id, now});
            for (const auto& viewer : viewers)
              tx.exec(R"(INSERT INTO "ChatGroupMember" (id, "groupId", "userId", "createdAt")
                         VALUES ($1, $2, $3, $4::timestamp))",
                      {random_uuid_v4(), *group_id, viewer, now});
          });
        }))
      return;
  } else {
    std::vector<std::string> members;
    attempt([&] {
      for (const auto& row :
           state.db->fetch_all(R"(SELECT "userId" FROM "ChatGroupMember" WHERE "groupId" = $1)", {*group_id}))
        members.push_back(row.str(0));
    });
    const std::string now = utc_now_millis_text();
    for (const auto& viewer : viewers) {
      if (contains(members, viewer)) continue;
      attempt([&] {
        state.db->exec(R"(INSERT INTO "ChatGroupMember" (id, "groupId", "userId", "createdAt")
                          VALUES ($1, $2, $3, $4::timestamp) ON CONFLICT DO NOTHING)",
                       {random_uuid_v4(), *group_id, viewer, now});
      });
    }
  }
  static const std::string group_sql = R"(SELECT json_build_object('id', g.id, 'name', g.name, 'channelId', g."channelId",
      'projectId', g."projectId", 'createdById', g."createdById", 'updatedAt', )" +
                                       iso_timestamp_sql(R"(g."updatedAt")") + R"(,
      'members', coalesce((SELECT json_agg(json_build_object('id', u.id, 'username', u.username,
                                                             'displayName', u."displayName", 'status', u.status::text)
                                           ORDER BY m.ctid)
                           FROM "ChatGroupMember" m JOIN "User" u ON u.id = m."userId" WHERE m."groupId" = g.id),
                          '[]'::json),
      'lastReadAt', NULL, 'unread', 0, 'lastMessage', NULL)::text FROM "ChatGroup" g WHERE g.id = $1)";
  std::optional<json::Value> group;
  attempt([&] {
    if (auto row = state.db->fetch_optional(group_sql, {*group_id})) group = parse_db_json(row->text(0));
  });
  if (!group) return;
  std::vector<std::string> audience;
  if (const json::Value* members = find_member(*group, "members"); members && members->is_array())
    for (const auto& m : *members)
      if (const json::Value* id = find_member(m, "id"); id && id->is_string()) audience.push_back(id->get<std::string>());
  emit_to_users(state, audience, create ? "group:created" : "group:updated", json_object({{"group", std::move(*group)}}));
}

// The call named by the event's "callId", with the socket's user; none when either is missing.
struct CallEvent {
  std::string user;
  std::string call_id;
  CallRoomPtr room;
};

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
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(v->get<std::int64_t>()), kMaxRewind);
  return std::nullopt;
}

}  // namespace

// ---- public pieces ---------------------------------------------------------------------------

std::int64_t call_duration_seconds(std::int64_t answered_at, std::int64_t now) {
  const double seconds = std::floor(static_cast<double>(now - answered_at) / 1000.0 + 0.5);
  if (!(seconds >= 1.0)) return 1;
  if (seconds >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(seconds);
}

std::string ring_preference_for(bool connected, const std::optional<std::string>& status_preference) {
  if (!connected || !status_preference) return "reject";
  if (*status_preference == "BUSY") return "silent";
  if (*status_preference == "INVISIBLE") return "reject";
  return "ring";
}

std::string channel_call_group_name(const std::vector<std::string>& display_names) {
  std::vector<std::string> names;
  for (const auto& raw : display_names) {
    std::string name(trim_unicode_ws(raw));
    if (name.empty() || contains(names, name)) continue;
    names.push_back(std::move(name));
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return compare_names_turkish(a, b) < 0; });
  if (names.empty()) return "Yeni grup";
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < 4; ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  if (names.size() > 4) out += " +" + std::to_string(names.size() - 4);
  return std::string(truncate_utf16(out, 60));
}

CallRoomPtr find_call(CallRegistry& registry, const std::string& call_id) {
  Lock lock(registry.mu);
  for (const auto& [id, room] : registry.rooms)
    if (id == call_id) return room;
  return nullptr;
}

CallRoomPtr find_group_call(const AppState& state, const std::string& group_id) {
  std::optional<std::string> call_id;
  {
    Lock lock(state.calls->mu);
    call_id = mapped_id(state.calls->group_calls, group_id);
  }
  if (call_id) return find_call(*state.calls, *call_id);
  std::optional<std::string> channel_id;
  attempt([&] {
    if (auto row = state.db->fetch_optional(R"(SELECT "channelId" FROM "ChatGroup" WHERE id = $1)", {group_id}))
      channel_id = row->opt(0);
  });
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
  if (!has_participant(room, user_id)) room.participants.push_back(CallParticipant{user_id});
}

void add_call_invitee(CallRoom& room, const std::string& user_id) {
  if (!contains(room.invited, user_id)) room.invited.push_back(user_id);
}

void remove_invitee(CallRoom& room, const std::string& user_id) { std::erase(room.invited, user_id); }

std::vector<std::string> call_audience(const CallRoom& room) {
  std::vector<std::string> out = participant_ids(room);
  out.insert(out.end(), room.invited.begin(), room.invited.end());
  return out;
}

std::string ring_preference(const AppState& state, const std::string& user_id) {
  bool connected = false;
  {
    Lock lock(state.presence->mu);
    auto it = state.presence->connections.find(user_id);
    connected = it != state.presence->connections.end() && it->second > 0;
  }
  if (!connected) return "reject";
  std::optional<std::string> preference;
  attempt([&] {
    if (auto row = state.db->fetch_optional(R"(SELECT "statusPreference" FROM "User" WHERE id = $1)", {user_id}))
      preference = row->opt(0);
  });
  return ring_preference_for(true, preference);
}

std::vector<std::pair<std::string, std::string>> ring_preferences(const AppState& state,
                                                                  const std::vector<std::string>& user_ids) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& id : user_ids) out.emplace_back(id, ring_preference(state, id));
  return out;
}

std::string call_user_display_name(const AppState& state, const std::string& user_id) {
  return display_name(state, user_id).value_or("");
}

json::Value call_to_json(const AppState& state, const CallRoomPtr& room) {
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
    attempt([&] {
      for (const auto& row : state.db->fetch_all(R"(SELECT id, "avatarUrl" FROM "User" WHERE id = ANY($1::text[]))",
                                                 {pg::text_array(ids)}))
        avatars.emplace(row.str(0), row.opt(1));
    });
  }
  json::Value list = json::Value::array();
  for (const auto& p : participants) {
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

json::Value incoming_call_json(json::Value call, const std::string& from_user_id, const std::string& from_display_name,
                               bool silent) {
  return json_object({{"call", std::move(call)},
                      {"from", json_object({{"userId", from_user_id}, {"displayName", from_display_name}})},
                      {"silent", silent}});
}

void broadcast_call_state(const AppState& state, const CallRoomPtr& room) {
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
  json::Value participants = call["participants"];
  emit_to_users(state, audience, "call:state", json_object({{"call", std::move(call)}}));
  if (channel_id) spawn_voice_presence(state, organization_id, *channel_id, id, std::move(participants));
}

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
  emit_to_users(state, {user_id}, "call:ended", call_ended_json(id, "left"));
}

// ---- client events ---------------------------------------------------------------------------

void start_call(const Event& e) {
  const std::string organization_id = truthy_text(e["organizationId"]);
  auto caller = socket_user_id(e.socket);
  if (!caller || organization_id.empty()) return e.reply(false);
  if (!is_organization_member(e.state, organization_id, *caller)) return e.reply(false);
  const json::Value* kind = e["kind"];
  const std::string kind_text = kind && kind->is_string() ? kind->get<std::string>() : std::string();
  if (kind_text == "group") return start_group_call(e, organization_id, *caller);
  if (kind_text == "channel") return start_channel_call(e, organization_id, *caller);
  start_direct_call(e, organization_id, *caller);
}

void on_call_invite(const Event& e) {
  auto ev = call_event(e);
  if (!ev || !ev->room) return e.reply(false);
  const std::string target = truthy_text(e["userId"]);
  std::string organization_id;
  {
    Lock lock(ev->room->mu);
    if (!has_participant(*ev->room, ev->user)) return e.reply(false);
    if (target.empty() || has_participant(*ev->room, target)) return e.reply(false);
    organization_id = ev->room->organization_id;
  }
  if (!is_organization_member(e.state, organization_id, target)) return e.reply(false);
  std::vector<std::string> related;
  if (!attempt([&] { related = filter_related_users(e.state, ev->user, {target}); }) || related.empty())
    return e.reply(false);
  // Nobody is rung across a block, in either direction; a failed check counts as one.
  bool blocked = true;
  attempt([&] { blocked = is_blocked_between(e.state, ev->user, target); });
  if (blocked) return e.reply(false);
  const std::string preference = ring_preference(e.state, target);
  if (preference == "reject") return e.reply(json_object({{"ok", false}, {"reason", "unavailable"}}));
  {
    Lock lock(ev->room->mu);
    if (ev->room->ended) return e.reply(false);
    add_call_invitee(*ev->room, target);
  }
  json::Value call = call_to_json(e.state, ev->room);
  emit_to_users(e.state, {target}, "call:incoming",
                incoming_call_json(std::move(call), ev->user, call_user_display_name(e.state, ev->user),
                                   preference == "silent"));
  broadcast_call_state(e.state, ev->room);
  e.reply(true);
}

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
      allowed = has_call_permission(e.state, organization_id, ev->user, "voice.connect", channel_id);
    }
    if (!allowed) return e.reply(false);
  }
  if (!is_organization_member(e.state, organization_id, ev->user)) return e.reply(false);
  leave_other_calls(e.state, ev->user, id);
  {
    // The ring time-out decides under this lock too: a call it has ended is not joined.
    Lock lock(room->mu);
    if (room->ended) return e.reply(false);
    remove_invitee(*room, ev->user);
    add_participant(*room, ev->user);
    mark_answered_if_joined(*room);
  }
  broadcast_call_state(e.state, room);
  ack_call(e, room);
}

void on_call_decline(const Event& e) {
  auto ev = call_event(e);
  if (!ev || !ev->room) return e.reply(false);
  const CallRoomPtr& room = ev->room;
  std::vector<std::string> participants;
  std::string id;
  {
    Lock lock(room->mu);
    // Only someone rung into or taking part in the call may decline it.
    if (!is_invited(*room, ev->user) && !has_participant(*room, ev->user)) return e.reply(false);
    remove_invitee(*room, ev->user);
    participants = participant_ids(*room);
    id = room->id;
  }
  emit_to_users(e.state, participants, "call:declined", json_object({{"callId", id}, {"userId", ev->user}}));
  bool ends = false;
  bool claimed = false;
  {
    Lock lock(room->mu);
    ends = room->kind == "direct" && room->invited.empty() && room->participants.size() < 2;
    if (ends) claimed = claim_end(*room);
  }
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

void on_call_sync(const Event& e) {
  auto ev = call_event(e);
  if (!ev) return e.reply(false);
  bool participant = false;
  if (ev->room) {
    Lock lock(ev->room->mu);
    participant = !ev->room->ended && has_participant(*ev->room, ev->user);
  }
  if (participant) {
    emit_to_users(e.state, {ev->user}, "call:state", json_object({{"call", call_to_json(e.state, ev->room)}}));
    return e.reply(true);
  }
  emit_to_users(e.state, {ev->user}, "call:ended", call_ended_json(ev->call_id, "ended"));
  e.reply(false);
}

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
    if (room->kind == "channel") channel_id = room->channel_id;
  }
  static const json::Value none;
  const json::Value& payload = is_object(e.payload) ? *e.payload : none;
  MediaState next;
  next.muted = json_field_or(payload, "muted", stored.muted);
  next.deafened = json_field_or(payload, "deafened", stored.deafened);
  next.video = json_field_or(payload, "video", stored.video);
  next.screen = json_field_or(payload, "screen", stored.screen);
  next.rewind = truthy(next.screen) ? read_rewind(e["rewind"]).value_or(stored.rewind) : 0;

  struct Gate {
    bool needed;
    const char* key;
  };
  const Gate gates[] = {
      {!truthy(stored.video) && truthy(next.video), "voice.video"},
      {!truthy(stored.screen) && truthy(next.screen), "screen.share"},
      {truthy(stored.muted) && !truthy(next.muted), "voice.speak"},
  };
  for (const auto& gate : gates)
    if (gate.needed && !has_call_permission(e.state, organization_id, ev->user, gate.key, channel_id))
      return ack_permission_denied(e);
  {
    Lock lock(room->mu);
    if (CallParticipant* p = participant_of(*room, ev->user)) store_media(*p, next);
  }
  broadcast_call_state(e.state, room);
  e.reply(true);
}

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
  if (target == ev->user || !(muted && muted->is_boolean() && muted->get<bool>())) return e.reply(false);
  std::optional<std::string> project_id;
  attempt([&] {
    if (channel_id) {
      project_id = find_channel_project(e.state, *channel_id, organization_id);
    } else if (group_id) {
      if (auto row = e.state.db->fetch_optional(R"(SELECT "projectId" FROM "ChatGroup" WHERE id = $1)", {*group_id}))
        project_id = row->opt(0);
    }
  });
  if (!project_id) return e.reply(false);
  bool allowed = false;
  attempt([&] {
    ProjectAccess access = load_project_access(e.state, *project_id, ev->user);
    allowed = access.owner || contains(access.permissions, "member.kick");
  });
  if (!allowed) return e.reply(false);
  media.muted = true;
  {
    Lock lock(room->mu);
    if (CallParticipant* p = participant_of(*room, target)) store_media(*p, media);
  }
  emit_to_users(e.state, {target}, "call:force-mute", json_object({{"callId", id}, {"by", ev->user}}));
  broadcast_call_state(e.state, room);
  e.reply(true);
}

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
  json::Value body = json_object({{"callId", id}, {"from", ev->user}});
  if (const json::Value* data = e["data"]) json::append_member(body, "data", *data);
  emit_to_users(e.state, {to}, "call:signal", body);
  e.reply(true);
}

void start_call_leave_grace(const AppState& state, const std::string& user_id) {
  CallRegistry::LeaveTimer entry;
  {
    Lock lock(state.calls->mu);
    entry.seq = ++state.calls->leave_seq;
  }
  entry.timer = runtime().after(kLeaveGrace, [state, user_id, seq = entry.seq] { call_leave_grace(state, user_id, seq); });
  Lock lock(state.calls->mu);
  auto [it, inserted] = state.calls->leave_timers.try_emplace(user_id);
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

void send_voice_presence_snapshot(const sio::Socket& socket, const AppState& state, const std::string& user_id,
                                  const std::string& organization_id) {
  for (const auto& room : snapshot_calls(*state.calls)) {
    std::optional<std::string> channel_id;
    {
      Lock lock(room->mu);
      if (room->organization_id != organization_id || room->participants.empty() || !room->channel_id) continue;
      channel_id = room->channel_id;
    }
    if (!has_call_permission(state, organization_id, user_id, "channel.view", channel_id)) continue;
    json::Value call = call_to_json(state, room);
    socket.emit("voice:presence", sio::Args{json_object(
                                      {{"channelId", *channel_id}, {"callId", call["id"]}, {"participants", call["participants"]}})});
  }
}

StreamFeature call_stream_feature() {
  StreamFeature feature;
  feature.events = {
      {"call:start", start_call},
      {"call:invite", on_call_invite},
      {"call:accept", on_call_accept},
      {"call:decline", on_call_decline},
      {"call:leave", on_call_leave},
      {"call:sync", on_call_sync},
      {"call:media", on_call_media},
      {"call:moderate", on_call_moderate},
      {"call:signal", on_call_signal, true},
  };
  feature.admitted = cancel_call_leave_grace;
  feature.last_disconnect = start_call_leave_grace;
  feature.presence_snapshot = send_voice_presence_snapshot;
  return feature;
}

}  // namespace kovra

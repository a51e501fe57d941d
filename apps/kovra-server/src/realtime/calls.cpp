/*
 * Finds call rooms and keeps their lists of participants and invitees, from which the audience of
 * a call is built, and shapes the JSON for an incoming call. Only the search by id takes the
 * registry's lock; the functions that read or change a room take none.
 */
#include "realtime/calls.h"

#include <algorithm>

namespace kovra {

// Compares the ids one by one and returns nullptr for an unknown one. The registry's lock is
// released on return, so it does not cover what the caller then does with the room.
CallRoomPtr find_call(CallRegistry& registry, const std::string& call_id) {
  std::lock_guard lock(registry.mu);
  for (const auto& [id, room] : registry.rooms)
    if (id == call_id) return room;
  return nullptr;
}

CallRoomPtr find_group_call(const AppState&, const std::string&) { return nullptr; }

bool has_participant(const CallRoom& room, const std::string& user_id) {
  return std::any_of(room.participants.begin(), room.participants.end(),
                     [&](const CallParticipant& p) { return p.user_id == user_id; });
}

// Adding a user twice changes nothing, and the list keeps the order of joining.
void add_participant(CallRoom& room, const std::string& user_id) {
  if (!has_participant(room, user_id)) room.participants.push_back(CallParticipant{user_id});
}

// Looks for duplicates among the invitees only; a user who already takes part is still added.
void add_call_invitee(CallRoom& room, const std::string& user_id) {
  if (std::find(room.invited.begin(), room.invited.end(), user_id) == room.invited.end())
    room.invited.push_back(user_id);
}

void remove_invitee(CallRoom& room, const std::string& user_id) { std::erase(room.invited, user_id); }

// Joins the two lists as they are, participants first: participants A and B with invitee C give A,
// B, C. An id in both lists appears twice.
std::vector<std::string> call_audience(const CallRoom& room) {
  std::vector<std::string> out;
  for (const auto& p : room.participants) out.push_back(p.user_id);
  out.insert(out.end(), room.invited.begin(), room.invited.end());
  return out;
}

std::string ring_preference(const AppState&, const std::string&) { return "reject"; }

// One pair per given id, in the order given, duplicates included.
std::vector<std::pair<std::string, std::string>> ring_preferences(const AppState& state,
                                                                  const std::vector<std::string>& user_ids) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& id : user_ids) out.emplace_back(id, ring_preference(state, id));
  return out;
}

std::string call_user_display_name(const AppState&, const std::string&) { return ""; }

json::Value call_to_json(const AppState&, const CallRoomPtr&) { return json::Value::object(); }

// Nests the given call unchanged beside the caller: {"call": ..., "from": {"userId",
// "displayName"}, "silent": ...}. The call is taken by value so that it can be moved in.
json::Value incoming_call_json(json::Value call, const std::string& from_user_id, const std::string& from_display_name,
                               bool silent) {
  json::Value from = json::Value::object();
  json::append_member(from, "userId", from_user_id);
  json::append_member(from, "displayName", from_display_name);
  json::Value out = json::Value::object();
  json::append_member(out, "call", std::move(call));
  json::append_member(out, "from", std::move(from));
  json::append_member(out, "silent", silent);
  return out;
}

void broadcast_call_state(const AppState&, const CallRoomPtr&) {}

void remove_user_from_group_call(const AppState&, const std::string&, const std::string&) {}

}  // namespace kovra

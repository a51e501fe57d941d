// The pieces the client-event handlers of "/stream" share: the event as a handler sees it, the
// socket's user, acknowledgements and the small lookups. Only the realtime sources include this
// (it brings in the socket.io server's header).
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "json/json.h"
#include "socketio/server.h"

namespace kovra {

namespace json = platform::json;
namespace sio = platform::socketio;

// The user the socket was admitted for; none for a refused socket.
std::optional<std::string> socket_user_id(const sio::Socket& socket);

// Answers {"ok": ok} when the client asked for an acknowledgement.
void ack_ok(const sio::Ack& ack, bool ok);
// Answers with the given object when the client asked for an acknowledgement.
void ack_json(const sio::Ack& ack, json::Value body);

// A field of the event's payload; absent when the payload is not an object or lacks the member.
const json::Value* payload_field(const json::Value* payload, std::string_view key);
inline bool is_object(const json::Value* payload) { return payload && payload->is_object(); }

// Runs a database step; a failure (of the query or of the pool) is reported as false.
template <class F>
bool attempt(F&& step) {
  try {
    step();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Whether the user has a row in "OrganizationMember"; a failed read counts as no.
bool is_organization_member(const AppState& state, const std::string& organization_id, const std::string& user_id);

// The user's display name from the presence registry's cache, else read and cached; none when
// no name can be read.
std::optional<std::string> display_name(const AppState& state, const std::string& user_id);

// One client event as a handler sees it.
struct Event {
  const AppState& state;
  const sio::Socket& socket;
  const json::Value* payload;  // none when the client sent no argument
  const sio::Ack& ack;

  const json::Value* operator[](std::string_view key) const { return payload_field(payload, key); }
  void reply(bool ok) const { ack_ok(ack, ok); }
  void reply(json::Value body) const { ack_json(ack, std::move(body)); }
};

// ---- call events (calls.cpp) ----

void start_call(const Event& e);
void on_call_invite(const Event& e);
void on_call_accept(const Event& e);
void on_call_decline(const Event& e);
void on_call_leave(const Event& e);
void on_call_sync(const Event& e);
void on_call_media(const Event& e);
void on_call_moderate(const Event& e);
void on_call_signal(const Event& e);

// Starts the user's call-leave grace after the last socket closed, replacing (and cancelling)
// an older one.
void start_call_leave_grace(const AppState& state, const std::string& user_id);

// "voice:presence" to the socket for each running call of the organization's voice channels
// that the user may view.
void send_voice_presence_snapshot(const sio::Socket& socket, const AppState& state, const std::string& user_id,
                                  const std::string& organization_id);

}  // namespace kovra

// The pieces the client-event handlers of "/stream" share: the event as a handler sees it, the
// socket's user, acknowledgements, the small lookups and what a module adds to every socket. Only
// the stream layer and the modules that add client events include this (it brings in the socket.io
// server's header).
#pragma once

#include "core/state.h"
#include "json/json.h"
#include "socketio/server.h"
#include "stream/server_events.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

namespace json = platform::json;
namespace sio = platform::socketio;

// The user the socket was admitted for; none for a refused socket.
std::optional<std::string> socket_user_id(const sio::Socket& socket);

// Sends one event to this socket alone (what a subscription's snapshot tells the new subscriber).
inline void emit_to_socket(const sio::Socket& socket, const ServerEvent& event) {
  socket.emit(event.name, sio::Args{event.payload});
}

// Answers {"ok": ok} when the client asked for an acknowledgement.
void ack_ok(const sio::Ack& ack, bool ok);
// Answers with the given object when the client asked for an acknowledgement.
void ack_json(const sio::Ack& ack, json::Value body);

// A field of the event's payload; absent when the payload is not an object or lacks the member.
const json::Value* payload_field(const json::Value* payload, std::string_view key);
inline bool is_object(const json::Value* payload) { return payload && payload->is_object(); }

// Logs a failure that attempt() dropped, once, with its cause. An ApiError is not logged here: an
// internal error logged its cause when it was made, and any other is the step's refusal (not a
// member, say), an outcome rather than a failure.
void log_dropped(const std::exception& dropped);

// Runs a database step; a failure (of the query or of the pool) is logged (log_dropped) and,
// like a refusal, reported as false.
template <class F>
bool attempt(F&& step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    log_dropped(e);
    return false;
  }
}

// Whether the user has a row in "OrganizationMember"; a failed read counts as no.
bool is_organization_member(const AppState& state, const std::string& organization_id, const std::string& user_id);

// The user's display name from the presence registry's cache, else read and cached; none when
// no name can be read.
std::optional<std::string> display_name(const AppState& state, const std::string& user_id);

struct StreamFeature;

// One client event as a handler sees it.
struct Event {
  const AppState& state;
  const sio::Socket& socket;
  const json::Value* payload;  // none when the client sent no argument
  const sio::Ack& ack;
  const std::vector<StreamFeature>& features;  // those the stream was mounted with

  const json::Value* operator[](std::string_view key) const { return payload_field(payload, key); }
  void reply(bool ok) const { ack_ok(ack, ok); }
  void reply(json::Value body) const { ack_json(ack, std::move(body)); }
};

// ---- features above the stream layer ----

using ClientHandler = void (*)(const Event&);

struct ClientEvent {
  const char* name;
  ClientHandler handler;
  // Takes only the registries' short locks and emits (no query, no waiting): run on the I/O
  // thread that read it, without a hand-over to the worker pool.
  bool nonblocking = false;
};

// What a module above the stream layer adds to every "/stream" socket: client events, registered
// after the stream's own in this order, and steps run when a socket of a user is admitted, after
// the user's last socket has closed and at the end of an organization's presence snapshot. A step
// left empty is skipped.
struct StreamFeature {
  std::vector<ClientEvent> events;
  void (*admitted)(const AppState& state, const std::string& user_id) = nullptr;
  void (*last_disconnect)(const AppState& state, const std::string& user_id) = nullptr;
  void (*presence_snapshot)(const sio::Socket& socket, const AppState& state, const std::string& user_id,
                            const std::string& organization_id) = nullptr;
};

}  // namespace kovra

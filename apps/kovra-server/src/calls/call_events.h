// The call service on "/stream": the client events of calls and its steps at a user's sockets.
// Only the call sources and the start-up include this (it brings in the socket.io server's header).
#pragma once

#include "core/state.h"
#include "stream/client_event.h"

#include <string>

namespace kovra {

// The call events, in this order, the cancelling and starting of the call-leave grace as users'
// sockets come and go, and the running voice-channel calls in the presence snapshot.
StreamFeature call_stream_feature();

// The call events of "/stream".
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
// an older one: after a short grace the user leaves their calls unless a socket of theirs is open
// again by then.
void start_call_leave_grace(const AppState& state, const std::string& user_id);
// Cancels the user's pending call-leave grace, if any: a socket of theirs is open again.
void cancel_call_leave_grace(const AppState& state, const std::string& user_id);

// "voice:presence" to the socket for each running call of the organization's voice channels
// that the user may view.
void send_voice_presence_snapshot(const sio::Socket& socket, const AppState& state, const std::string& user_id,
                                  const std::string& organization_id);

}  // namespace kovra

// What the stream sources share: the socket.io server's handle, the stream's small look-ups and
// the stream's own client events. Only the stream sources include this.
#pragma once

#include "core/state.h"
#include "stream/client_event.h"
#include "stream/emit.h"
#include "stream/io_cell.h"
#include "stream/presence.h"
#include "text/strings.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

// The socket.io server and the state its handlers share. The state is declared first so that it
// outlives the server's sockets and their handlers, which refer to it.
struct StreamHandle {
  AppState state;
  std::vector<StreamFeature> features;
  std::unique_ptr<sio::Server> server;
  std::optional<sio::Namespace> stream;
};

namespace stream_internal {

// The "/stream" namespace; none while the io cell is empty.
std::optional<sio::Namespace> stream_of(const AppState& state);
using platform::text::contains;
// The "statusPreference" of a user; none when the row is missing or cannot be read.
std::optional<std::string> status_preference(const AppState& state, const std::string& user_id);
// The presence audience of each of `users` among the `online` ones, in the order of `online`:
// views into `online_users.ids`, valid while that list lives.
std::vector<std::vector<std::string_view>> presence_audiences(const AppState& state,
                                                              const std::vector<std::string>& users,
                                                              const OnlineUsers& online_users);

// Cluster mode: a channel emit of another server, ["V", ...] (emit.cpp), reaches the viewers among
// this server's sockets' users. Lines of one channel that follow each other in what the listener
// read at once (a flood of messages to one channel) share one look-up of the viewers, as if the
// events had been emitted together: the memo keeps it until a line of another kind or channel.
struct ChannelNoticeMemo {
  std::string channel;  // the scope, its id and the channel; empty when nothing is kept
  std::shared_ptr<const OnlineUsers> online;
  std::vector<std::string_view> viewers;  // views into `online`
  void forget() { channel.clear(); }
};
void deliver_channel_notice(const AppState& state, const json::Value& line, ChannelNoticeMemo& memo);

// The stream's own client events.
void on_subscribe(const Event& e);
void on_presence_snapshot(const Event& e);
void on_presence_prefer(const Event& e);
void on_presence_idle(const Event& e);
void on_typing(const Event& e);
void on_activity_set(const Event& e);
void on_library_announce(const Event& e);
void on_document_cursor(const Event& e);

}  // namespace stream_internal

using namespace stream_internal;

}  // namespace kovra

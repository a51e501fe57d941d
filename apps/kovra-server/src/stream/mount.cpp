// Mounting "/stream": the socket.io server's settings, the admission of a socket with its access
// token, its counting in the presence registry and the release of a closed one.
#include "stream/mount.h"

#include "accounts/bans.h"
#include "accounts/bearer.h"
#include "accounts/tokens.h"
#include "core/body.h"
#include "core/js.h"
#include "core/memory.h"
#include "stream/client_event.h"
#include "stream/cluster.h"
#include "stream/payload.h"
#include "stream/stream_internal.h"

#include <chrono>

namespace kovra {

namespace {

// ---- connection ----

// The stream's own client events, registered on every authenticated socket in this order before
// those of the features.
constexpr ClientEvent kClientEvents[] = {
    {client_event::subscribe, on_subscribe},
    {client_event::presence_snapshot, on_presence_snapshot},
    {client_event::presence_prefer, on_presence_prefer},
    {client_event::presence_idle, on_presence_idle},
    {client_event::typing, on_typing},
    {client_event::activity_set, on_activity_set},
    {client_event::library_announce, on_library_announce},
    {client_event::document_cursor, on_document_cursor},
};

void handle_stream_disconnect(const sio::Socket& socket, const AppState& state,
                              const std::vector<StreamFeature>& features) {
  note_connection_closed();
  auto user = socket_user_id(socket);
  if (!user) return;
  bool last = false;
  bool removed = false;
  std::shared_lock<std::shared_mutex> counting;
  if (state.cluster) counting = state.cluster->counting();
  {
    std::lock_guard lock(state.presence->mu);
    auto& connections = state.presence->connections;
    auto it = connections.find(*user);
    if (it != connections.end() && it->second >= 2) {
      --it->second;
    } else {
      if (it != connections.end()) {
        connections.erase(it);
        removed = true;
        state.presence->online_changed();
      }
      // In cluster mode the idle mark and the activity are the installation's: the publication
      // drops them once no server holds a socket of the user.
      if (!state.cluster) {
        state.presence->idle.erase(*user);
        state.presence->remove_activities(*user);
      }
      last = true;
    }
  }
  if (state.cluster) {
    state.cluster->socket_counted(state, *user, -1, removed);
    counting.unlock();
  }
  if (last) {
    for (const auto& feature : features)
      if (feature.last_disconnect) feature.last_disconnect(state, *user);
  }
  publish_presence(state, *user);
}

// The handlers of kClientEvents and of the features' events, built once for every socket of the
// namespace.
std::shared_ptr<const sio::EventTable> client_event_table(const AppState* shared,
                                                          const std::vector<StreamFeature>* features) {
  auto table = std::make_shared<sio::EventTable>();
  std::vector<ClientEvent> events(std::begin(kClientEvents), std::end(kClientEvents));
  for (const auto& feature : *features) events.insert(events.end(), feature.events.begin(), feature.events.end());
  table->reserve(events.size());
  for (const auto& [name, handler, nonblocking] : events) {
    // An init-capture: clang 14 cannot capture a structured binding itself.
    table->push_back({name,
                      [shared, features, handler = handler](sio::Socket s, sio::Args args, sio::Ack ack) {
                        handler(Event{*shared, s, args.empty() ? nullptr : &args[0], ack, *features});
                      },
                      nonblocking});
  }
  return table;
}

void handle_stream_connect(const sio::Socket& socket, const json::Value& auth, const AppState& state,
                           const std::vector<StreamFeature>* features,
                           const std::shared_ptr<const sio::EventTable>& events) {
  std::string token;
  if (const json::Value* t = find_member(auth, "token"); js_truthy(t)) token = payload_text(*t);
  auto claims = decode_access_token(token, state.config->jwt_access_secret);
  // A refused socket never had a user: its connection has no use left and is closed after the
  // disconnect packet has gone out. A token whose user is gone is refused as a bad one is.
  if (!claims || is_server_banned(claims->sub) || !socket_user_present(state, claims->sub)) {
    return socket.disconnect(true);
  }
  const std::string user = claims->sub;
  socket.set_data(user);
  socket.join("user:" + user);
  {
    std::shared_lock<std::shared_mutex> counting;
    if (state.cluster) counting = state.cluster->counting();
    bool first = false;
    {
      std::lock_guard lock(state.presence->mu);
      auto [it, added] = state.presence->connections.try_emplace(user, 0);
      ++it->second;
      if (added) state.presence->online_changed();
      first = added;
    }
    if (state.cluster) state.cluster->socket_counted(state, user, +1, first);
  }
  for (const auto& feature : *features)
    if (feature.admitted) feature.admitted(state, user);
  // One table of handlers for all sockets: a socket holds a pointer to it, not copies.
  socket.on_events(events);
  const AppState* shared = &state;
  socket.on_disconnect(
      [shared, features](sio::Socket s, std::string) { handle_stream_disconnect(s, *shared, *features); });
  // Events that came in meanwhile are handled from here on, while the presence goes out.
  socket.start_events();
  publish_presence(state, user);
}

sio::Options stream_options(const StreamSettings& settings) {
  sio::Options o;
  o.path = "/socket.io";
  o.polling = true;
  o.websocket = true;
  o.allow_upgrades = true;
  o.ping_interval = std::chrono::milliseconds(25000);
  o.ping_timeout = std::chrono::milliseconds(20000);
  o.connect_timeout = std::chrono::milliseconds(45000);
  o.ack_timeout = std::chrono::milliseconds(5000);
  o.max_payload = 100000;
  o.max_attachments = 10;
  o.max_queued_packets = settings.max_queued_packets;
  o.max_queued_bytes = settings.max_queued_bytes;
  o.ws_max_frame = std::size_t{16} << 20;
  return o;
}

}  // namespace

std::shared_ptr<platform::http::RawHandler> mount_stream(platform::http::Runtime& runtime, const AppState& state,
                                                         const std::vector<StreamFeature>& features) {
  return mount_stream(runtime, state, StreamSettings{}, features);
}

std::shared_ptr<platform::http::RawHandler> mount_stream(platform::http::Runtime& runtime, const AppState& state,
                                                         const StreamSettings& settings,
                                                         const std::vector<StreamFeature>& features) {
  auto handle = std::make_shared<StreamHandle>();
  handle->state = state;
  handle->features = features;
  handle->server = std::make_unique<sio::Server>(runtime, stream_options(settings));
  sio::Namespace stream = handle->server->namespace_("/stream");
  const AppState* shared = &handle->state;
  const std::vector<StreamFeature>* added = &handle->features;
  stream.on_connect([shared, added, events = client_event_table(shared, added)](sio::Socket socket, sio::Value auth) {
    handle_stream_connect(socket, auth, *shared, added, events);
  });
  handle->stream = stream;
  auto raw = handle->server->raw_handler();
  state.io->set(std::move(handle));
  return raw;
}

}  // namespace kovra

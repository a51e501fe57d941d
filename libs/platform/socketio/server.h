// socket.io 5 server on top of the Engine.IO server (engine.h): namespaces, connect with an auth
// payload, events and acknowledgements both ways, binary attachments, rooms and broadcasts.
//
//   sio::Server io(runtime, options);
//   io.namespace_("/stream").on_connect([](sio::Socket socket, sio::Value auth) {
//     socket.set_data(std::string("user-1"));
//     socket.join("user:user-1");
//     socket.on("ping", [](sio::Socket s, sio::Args args, sio::Ack ack) { ack({"pong"}); });
//     socket.on_disconnect([](sio::Socket s, std::string reason) { ... });
//   });
//   http::Server server(runtime, {}, router, io.raw_handler());
//   ...
//   io.of("/stream")->to("user:user-1").emit("hello", {payload});
//
// Threads. Connect, event and disconnect handlers run on the runtime's worker pool
// (Runtime::spawn) and may block. An event handler registered as non-blocking (it takes only
// short locks and emits: no database, no file, no waiting) runs on the connection's I/O thread
// instead, right where its packet was read, whenever nothing else of its socket is queued or
// running; otherwise it waits its turn on the pool like any other. The events of one socket are
// delivered one after the other, in the order they arrived, whichever thread runs them, and its
// disconnect handler runs after the last of them. Events that
// arrive while the connect handler still runs are held and delivered once it has returned (or
// once it calls Socket::start_events()); events of a name without a handler are dropped. Every
// emit only queues: the I/O threads write, so emits never block and may be called from any
// thread. An emit fails (returns false / is not counted) for a socket whose connection is closed
// or whose client does not read (its outgoing queue is full: Options::max_queued_bytes).
//
// Binary attachments: put sio::binary(bytes) values anywhere into the arguments; received
// attachments arrive the same way (is_binary / binary_bytes).
#pragma once

#include "http/runtime.h"
#include "socketio/engine.h"
#include "socketio/packet.h"

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::socketio {

namespace detail {
struct ServerCore;
struct NamespaceState;
struct SocketState;
struct AckState;
}  // namespace detail

// The acknowledgement handle of a client event.
class Ack {
 public:
  Ack() = default;
  // Whether the client asked for an acknowledgement.
  bool wanted() const { return static_cast<bool>(state_); }
  // Sends the acknowledgement. Only the first call sends; false when nothing was sent (not
  // wanted, already sent, socket gone, queue full).
  bool operator()(Args args = {}) const;

 private:
  friend struct detail::SocketState;
  explicit Ack(std::shared_ptr<detail::AckState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::AckState> state_;
};

// A handle to one socket (a client's connection to one namespace). Cheap to copy; stays valid
// after the socket has disconnected (emits then fail).
struct EventEntry;

class Socket {
 public:
  using EventHandler = std::function<void(Socket socket, Args args, Ack ack)>;
  using DisconnectHandler = std::function<void(Socket socket, std::string reason)>;
  // The client's acknowledgement, or none after the time-out or the socket's disconnect.
  using AckCallback = std::function<void(std::optional<Args> response)>;

  Socket() = default;
  explicit operator bool() const { return static_cast<bool>(state_); }
  bool operator==(const Socket& other) const { return state_ == other.state_; }

  const std::string& id() const;
  const std::string& nsp() const;
  // Of the Engine.IO handshake.
  const std::string& remote_ip() const;
  const std::string& query() const;
  bool connected() const;

  // Sets the handler of an event, replacing an earlier one. A `nonblocking` handler may run on
  // an I/O thread (see Threads above): it must never block.
  void on(std::string event, EventHandler handler, bool nonblocking = false) const;
  // Handlers of many events at once from a table that many sockets share (built once, so that a
  // socket holds one pointer instead of its own copy of every handler), replacing an earlier
  // table. A handler set with `on` comes before the table's of the same event.
  void on_events(std::shared_ptr<const std::vector<EventEntry>> table) const;
  // Runs once when the socket has disconnected. Reasons: "client namespace disconnect",
  // "server namespace disconnect", "transport close", "transport error", "ping timeout",
  // "parse error", "forced close", "server shutting down".
  void on_disconnect(DisconnectHandler handler) const;
  // Starts delivering the held events now instead of after the connect handler has returned.
  void start_events() const;

  bool emit(std::string_view event, Args args = {}) const;
  // Emits asking for an acknowledgement; `callback` runs on the worker pool with the client's
  // answer, or with none after `timeout` (Options::ack_timeout by default) or when the socket
  // disconnects first. False (and the callback never runs) when the emit itself failed.
  bool emit_with_ack(std::string_view event, Args args, AckCallback callback,
                     std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  // Room membership; a disconnected socket joins nothing and leaves every room by itself.
  void join(const std::string& room) const;
  void leave(const std::string& room) const;
  std::vector<std::string> rooms() const;

  // Sends the namespace's disconnect packet and disconnects the socket; with
  // `close_connection` the whole Engine.IO connection closes afterwards as well.
  void disconnect(bool close_connection = false) const;

  // The application's per-socket slot.
  void set_data(std::any value) const;
  std::any data_any() const;
  template <class T>
  std::optional<T> data() const {
    std::any a = data_any();
    if (auto* p = std::any_cast<T>(&a)) return *p;
    return std::nullopt;
  }

 private:
  friend struct detail::SocketState;
  friend class Namespace;
  friend class Broadcast;
  explicit Socket(std::shared_ptr<detail::SocketState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::SocketState> state_;
};

// One event of a table for Socket::on_events; `nonblocking` as for Socket::on.
struct EventEntry {
  std::string name;
  Socket::EventHandler handler;
  bool nonblocking = false;
};
using EventTable = std::vector<EventEntry>;

// While one lives on the thread of an HTTP handler, the broadcasts made there queue their frames
// at once but wake the sockets' writers only after the handler's answer has been handed to its
// connection, so that the answer does not wait behind them. The order of frames on each socket
// stays the order of the broadcasts. Elsewhere (and inside another one) it changes nothing.
class WakeAfterAnswer {
 public:
  WakeAfterAnswer();
  ~WakeAfterAnswer();
  WakeAfterAnswer(const WakeAfterAnswer&) = delete;
  WakeAfterAnswer& operator=(const WakeAfterAnswer&) = delete;

 private:
  bool owner_ = false;
};

// While one lives on a thread outside an HTTP handler, the broadcasts made there queue their
// frames at once and wake the sockets' writers together when it ends: a socket that several of
// them reach is written once for all. The order of frames on each socket stays the order of the
// broadcasts. Inside a WakeAfterAnswer (or another one) it changes nothing.
class WakeTogether {
 public:
  WakeTogether();
  ~WakeTogether();
  WakeTogether(const WakeTogether&) = delete;
  WakeTogether& operator=(const WakeTogether&) = delete;

 private:
  std::unique_ptr<SendBatch> batch_;
};

// The sockets of a namespace in some rooms (all sockets when no room is named), minus the sockets
// in the excluded rooms. A socket id also works as a room holding just that socket.
class Broadcast {
 public:
  Broadcast& to(std::string room);
  // Adds the rooms `prefix` + each of `names` (say the "user:" rooms of many users) without a
  // string per room. The names are read when the broadcast is used (emit, sockets, disconnect)
  // and must live until then; an empty list adds no room but still makes this a broadcast to named
  // rooms (to nobody when no other room is named). A second call replaces the first.
  Broadcast& to_each(std::string_view prefix, const std::vector<std::string>& names);
  Broadcast& to_each(std::string_view prefix, std::vector<std::string_view> names);
  Broadcast& except(std::string room);
  // Returns the number of sockets that took the event.
  std::size_t emit(std::string_view event, Args args = {}) const;
  // The same with one argument already written as JSON text (no binary values), sent as it is.
  std::size_t emit_text(std::string_view event, std::string_view argument) const;
  std::vector<Socket> sockets() const;
  void disconnect(bool close_connection = false) const;

 private:
  friend class Namespace;
  std::size_t send(std::shared_ptr<const Message> message) const;
  explicit Broadcast(std::shared_ptr<detail::NamespaceState> ns) : ns_(std::move(ns)) {}
  std::shared_ptr<detail::NamespaceState> ns_;
  std::vector<std::string> rooms_;
  std::string prefix_;
  std::vector<std::string_view> names_;
  bool named_ = false;  // to_each was called
  std::vector<std::string> except_;
};

class Namespace {
 public:
  // Runs for every socket that joins; `auth` is the connect packet's payload (an object), or
  // null when the client sent none. The socket has been accepted already: a handler that refuses
  // it calls socket.disconnect().
  using ConnectHandler = std::function<void(Socket socket, Value auth)>;

  const std::string& name() const;
  void on_connect(ConnectHandler handler) const;

  Broadcast to(std::string room) const;
  // Broadcast::to_each on a new broadcast.
  Broadcast to_each(std::string_view prefix, const std::vector<std::string>& names) const;
  Broadcast to_each(std::string_view prefix, std::vector<std::string_view> names) const;
  Broadcast except(std::string room) const;
  // To every socket of the namespace; returns how many took it.
  std::size_t emit(std::string_view event, Args args = {}) const;
  std::vector<Socket> sockets() const;
  std::vector<Socket> sockets_in(const std::string& room) const;
  std::optional<Socket> socket(const std::string& id) const;
  void disconnect_room(const std::string& room, bool close_connection = false) const;

 private:
  friend class Server;
  explicit Namespace(std::shared_ptr<detail::NamespaceState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::NamespaceState> state_;
};

class Server {
 public:
  Server(platform::http::Runtime& runtime, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The namespace of that name, created on first use. A client asking for any namespace that was
  // never created gets the connect error {"message":"Invalid namespace"}.
  Namespace namespace_(const std::string& name);
  std::optional<Namespace> of(std::string_view name) const;

  // The handler to give platform::http::Server.
  std::shared_ptr<platform::http::RawHandler> raw_handler() const;
  const Options& options() const;

 private:
  std::shared_ptr<detail::ServerCore> core_;
  std::unique_ptr<EngineServer> engine_;
};

}  // namespace platform::socketio

// Engine.IO 4 server: handshake, HTTP long-polling, WebSocket (direct and upgraded from polling),
// heartbeat, the connect time-out, the outgoing queue with its limits and the standard error
// answers. It carries opaque message packets; socket.io (server.h) runs on top of it, and it can
// be used on its own.
//
// Threads: every session lives on a strand of the runtime's I/O context. The callbacks of
// `Stream` run there and must not block. `Connection` methods may be called from any thread.
#pragma once

#include "http/runtime.h"
#include "socketio/packet.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {
class RawHandler;
}

namespace platform::socketio {

struct Options {
  // The endpoint: this path and every path below it.
  std::string path = "/socket.io";
  bool polling = true;
  bool websocket = true;
  bool allow_upgrades = true;  // polling sessions may upgrade to WebSocket

  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{20000};
  // A session that has not joined a namespace by then is closed (0: never).
  std::chrono::milliseconds connect_timeout{45000};
  // The longest wait for a client's acknowledgement of an emit that asks for one.
  std::chrono::milliseconds ack_timeout{5000};
  // A started upgrade that has not completed by then is dropped; the session stays on polling.
  std::chrono::milliseconds upgrade_timeout{10000};

  // The largest payload of one request, announced in the handshake: a polling body, a WebSocket
  // message, and a socket.io packet together with its binary attachments. A longer polling body
  // gets 413 and closes the session; a longer WebSocket message closes the connection with 1009.
  std::size_t max_payload = 100000;
  // The largest body the HTTP server reads for a polling request at all. Bodies between
  // max_payload and this still close the session; beyond it the HTTP server answers 413 alone and
  // the session ends at the heartbeat time-out.
  std::size_t polling_read_limit = 1 << 20;
  // The most binary attachments one socket.io packet may announce; a packet announcing more is
  // malformed and closes the connection.
  std::size_t max_attachments = 10;

  // Outgoing queue per session. "Full" means a client that does not read: an emit fails for a
  // session whose queued bytes would pass max_queued_bytes, each queued message counting its
  // frames plus a fixed share for its bookkeeping, so that many small messages are bounded as
  // well. A burst of small messages to a client that reads is written out in few writes and never
  // fills it. max_queued_packets, when not 0, also caps the number of queued messages. Control
  // packets (pings, connect answers, disconnects) are not counted.
  std::size_t max_queued_packets = 0;
  std::size_t max_queued_bytes = 16u << 20;

  // The largest WebSocket frame; a larger one closes the connection with 1009. Messages are
  // bounded by max_payload.
  std::size_t ws_max_frame = 16u << 20;

  // A broadcast that wakes at least this many sessions' writers has them run by every I/O thread
  // together, in chunks of at least this many sessions (0: by the sessions' own I/O thread alone).
  std::size_t shared_writes = 256;

  // Incoming events waiting for their handlers, per session, before the session stops reading
  // (WebSocket) or holds back the answer of its POST (polling) until they are handled.
  std::size_t max_pending_events = 256;

  // Log target of handler failures that escape the application's handlers.
  std::string log_target = "socketio";
};

// A message to send: one or more engine frames sent back to back (a socket.io packet and its
// attachments), built once and shared by every session it goes to.
struct Message {
  std::vector<engine::Frame> frames;
  std::size_t bytes = 0;  // sum of the frame sizes
};
std::shared_ptr<const Message> make_message(std::vector<engine::Frame> frames);

class Connection;

// Gathers the sessions that one broadcast has queued to, and wakes their writers together from
// the I/O threads (in chunks) instead of one cross-thread post per session. Flushes when
// destroyed.
class SendBatch {
 public:
  SendBatch() = default;
  ~SendBatch() { flush(); }
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;
  void flush();

 private:
  friend class Connection;
  std::vector<std::shared_ptr<Connection>> wake_;
};

// One Engine.IO session.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual const std::string& id() const = 0;
  virtual const std::string& remote_ip() const = 0;
  // The query string of the handshake request (without '?').
  virtual const std::string& query() const = 0;

  // Queues a message under the queue limits; false when the queue is full or the session closed.
  // Never blocks: the frames are written by the session's I/O strand. With a batch, waking the
  // writer is left to the batch.
  virtual bool send(std::shared_ptr<const Message> message, SendBatch* batch = nullptr) = 0;
  // Queues a control message outside the limits; false only when the session is closed.
  virtual bool send_control(std::shared_ptr<const Message> message) = 0;
  // Closes the session after the queued messages have gone out.
  virtual void close() = 0;
  // The session has joined a namespace: the connect time-out no longer applies.
  virtual void cancel_connect_timeout() = 0;
  // Stops or resumes reading from the client (see Options::max_pending_events).
  virtual void pause_input(bool paused) = 0;

 protected:
  static void defer_wake(SendBatch& batch, std::shared_ptr<Connection> c) { batch.wake_.push_back(std::move(c)); }
  // Wakes the writer (called from an I/O thread by SendBatch::flush).
  virtual void wake() = 0;
  friend class SendBatch;
};

// The receiving side of one session, created by EngineHandler::on_open.
class Stream {
 public:
  virtual ~Stream() = default;
  // A message packet (without its type digit); the view lives until the call returns.
  virtual void on_message(std::string_view data, bool binary) = 0;
  // The session has closed: "transport close", "transport error", "ping timeout", "parse error",
  // "connect timeout", "forced close" or "server shutting down". Called once; nothing follows.
  virtual void on_close(std::string_view reason) = 0;
};

class EngineHandler {
 public:
  virtual ~EngineHandler() = default;
  virtual std::shared_ptr<Stream> on_open(const std::shared_ptr<Connection>& connection) = 0;
};

namespace detail {
struct EngineCore;
}

class EngineServer {
 public:
  EngineServer(platform::http::Runtime& runtime, Options options, std::shared_ptr<EngineHandler> handler);
  ~EngineServer();  // closes every session ("server shutting down")
  EngineServer(const EngineServer&) = delete;
  EngineServer& operator=(const EngineServer&) = delete;

  // The handler to give platform::http::Server: it takes the endpoint's requests.
  std::shared_ptr<platform::http::RawHandler> raw_handler() const;
  const Options& options() const;
  std::size_t session_count() const;

 private:
  std::shared_ptr<detail::EngineCore> core_;
};

// Random identifier of 20 URL-safe characters from the system's secure generator.
std::string random_id();

}  // namespace platform::socketio

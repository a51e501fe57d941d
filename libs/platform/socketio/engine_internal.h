// What the parts of the Engine.IO server share: the engine's core (options, handler, the table of
// sessions), one session (the Connection of socketio/engine.h) with its outgoing queue, and where a
// polling answer goes.
#pragma once

#include "http/raw.h"
#include "socketio/engine.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

namespace platform::socketio {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using platform::http::RawExchange;
using platform::http::RawRequest;
using platform::http::RawResponse;

namespace detail {

using Strand = asio::strand<asio::io_context::executor_type>;

// Set while a thread writes sessions for the I/O thread that owns them (see SendBatch::flush):
// what only the owner may do (failing a transport, which tells the application) is posted to the
// session's strand instead.
inline thread_local bool t_writing_for_owner = false;

struct OutEntry {
  std::shared_ptr<const Message> msg;
  bool counted = false;
};

inline std::string_view field(const RawRequest& req, bhttp::field f) {
  auto it = req.find(f);
  if (it == req.end()) return {};
  auto v = it->value();
  return {v.data(), v.size()};
}

inline const char* error_message(int code) {
  switch (code) {
    case 0: return "Transport unknown";
    case 1: return "Session ID unknown";
    case 2: return "Bad handshake method";
    case 3: return "Bad request";
    case 4: return "Forbidden";
    default: return "Unsupported protocol version";
  }
}

inline std::string error_body(int code) {
  return std::string("{\"code\":") + std::to_string(code) + ",\"message\":\"" + error_message(code) + "\"}";
}

// Where a polling answer goes.
struct Reply {
  std::shared_ptr<RawExchange> exchange;
  unsigned version = 11;
  bool keep_alive = true;

  explicit operator bool() const { return static_cast<bool>(exchange); }

  void send(bhttp::status status, std::string_view content_type, std::string body, bool ws_version = false) {
    if (!exchange) return;
    RawResponse res{status, version};
    res.set(bhttp::field::content_type, content_type);
    if (ws_version) res.set(bhttp::field::sec_websocket_version, "13");
    res.set(bhttp::field::cache_control, "no-store");
    res.keep_alive(keep_alive);
    res.body() = std::move(body);
    res.prepare_payload();
    auto ex = std::move(exchange);
    exchange.reset();
    ex->reply(std::move(res));
  }
  void text(std::string body) { send(bhttp::status::ok, "text/plain; charset=UTF-8", std::move(body)); }
  void error(int code) {
    send(code == 4 ? bhttp::status::forbidden : bhttp::status::bad_request, "application/json", error_body(code));
  }
  // The refusal of a WebSocket handshake that valid_websocket_request() rejects: "Bad request",
  // naming the one protocol version taken when the client asked for another (RFC 6455 section
  // 4.4).
  void refuse_websocket(const RawRequest& req) {
    send(bhttp::status::bad_request, "application/json", error_body(3),
         field(req, bhttp::field::sec_websocket_version) != "13");
  }
};

class Session;

struct EngineCore : std::enable_shared_from_this<EngineCore> {
  EngineCore(platform::http::Runtime& rt, Options o, std::shared_ptr<EngineHandler> h)
      : runtime(rt), io(platform::http::io_context(rt)), opts(std::move(o)), handler(std::move(h)) {
    for (auto* other : platform::http::io_contexts(rt))
      if (other != &io) helpers.push_back(other);
  }

  platform::http::Runtime& runtime;
  asio::io_context& io;
  // The other I/O threads' contexts, which take part in writing a large broadcast.
  std::vector<asio::io_context*> helpers;
  const Options opts;
  std::shared_ptr<EngineHandler> handler;

  mutable std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;

  std::string open_payload(const std::string& sid, bool upgrades) const {
    std::string s = "{\"sid\":\"" + sid + "\",\"upgrades\":[";
    if (upgrades) s += "\"websocket\"";
    s += "],\"pingInterval\":" + std::to_string(opts.ping_interval.count()) +
         ",\"pingTimeout\":" + std::to_string(opts.ping_timeout.count()) +
         ",\"maxPayload\":" + std::to_string(opts.max_payload) + "}";
    return s;
  }

  std::shared_ptr<Session> find(const std::string& sid) const {
    std::lock_guard lk(mu);
    auto it = sessions.find(sid);
    return it == sessions.end() ? nullptr : it->second;
  }

  void remove(const std::string& sid, const Session* s) {
    std::lock_guard lk(mu);
    auto it = sessions.find(sid);
    if (it != sessions.end() && it->second.get() == s) sessions.erase(it);
  }

  void handle(RawRequest req, std::shared_ptr<RawExchange> ex);
};

class WsTransport;

class Session final : public Connection, public std::enable_shared_from_this<Session> {
 public:
  // The session lives on `io`, which one I/O thread runs. All sessions share one: the frames that
  // one thread emits to several sessions then go out in the order they were emitted, which
  // clients rely on (an event to one socket before the acknowledgement to another). The other I/O
  // threads help with a large broadcast's writes only while this one waits for them.
  Session(std::shared_ptr<EngineCore> core, asio::io_context& io, std::string sid, std::string remote_ip,
          std::string query)
      : core_(std::move(core)),
        opts_(core_->opts),
        io_(io),
        strand_(asio::make_strand(io)),
        sid_(std::move(sid)),
        remote_ip_(std::move(remote_ip)),
        query_(std::move(query)),
        ping_timer_(strand_),
        aux_timer_(strand_) {}

  // Connection
  const std::string& id() const override { return sid_; }
  const std::string& remote_ip() const override { return remote_ip_; }
  const std::string& query() const override { return query_; }
  bool send(std::shared_ptr<const Message> message, SendBatch* batch) override {
    return enqueue(std::move(message), true, batch);
  }
  bool send_control(std::shared_ptr<const Message> message) override {
    return enqueue(std::move(message), false, nullptr);
  }
  void close() override {
    asio::post(strand_, [self = shared_from_this()] { self->begin_close("forced close", true); });
  }
  void cancel_connect_timeout() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->connect_pending_) {
        self->connect_pending_ = false;
        self->rearm_aux();
      }
    });
  }
  void pause_input(bool paused) override {
    asio::post(strand_, [self = shared_from_this(), paused] { self->set_paused(paused); });
  }

  Strand& strand() { return strand_; }
  const Options& opts() const { return opts_; }
  asio::io_context& io() { return io_; }
  const std::vector<asio::io_context*>& helpers() const { return core_->helpers; }

  // ---- strand side ----
  void start_polling(Reply reply);
  void start_websocket(tcp::socket socket, std::string key, std::string leftover);
  void on_poll_get(Reply reply);
  void on_poll_post(std::string body, Reply reply);
  void on_upgrade_request(tcp::socket socket, std::string key, std::string leftover);
  void begin_close(std::string_view reason, bool flush_first);

  // From the WebSocket transports.
  void on_ws_message(WsTransport* t, std::string_view data, bool binary);
  void on_ws_closed(WsTransport* t, bool error);
  std::vector<OutEntry> take_batch(std::size_t max_bytes, std::size_t max_entries, bool for_writer = false);
  void release(const std::vector<OutEntry>& entries);
  // release() of the writer's batch, whose emptied vector the queue keeps as its next room instead
  // of allocating it anew with each emit that finds it empty.
  void release_written(std::vector<OutEntry>& entries);

 private:
  bool enqueue(std::shared_ptr<const Message> message, bool counted, SendBatch* batch);
  void uncount(const std::vector<OutEntry>& entries);
  void wake() override {
    asio::post(strand_, [self = shared_from_this()] { self->flush(); });
  }

 public:
  // Runs the writer from a handler of io(): that context has one thread, so no handler of the
  // strand runs meanwhile, and the hop through the strand is saved.
  void flush();
  // Runs the writer from another I/O thread while io()'s thread waits for it in a handler; false,
  // with nothing done, when the session needs its own thread (a polling session, one closing or
  // being upgraded, a transport that is ending).
  bool flush_for_owner();

 private:
  // Moves the whole queue into a polling payload; false when the queue was empty.
  bool take_payload(std::string& body);
  void answer_get();
  void answer_final();
  void on_packet(engine::PacketType type, std::string_view data, bool binary);
  void open_stream();
  void arm_ping(std::chrono::milliseconds delay);
  void on_ping_timer();
  void rearm_aux();
  void on_aux_timer();
  void set_paused(bool paused);
  void abandon_upgrade();
  void read_probe();

  std::shared_ptr<EngineCore> core_;
  const Options& opts_;
  asio::io_context& io_;
  Strand strand_;
  const std::string sid_;
  const std::string remote_ip_;
  const std::string query_;

  // Outgoing queue, shared with the emitting threads.
  std::mutex out_mu_;
  std::vector<OutEntry> queue_;
  std::vector<OutEntry> spare_;  // empty; the queue's next room
  std::size_t q_count_ = 0;
  std::size_t q_bytes_ = 0;
  bool accepting_ = true;
  bool flush_posted_ = false;
  // A WebSocket write is in flight: its completion takes the next batch, so enqueue need not
  // wake the strand.
  bool writer_busy_ = false;

  // Everything below lives on the strand.
  std::shared_ptr<Stream> stream_;
  bool websocket_ = false;  // the active transport is WebSocket
  std::shared_ptr<WsTransport> ws_;
  std::shared_ptr<WsTransport> probe_;  // WebSocket being upgraded to
  bool probed_ = false;                 // "3probe" sent: polling answers only noop now
  Reply pending_get_;
  Reply held_post_;
  bool post_active_ = false;
  bool input_paused_ = false;
  bool closing_ = false;
  bool lingering_ = false;  // closed polling session waiting for its last GET

  asio::steady_timer ping_timer_;
  unsigned ping_gen_ = 0;
  bool awaiting_pong_ = false;
  // One timer for the connect time-out, the upgrade time-out and the closing linger.
  asio::steady_timer aux_timer_;
  unsigned aux_gen_ = 0;
  bool connect_pending_ = false;
  std::chrono::steady_clock::time_point connect_deadline_{};
  std::chrono::steady_clock::time_point upgrade_deadline_{};
  std::chrono::steady_clock::time_point linger_deadline_{};
};

}  // namespace detail

}  // namespace platform::socketio

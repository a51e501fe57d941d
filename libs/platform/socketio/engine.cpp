#include "socketio/engine.h"

#include "http/raw.h"
#include "http/url.h"
#include "socketio/websocket.h"
#include "text/ascii.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <openssl/rand.h>

namespace platform::socketio {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using platform::http::RawExchange;
using platform::http::RawRequest;
using platform::http::RawResponse;

std::shared_ptr<const Message> make_message(std::vector<engine::Frame> frames) {
  auto m = std::make_shared<Message>();
  for (const auto& f : frames) m->bytes += f.data.size();
  m->frames = std::move(frames);
  return m;
}

std::string random_id() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char bytes[20];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a session id");
  std::string id(20, '\0');
  for (std::size_t i = 0; i < 20; ++i) id[i] = alphabet[bytes[i] & 63];
  return id;
}

namespace detail {

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

constexpr std::size_t kBatchBytes = 1u << 20;
constexpr std::size_t kBatchEntries = 1024;
// What one queued message costs beyond its frames (queue slot, shared handle), counted against
// Options::max_queued_bytes.
constexpr std::size_t kQueuedMessageOverhead = 64;

struct OutEntry {
  std::shared_ptr<const Message> msg;
  bool counted = false;
};

// The parts of the request target the endpoint reads.
struct Query {
  std::string raw;
  std::string eio, transport, sid;
  bool has_eio = false, has_transport = false, has_sid = false;
};

Query parse_query(std::string_view target) {
  Query q;
  auto qm = target.find('?');
  if (qm == std::string_view::npos) return q;
  std::string_view rest = target.substr(qm + 1);
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  q.raw = std::string(rest);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key = platform::http::form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : platform::http::form_decode(pair.substr(eq + 1));
    // The first occurrence of a name counts.
    if (key == "EIO" && !q.has_eio) {
      q.eio = std::move(value);
      q.has_eio = true;
    } else if (key == "transport" && !q.has_transport) {
      q.transport = std::move(value);
      q.has_transport = true;
    } else if (key == "sid" && !q.has_sid) {
      q.sid = std::move(value);
      q.has_sid = true;
    }
  }
  return q;
}

// Whether a comma-separated header value holds `token` (ASCII case ignored).
bool header_has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (platform::text::ascii_iequals(item, token)) return true;
  }
  return false;
}

std::string_view field(const RawRequest& req, bhttp::field f) {
  auto it = req.find(f);
  if (it == req.end()) return {};
  auto v = it->value();
  return {v.data(), v.size()};
}

bool is_websocket_upgrade(const RawRequest& req) {
  return req.method() == bhttp::verb::get && header_has_token(field(req, bhttp::field::upgrade), "websocket") &&
         header_has_token(field(req, bhttp::field::connection), "upgrade");
}

bool valid_websocket_request(const RawRequest& req) {
  return is_websocket_upgrade(req) && field(req, bhttp::field::sec_websocket_version) == "13" &&
         ws::valid_key(field(req, bhttp::field::sec_websocket_key));
}

std::string switching_protocols(std::string_view key) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  out += ws::accept_key(key);
  out += "\r\n\r\n";
  return out;
}

const char* error_message(int code) {
  switch (code) {
    case 0: return "Transport unknown";
    case 1: return "Session ID unknown";
    case 2: return "Bad handshake method";
    case 3: return "Bad request";
    case 4: return "Forbidden";
    default: return "Unsupported protocol version";
  }
}

std::string error_body(int code) {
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

Reply reply_for(const RawRequest& req, std::shared_ptr<RawExchange> ex) {
  return Reply{std::move(ex), req.version(), req.keep_alive()};
}

// A raw 400 on a connection taken from the HTTP server, then close.
void refuse_raw(tcp::socket socket, int code) {
  std::string body = error_body(code);
  auto text = std::make_shared<std::string>(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body);
  auto sock = std::make_shared<tcp::socket>(std::move(socket));
  asio::async_write(*sock, asio::buffer(*text), [sock, text](boost::system::error_code, std::size_t) {
    boost::system::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
    sock->close(ignored);
  });
}

const std::shared_ptr<const Message>& ping_message() {
  static const auto m = make_message({engine::text_frame(engine::PacketType::ping)});
  return m;
}

}  // namespace

class Session;

struct EngineCore : std::enable_shared_from_this<EngineCore> {
  EngineCore(platform::http::Runtime& rt, Options o, std::shared_ptr<EngineHandler> h)
      : runtime(rt), io(platform::http::io_context(rt)), opts(std::move(o)), handler(std::move(h)) {}

  platform::http::Runtime& runtime;
  asio::io_context& io;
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
  // clients rely on (an event to one socket before the acknowledgement to another).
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

// WebSocket transport on a connection taken from the HTTP server. Reads with a per-thread
// buffer, so an idle connection holds no read buffer of its own.
class WsTransport final : public std::enable_shared_from_this<WsTransport>, private ws::FrameReader::Sink {
 public:
  WsTransport(std::shared_ptr<Session> session, tcp::socket socket)
      : session_(std::move(session)),
        socket_(std::move(socket)),
        reader_(std::min(session_->opts().ws_max_frame, session_->opts().max_payload), session_->opts().max_payload) {}

  void start(std::string first_bytes, std::string leftover) {
    auto self = shared_from_this();
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
    raw_ = std::move(first_bytes);
    pump();
    if (!leftover.empty()) consume(leftover.data(), leftover.size());
    if (!dead_ && !input_done_) wait_read();
  }

  void set_active(bool active) { active_ = active; }
  // Reads and handles what the client has sent so far, without waiting for more.
  void read_now() {
    if (dead_ || input_done_ || paused_) return;
    auto self = shared_from_this();
    read_available();
  }
  void send_raw(std::string bytes) {
    raw_ += bytes;
    pump();
  }
  void pause(bool paused) {
    paused_ = paused;
    if (!paused_ && !reading_ && !dead_ && !input_done_) wait_read();
  }
  // Ends the transport: with `flush`, the queued messages go out first; then the close frame.
  void finish(bool flush, std::uint16_t code = ws::close_normal) {
    if (closing_) return;
    closing_ = true;
    flush_on_close_ = flush;
    close_code_ = code;
    pump();
  }
  // Drops the connection at once, without telling the session.
  void abort() {
    notified_ = true;
    die(false);
  }

  // Takes messages from the session and writes them, with any transport frames first. Writes
  // straight into the socket while it takes the bytes, and waits for it to become writable only
  // when it is full.
  void pump() {
    if (writing_ || dead_) return;
    auto self = shared_from_this();
    for (int round = 0; round < 16; ++round) {
      if (!prepare_batch()) return;
      if (!write_now()) return;  // waiting for the socket, or gone
      if (!batch_written()) return;
    }
    // Still more: continue later so that the other sessions of this thread get their turn.
    asio::post(session_->strand(), [self] { self->pump(); });
  }

 private:
  // A view of the unwritten part of bufs_.
  struct Pending {
    using value_type = asio::const_buffer;
    using const_iterator = const asio::const_buffer*;
    const asio::const_buffer* first;
    const asio::const_buffer* last;
    const asio::const_buffer* begin() const { return first; }
    const asio::const_buffer* end() const { return last; }
  };

  // Builds the next batch into bufs_; false when there is nothing to write.
  bool prepare_batch() {
    std::vector<OutEntry> batch;
    if (active_ && !close_sent_ && (!closing_ || flush_on_close_))
      batch = session_->take_batch(kBatchBytes, kBatchEntries, true);
    if (batch.empty() && closing_ && !close_sent_) {
      raw_ += ws::close_frame(close_code_);
      close_sent_ = true;
    }
    if (raw_.empty() && batch.empty()) {
      release_write_buffers();
      return false;
    }

    std::size_t frames = 0;
    for (const auto& e : batch) frames += e.msg->frames.size();
    headers_.resize(frames * 10);
    bufs_.clear();
    bufs_.reserve(frames * 2 + 1);
    raw_inflight_.swap(raw_);
    raw_.clear();
    if (!raw_inflight_.empty()) bufs_.emplace_back(raw_inflight_.data(), raw_inflight_.size());
    std::size_t h = 0;
    for (const auto& e : batch) {
      for (const auto& f : e.msg->frames) {
        auto* hp = reinterpret_cast<unsigned char*>(headers_.data()) + h * 10;
        std::size_t hn = ws::write_header(hp, f.binary ? ws::op_binary : ws::op_text, f.data.size());
        bufs_.emplace_back(hp, hn);
        if (!f.data.empty()) bufs_.emplace_back(f.data.data(), f.data.size());
        ++h;
      }
    }
    inflight_ = std::move(batch);
    next_buf_ = 0;
    writing_ = true;
    return true;
  }

  // Writes what the socket takes now; true when the whole batch is out.
  bool write_now() {
    while (next_buf_ < bufs_.size()) {
      boost::system::error_code ec;
      std::size_t n = socket_.write_some(Pending{bufs_.data() + next_buf_, bufs_.data() + bufs_.size()}, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        socket_.async_wait(tcp::socket::wait_write,
                           asio::bind_executor(session_->strand(),
                                               [self = shared_from_this()](boost::system::error_code e) {
                                                 self->on_writable(e);
                                               }));
        return false;
      }
      if (ec) {
        write_failed();
        return false;
      }
      while (n > 0 && next_buf_ < bufs_.size()) {
        if (n >= bufs_[next_buf_].size()) {
          n -= bufs_[next_buf_].size();
          ++next_buf_;
        } else {
          bufs_[next_buf_] += n;
          n = 0;
        }
      }
      while (next_buf_ < bufs_.size() && bufs_[next_buf_].size() == 0) ++next_buf_;
    }
    return true;
  }

  void on_writable(boost::system::error_code ec) {
    if (ec || dead_) {
      write_failed();
      return;
    }
    if (write_now() && batch_written()) pump();
  }

  void write_failed() {
    end_batch();
    die(true);
  }

  void end_batch() {
    writing_ = false;
    if (session_) session_->release_written(inflight_);
    inflight_.clear();
    raw_inflight_.clear();
    if (bufs_.capacity() > 64) {
      std::vector<asio::const_buffer>().swap(bufs_);
      std::string().swap(headers_);
    }
  }

  // Nothing is left to write: an idle connection keeps no write buffers (they are sized again
  // for the next batch).
  void release_write_buffers() {
    std::string().swap(raw_);
    std::string().swap(raw_inflight_);
    std::string().swap(headers_);
    std::vector<asio::const_buffer>().swap(bufs_);
    std::vector<OutEntry>().swap(inflight_);
  }

  // The batch is out; false when nothing more is to be written (the close frame went out).
  bool batch_written() {
    end_batch();
    if (!close_sent_ || !raw_.empty()) return true;
    // Our close frame is out. Half-close and wait briefly for the peer's end.
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (peer_closed_ || input_done_) {
      die(false);
      return false;
    }
    linger_ = std::make_unique<asio::steady_timer>(session_->strand(), std::chrono::seconds(2));
    linger_->async_wait([self = shared_from_this()](boost::system::error_code e) {
      if (!e) self->die(false);
    });
    if (!reading_) wait_read();
    return false;
  }

  void wait_read() {
    if (reading_ || dead_ || input_done_) return;
    if (paused_ && !closing_) return;
    reading_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       asio::bind_executor(session_->strand(),
                                           [self = shared_from_this()](boost::system::error_code ec) {
                                             self->on_readable(ec);
                                           }));
  }

  void on_readable(boost::system::error_code ec) {
    reading_ = false;
    if (dead_) return;
    if (ec) {
      die(true);
      return;
    }
    read_available();
    if (!dead_) wait_read();
  }

  void read_available() {
    static thread_local char buffer[64 * 1024];
    for (int round = 0; round < 8 && !dead_ && !input_done_ && (!paused_ || closing_); ++round) {
      boost::system::error_code rec;
      std::size_t n = socket_.read_some(asio::buffer(buffer, sizeof buffer), rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec) {
        // End of stream or a reset: the transport is gone.
        die(rec != asio::error::eof);
        return;
      }
      if (close_sent_ || input_done_) continue;  // draining after our close frame
      consume(buffer, n);
      if (n < sizeof buffer) break;
    }
  }

  void consume(char* data, std::size_t n) {
    if (input_done_) return;
    if (partial_.empty()) {
      std::size_t used = reader_.feed(data, n, *this);
      if (!reader_.error() && used < n) {
        partial_.reserve(std::max(reader_.pending_frame_size(), n - used));
        partial_.assign(data + used, n - used);
      }
    } else {
      if (reader_.pending_frame_size() > partial_.capacity()) partial_.reserve(reader_.pending_frame_size());
      partial_.append(data, n);
      std::size_t used = reader_.feed(partial_.data(), partial_.size(), *this);
      partial_.erase(0, used);
      // The frame that was split over reads is whole: the buffer goes until the next one.
      if (partial_.empty()) std::string().swap(partial_);
    }
    if (reader_.error() && !input_done_) {
      // A fault in the client's frames: answer with the close code and drop the session.
      input_done_ = true;
      std::string().swap(partial_);
      if (!closing_) {
        closing_ = true;
        flush_on_close_ = false;
        close_code_ = reader_.error();
      }
      notify(true);
      pump();
    }
  }

  // FrameReader::Sink
  void on_message(std::string_view payload, bool binary) override {
    if (closing_ || !session_) {
      reader_.stop();
      return;
    }
    session_->on_ws_message(this, payload, binary);
  }
  void on_ping(std::string_view payload) override { send_raw(ws::frame(ws::op_pong, payload)); }
  void on_close(std::uint16_t code) override {
    peer_closed_ = true;
    input_done_ = true;
    if (!closing_) {
      closing_ = true;
      flush_on_close_ = false;
      close_code_ = (code == 1005 || code == 1006 || code == 1015) ? ws::close_normal : code;
    }
    notify(false);
    pump();
  }

  void notify(bool error) {
    if (notified_ || !session_) return;
    notified_ = true;
    session_->on_ws_closed(this, error);
  }

  void die(bool error) {
    if (dead_) return;
    dead_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (linger_) linger_->cancel();
    notify(error);
    if (!writing_) session_.reset();
  }

  std::shared_ptr<Session> session_;
  tcp::socket socket_;
  ws::FrameReader reader_;
  std::string partial_;

  std::string raw_;           // transport frames waiting (handshake answer, pongs, probe, close)
  std::string raw_inflight_;  // the ones being written
  std::vector<OutEntry> inflight_;
  std::vector<asio::const_buffer> bufs_;
  std::size_t next_buf_ = 0;
  std::string headers_;
  std::unique_ptr<asio::steady_timer> linger_;

  bool active_ = false;
  bool writing_ = false;
  bool reading_ = false;
  bool paused_ = false;
  bool closing_ = false;
  bool flush_on_close_ = false;
  bool close_sent_ = false;
  bool peer_closed_ = false;
  bool input_done_ = false;
  bool notified_ = false;
  bool dead_ = false;
  std::uint16_t close_code_ = ws::close_normal;
};

// ---- Session --------------------------------------------------------------------------------

bool Session::enqueue(std::shared_ptr<const Message> message, bool counted, SendBatch* batch) {
  bool post_flush = false;
  {
    std::lock_guard lk(out_mu_);
    if (!accepting_) return false;
    if (counted) {
      const std::size_t cost = message->bytes + kQueuedMessageOverhead;
      if (opts_.max_queued_packets != 0 && q_count_ >= opts_.max_queued_packets) return false;
      if (q_bytes_ + cost > opts_.max_queued_bytes) return false;
      ++q_count_;
      q_bytes_ += cost;
    }
    queue_.push_back(OutEntry{std::move(message), counted});
    if (!flush_posted_ && !writer_busy_) {
      flush_posted_ = true;
      post_flush = true;
    }
  }
  if (post_flush) {
    if (batch)
      defer_wake(*batch, shared_from_this());
    else
      wake();
  }
  return true;
}

std::vector<OutEntry> Session::take_batch(std::size_t max_bytes, std::size_t max_entries, bool for_writer) {
  std::vector<OutEntry> out;
  std::lock_guard lk(out_mu_);
  if (queue_.empty()) return out;
  if (for_writer) writer_busy_ = true;
  std::size_t n = 0, bytes = 0;
  while (n < queue_.size() && n < max_entries && (n == 0 || bytes + queue_[n].msg->bytes <= max_bytes)) {
    bytes += queue_[n].msg->bytes;
    ++n;
  }
  if (n == queue_.size()) {
    out.swap(queue_);
    queue_.swap(spare_);
    if (out.capacity() > 256 && queue_.capacity() == 0) queue_.reserve(16);
  } else {
    out.assign(std::make_move_iterator(queue_.begin()),
               std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

// Under out_mu_: the entries have left the queue.
void Session::uncount(const std::vector<OutEntry>& entries) {
  for (const auto& e : entries) {
    if (!e.counted) continue;
    --q_count_;
    q_bytes_ -= e.msg->bytes + kQueuedMessageOverhead;
  }
}

void Session::release(const std::vector<OutEntry>& entries) {
  std::lock_guard lk(out_mu_);
  uncount(entries);
}

void Session::release_written(std::vector<OutEntry>& entries) {
  std::lock_guard lk(out_mu_);
  writer_busy_ = false;
  uncount(entries);
  entries.clear();
  if (entries.capacity() <= 256 && spare_.capacity() < entries.capacity()) spare_.swap(entries);
}

void Session::flush() {
  {
    std::lock_guard lk(out_mu_);
    flush_posted_ = false;
  }
  if (websocket_) {
    if (ws_) ws_->pump();
  } else if (pending_get_ && !probed_ && !closing_) {
    answer_get();
  }
}

bool Session::take_payload(std::string& body) {
  auto batch = take_batch(static_cast<std::size_t>(-1), static_cast<std::size_t>(-1));
  for (const auto& e : batch)
    for (const auto& f : e.msg->frames) engine::append_to_payload(body, f);
  release(batch);
  return !batch.empty();
}

void Session::answer_get() {
  std::string body;
  if (take_payload(body)) pending_get_.text(std::move(body));
}

// The answers of a closed polling session: what is still queued, then, in an answer of its own,
// the close packet. A client acts on the close of an answer before the effects of the packets
// that came with it (socket.io-client hands decoded packets on a tick later), so a namespace's
// disconnect sharing its answer with the close would be read as a lost connection.
void Session::answer_final() {
  std::string body;
  if (lingering_ && take_payload(body)) {
    pending_get_.text(std::move(body));
    return;
  }
  pending_get_.text(engine::text_frame(engine::PacketType::close).data);
  lingering_ = false;
  core_->remove(sid_, this);
}

void Session::open_stream() {
  stream_ = core_->handler->on_open(shared_from_this());
  arm_ping(opts_.ping_interval);
  if (opts_.connect_timeout.count() > 0) {
    connect_pending_ = true;
    connect_deadline_ = std::chrono::steady_clock::now() + opts_.connect_timeout;
    rearm_aux();
  }
  if (!stream_) begin_close("forced close", false);
}

void Session::start_polling(Reply reply) {
  open_stream();
  if (closing_) {
    reply.error(3);
    return;
  }
  reply.text(
      engine::text_frame(engine::PacketType::open, core_->open_payload(sid_, opts_.websocket && opts_.allow_upgrades))
          .data);
}

void Session::start_websocket(tcp::socket socket, std::string key, std::string leftover) {
  websocket_ = true;
  ws_ = std::make_shared<WsTransport>(shared_from_this(), std::move(socket));
  ws_->set_active(true);
  open_stream();
  if (closing_) return;
  std::string first = switching_protocols(key);
  first += ws::frame(ws::op_text, engine::text_frame(engine::PacketType::open, core_->open_payload(sid_, false)).data);
  ws_->start(std::move(first), std::move(leftover));
}

void Session::on_poll_get(Reply reply) {
  read_probe();
  if (websocket_) {
    reply.error(3);
    return;
  }
  if (closing_) {
    if (probe_ && probed_) {
      // Closed while its upgrade completes: a poll the client sent before it read "3probe" gets
      // the noop of any upgrade, so that its polling can pause and the upgrade packet follow.
      // What is queued then goes out over the WebSocket.
      reply.text(engine::text_frame(engine::PacketType::noop).data);
      return;
    }
    if (lingering_ && !pending_get_) {
      pending_get_ = std::move(reply);
      answer_final();
    } else {
      reply.error(1);
    }
    return;
  }
  if (pending_get_) {
    // Two GETs at once: refuse the new one and end the session.
    reply.error(3);
    begin_close("transport error", false);
    return;
  }
  pending_get_ = std::move(reply);
  if (probed_) {
    pending_get_.text(engine::text_frame(engine::PacketType::noop).data);
    return;
  }
  answer_get();
}

void Session::on_poll_post(std::string body, Reply reply) {
  read_probe();
  if (websocket_) {
    reply.error(3);
    return;
  }
  if (closing_) {
    if (probe_ && probed_) {
      // As a poll then: the client's polling must drain before it sends the upgrade packet. What
      // it sent is not acted on, the session being closed.
      reply.text("ok");
      return;
    }
    reply.error(1);
    return;
  }
  if (post_active_) {
    reply.error(3);
    begin_close("transport error", false);
    return;
  }
  if (body.size() > opts_.max_payload) {
    reply.send(bhttp::status::payload_too_large, "text/plain; charset=UTF-8", "Payload Too Large");
    begin_close("transport error", false);
    return;
  }
  auto packets = engine::decode_payload(body);
  if (!packets) {
    reply.error(3);
    begin_close("parse error", false);
    return;
  }
  post_active_ = true;
  for (auto& p : *packets) {
    on_packet(p.type, p.data, p.binary);
    if (closing_) break;
  }
  if (input_paused_ && !closing_) {
    held_post_ = std::move(reply);
    return;
  }
  post_active_ = false;
  reply.text("ok");
}

void Session::on_upgrade_request(tcp::socket socket, std::string key, std::string leftover) {
  if (closing_ || !opts_.allow_upgrades) {
    refuse_raw(std::move(socket), 3);
    return;
  }
  if (websocket_ || probe_) {
    // The session has its WebSocket already (or is getting one): this one is accepted and closed
    // at once, and the session goes on as it was.
    auto extra = std::make_shared<WsTransport>(shared_from_this(), std::move(socket));
    extra->start(switching_protocols(key), std::move(leftover));
    extra->finish(false);
    return;
  }
  probe_ = std::make_shared<WsTransport>(shared_from_this(), std::move(socket));
  upgrade_deadline_ = std::chrono::steady_clock::now() + opts_.upgrade_timeout;
  rearm_aux();
  probe_->start(switching_protocols(key), std::move(leftover));
}

void Session::read_probe() {
  // A client sends the probe and the upgrade packet over its new WebSocket before it polls again:
  // what that WebSocket holds counts first, so a poll sent after the upgrade packet finds the
  // session upgraded, whichever connection the I/O thread would have served first.
  if (auto probe = probe_) probe->read_now();
}

void Session::abandon_upgrade() {
  if (probe_) {
    probe_->abort();
    probe_.reset();
  }
  probed_ = false;
  upgrade_deadline_ = {};
  rearm_aux();
  if (closing_) {
    // Closed while the client was moving to the WebSocket, which it never completed.
    release(take_batch(static_cast<std::size_t>(-1), static_cast<std::size_t>(-1)));
    core_->remove(sid_, this);
    return;
  }
  flush();
}

void Session::on_ws_message(WsTransport* t, std::string_view data, bool binary) {
  const bool from_probe = probe_ && t == probe_.get();
  if (closing_ && !from_probe) return;
  if (from_probe) {
    if (!binary && !probed_ && data == "2probe") {
      probed_ = true;
      probe_->send_raw(ws::frame(ws::op_text, "3probe"));
      if (pending_get_) pending_get_.text(engine::text_frame(engine::PacketType::noop).data);
      return;
    }
    if (!binary && probed_ && data == "5") {
      ws_ = std::move(probe_);
      websocket_ = true;
      probed_ = false;
      upgrade_deadline_ = {};
      rearm_aux();
      if (closing_) {
        // Closed during the upgrade: what was queued goes out over the WebSocket, then its close.
        core_->remove(sid_, this);
        ws_->set_active(true);
        ws_->finish(true);
        ws_.reset();
        return;
      }
      if (pending_get_) pending_get_.text(engine::text_frame(engine::PacketType::noop).data);
      if (held_post_) {
        post_active_ = false;
        held_post_.text("ok");
      }
      ws_->set_active(true);
      if (input_paused_) ws_->pause(true);
      ws_->pump();
      return;
    }
    abandon_upgrade();
    return;
  }
  if (t != ws_.get()) return;
  if (binary) {
    on_packet(engine::PacketType::message, data, true);
    return;
  }
  if (data.empty() || data[0] < '0' || data[0] > '6') {
    begin_close("parse error", false);
    return;
  }
  on_packet(static_cast<engine::PacketType>(data[0]), data.substr(1), false);
}

void Session::on_ws_closed(WsTransport* t, bool error) {
  if (probe_ && t == probe_.get()) {
    probe_.reset();
    abandon_upgrade();
    return;
  }
  if (t == ws_.get() && !closing_) begin_close(error ? "transport error" : "transport close", false);
}

void Session::on_packet(engine::PacketType type, std::string_view data, bool binary) {
  switch (type) {
    case engine::PacketType::message:
      if (stream_) stream_->on_message(data, binary);
      break;
    case engine::PacketType::pong:
      if (awaiting_pong_) {
        awaiting_pong_ = false;
        arm_ping(opts_.ping_interval);
      }
      break;
    case engine::PacketType::close:
      // The client ends the session: a GET it left waiting is answered with a noop.
      if (!websocket_ && pending_get_) pending_get_.text(engine::text_frame(engine::PacketType::noop).data);
      begin_close("transport close", false);
      break;
    default: break;  // open, ping, upgrade and noop mean nothing from a client here
  }
}

void Session::arm_ping(std::chrono::milliseconds delay) {
  unsigned gen = ++ping_gen_;
  ping_timer_.expires_after(delay);
  ping_timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code) {
    if (gen == self->ping_gen_ && !self->closing_) self->on_ping_timer();
  });
}

void Session::on_ping_timer() {
  if (awaiting_pong_) {
    begin_close("ping timeout", false);
    return;
  }
  awaiting_pong_ = true;
  send_control(ping_message());
  arm_ping(opts_.ping_timeout);
}

// The aux timer serves the nearest of the connect, upgrade and linger deadlines.
void Session::rearm_aux() {
  using clock = std::chrono::steady_clock;
  clock::time_point next = clock::time_point::max();
  if (connect_pending_) next = std::min(next, connect_deadline_);
  if (upgrade_deadline_ != clock::time_point{}) next = std::min(next, upgrade_deadline_);
  if (lingering_) next = std::min(next, linger_deadline_);
  unsigned gen = ++aux_gen_;
  if (next == clock::time_point::max()) {
    aux_timer_.cancel();
    return;
  }
  aux_timer_.expires_at(next);
  aux_timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code) {
    if (gen == self->aux_gen_) self->on_aux_timer();
  });
}

void Session::on_aux_timer() {
  auto now = std::chrono::steady_clock::now();
  if (lingering_ && now >= linger_deadline_) {
    lingering_ = false;
    core_->remove(sid_, this);
    release(take_batch(static_cast<std::size_t>(-1), static_cast<std::size_t>(-1)));
    return;
  }
  if (closing_) {
    if (probe_ && upgrade_deadline_ != std::chrono::steady_clock::time_point{} && now >= upgrade_deadline_) {
      abandon_upgrade();
    } else {
      rearm_aux();
    }
    return;
  }
  if (connect_pending_ && now >= connect_deadline_) {
    connect_pending_ = false;
    begin_close("connect timeout", false);
    return;
  }
  if (upgrade_deadline_ != std::chrono::steady_clock::time_point{} && now >= upgrade_deadline_) {
    abandon_upgrade();
    return;
  }
  rearm_aux();
}

void Session::set_paused(bool paused) {
  input_paused_ = paused;
  if (ws_) ws_->pause(paused);
  if (!paused && held_post_) {
    post_active_ = false;
    held_post_.text("ok");
  }
}

void Session::begin_close(std::string_view reason, bool flush_first) {
  if (closing_) return;
  closing_ = true;
  {
    std::lock_guard lk(out_mu_);
    accepting_ = false;
  }
  if (!flush_first) release(take_batch(static_cast<std::size_t>(-1), static_cast<std::size_t>(-1)));
  ++ping_gen_;
  ping_timer_.cancel();
  connect_pending_ = false;
  // A client that has had "3probe" stops polling and moves to the WebSocket: the upgrade then
  // completes and the session closes over the WebSocket (the upgrade time-out still applies).
  const bool finish_upgrade = flush_first && probe_ && probed_;
  if (!finish_upgrade) {
    upgrade_deadline_ = {};
    if (probe_) {
      probe_->abort();
      probe_.reset();
    }
    probed_ = false;
  }
  if (held_post_) {
    post_active_ = false;
    held_post_.text("ok");
  }
  if (auto stream = std::move(stream_)) stream->on_close(reason);

  if (websocket_) {
    core_->remove(sid_, this);
    if (ws_) ws_->finish(flush_first);
    ws_.reset();
    rearm_aux();
    return;
  }
  if (finish_upgrade) {
    rearm_aux();
    return;
  }
  if (flush_first) {
    // Closed by the server: the session stays reachable for the GETs that collect what is queued
    // and then the close packet.
    lingering_ = true;
    linger_deadline_ = std::chrono::steady_clock::now() + opts_.ping_timeout;
  }
  if (pending_get_) {
    answer_final();
  } else if (!flush_first) {
    core_->remove(sid_, this);
  }
  rearm_aux();
}

// ---- request dispatch -----------------------------------------------------------------------

namespace {

// A connection taken away from the HTTP server, with the WebSocket key and the bytes already read
// past the request.
struct TakenSocket {
  tcp::socket socket;
  std::string key;
  std::string leftover;
};

TakenSocket take_socket(const RawRequest& req, RawExchange& ex) {
  std::string key(field(req, bhttp::field::sec_websocket_key));
  boost::beast::flat_buffer left;
  auto stream = ex.take_stream(left);
  std::string leftover(static_cast<const char*>(left.data().data()), left.size());
  return TakenSocket{stream.release_socket(), std::move(key), std::move(leftover)};
}

// Hands a taken connection to `start` on the session's strand.
void hand_over_websocket(TakenSocket taken, std::shared_ptr<Session> session,
                         void (Session::*start)(tcp::socket, std::string, std::string)) {
  Strand& strand = session->strand();
  asio::post(strand, [session = std::move(session), start, sock = std::move(taken.socket), key = std::move(taken.key),
                      leftover = std::move(taken.leftover)]() mutable {
    ((*session).*start)(std::move(sock), std::move(key), std::move(leftover));
  });
}

}  // namespace

void EngineCore::handle(RawRequest req, std::shared_ptr<RawExchange> ex) {
  std::string_view target(req.target().data(), req.target().size());
  Query q = parse_query(target);
  Reply reply = reply_for(req, ex);

  bool ws_request = q.transport == "websocket";
  if (!q.has_transport || !((q.transport == "polling" && opts.polling) || (ws_request && opts.websocket))) {
    reply.error(0);
    return;
  }

  if (q.has_sid) {
    auto session = find(q.sid);
    if (!session) {
      reply.error(1);
      return;
    }
    if (ws_request) {
      if (!valid_websocket_request(req)) {
        reply.refuse_websocket(req);
        return;
      }
      hand_over_websocket(take_socket(req, *ex), std::move(session), &Session::on_upgrade_request);
      return;
    }
    if (req.method() == bhttp::verb::get) {
      asio::post(session->strand(),
                 [session, reply = std::move(reply)]() mutable { session->on_poll_get(std::move(reply)); });
    } else if (req.method() == bhttp::verb::post) {
      asio::post(session->strand(), [session, body = std::move(req.body()), reply = std::move(reply)]() mutable {
        session->on_poll_post(std::move(body), std::move(reply));
      });
    } else {
      reply.error(3);
    }
    return;
  }

  if (req.method() != bhttp::verb::get) {
    reply.error(2);
    return;
  }
  if (!q.has_eio || q.eio != "4") {
    reply.error(5);
    return;
  }
  if (ws_request && !valid_websocket_request(req)) {
    reply.refuse_websocket(req);
    return;
  }

  if (ws_request) {
    TakenSocket taken = take_socket(req, *ex);
    auto session = std::make_shared<Session>(shared_from_this(), io, random_id(), ex->remote_ip(), q.raw);
    {
      std::lock_guard lk(mu);
      sessions.emplace(session->id(), session);
    }
    hand_over_websocket(std::move(taken), std::move(session), &Session::start_websocket);
    return;
  }
  auto session = std::make_shared<Session>(shared_from_this(), io, random_id(), ex->remote_ip(), q.raw);
  {
    std::lock_guard lk(mu);
    sessions.emplace(session->id(), session);
  }
  {
    asio::post(session->strand(),
               [session, reply = std::move(reply)]() mutable { session->start_polling(std::move(reply)); });
  }
}

namespace {

class EngineRawHandler final : public platform::http::RawHandler {
 public:
  explicit EngineRawHandler(std::shared_ptr<EngineCore> core) : core_(std::move(core)) {}

  bool wants(std::string_view path) const override {
    const std::string& p = core_->opts.path;
    if (path.size() < p.size() || path.substr(0, p.size()) != p) return false;
    return path.size() == p.size() || path[p.size()] == '/' || (!p.empty() && p.back() == '/');
  }
  std::size_t body_limit() const override {
    return std::max(core_->opts.polling_read_limit, core_->opts.max_payload + 1);
  }
  void handle(RawRequest request, std::shared_ptr<RawExchange> exchange) override {
    core_->handle(std::move(request), std::move(exchange));
  }

 private:
  std::shared_ptr<EngineCore> core_;
};

}  // namespace

}  // namespace detail

void SendBatch::flush() {
  if (wake_.empty()) return;
  // One post per I/O context and chunk of its sessions, whose handler runs their writers right
  // there; the chunks let the context's other work in between.
  constexpr std::size_t chunk = 64;
  std::vector<std::pair<asio::io_context*, std::vector<std::shared_ptr<Connection>>>> parts;
  auto post = [](asio::io_context& io, std::vector<std::shared_ptr<Connection>> part) {
    asio::post(io, [part = std::move(part)] {
      for (const auto& c : part) static_cast<detail::Session&>(*c).flush();
    });
  };
  for (auto& c : wake_) {
    auto* io = &static_cast<detail::Session&>(*c).io();
    auto it = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == io; });
    if (it == parts.end()) {
      it = parts.emplace(parts.end(), io, std::vector<std::shared_ptr<Connection>>{});
      it->second.reserve(std::min(chunk, wake_.size()));
    }
    it->second.push_back(std::move(c));
    if (it->second.size() == chunk) {
      post(*io, std::move(it->second));
      it->second.clear();
      it->second.reserve(chunk);
    }
  }
  for (auto& [io, part] : parts)
    if (!part.empty()) post(*io, std::move(part));
  wake_.clear();
}

EngineServer::EngineServer(platform::http::Runtime& runtime, Options options, std::shared_ptr<EngineHandler> handler)
    : core_(std::make_shared<detail::EngineCore>(runtime, std::move(options), std::move(handler))) {}

EngineServer::~EngineServer() {
  std::vector<std::shared_ptr<detail::Session>> all;
  {
    std::lock_guard lk(core_->mu);
    for (auto& [id, s] : core_->sessions) all.push_back(s);
  }
  for (auto& s : all) asio::post(s->strand(), [s] { s->begin_close("server shutting down", false); });
}

std::shared_ptr<platform::http::RawHandler> EngineServer::raw_handler() const {
  return std::make_shared<detail::EngineRawHandler>(core_);
}

const Options& EngineServer::options() const { return core_->opts; }

std::size_t EngineServer::session_count() const {
  std::lock_guard lk(core_->mu);
  return core_->sessions.size();
}

}  // namespace platform::socketio

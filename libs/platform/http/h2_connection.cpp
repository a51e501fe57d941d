// One HTTP/2 connection on libnghttp2: its streams as requests for the server's router, their
// bodies and flow control, the answers written as their handlers finish, and the limits that guard
// the connection against a peer's floods and stalls.
#include "http/h2_connection.h"

#include "http/admission.h"
#include "http/file_stream.h"
#include "http/raw.h"
#include "http/wire.h"
#include "log/log.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The streams a client may have open at once, told to it in SETTINGS. Streams whose handlers
// still run after the client reset them count too; a stream over the limit is refused alone
// (REFUSED_STREAM). libnghttp2 ends the whole connection on a stream over the limit that it
// was given, so it is given a higher one (kSessionStreams) and the peer is told this one.
constexpr std::uint32_t kMaxConcurrentStreams = 100;
constexpr std::uint32_t kSessionStreams = 4 * kMaxConcurrentStreams;
// How many of a connection's streams may have work on the worker pool at once; the others wait
// on the connection in order, and so do all of them while kFileBudget of the connection's file
// answers are under way (the works that ran meanwhile may add theirs). A client that resets what
// it asked for therefore queues no work, and one connection neither fills the pool nor keeps
// more than a few downloads going. (An answer's file is open only while its bytes can go out:
// see close_waiting_files.)
constexpr std::size_t kWorkBudget = 8;
constexpr std::size_t kFileBudget = 16;
// Stream id ranges that a client skipped, kept to tell a new stream on a skipped id (a protocol
// error) from a late frame of a stream that ended.
constexpr std::size_t kSkippedRanges = 256;
// The window of a stream whose body is being taken in. Until then (the handler's head stage) a
// stream has the initial window, the size of a body read before the handler runs.
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
// PING, SETTINGS and RST_STREAM frames a peer may send at once, and how many it regains a second;
// beyond that the connection ends with ENHANCE_YOUR_CALM. A WINDOW_UPDATE, on the connection or on
// a stream, counts as one too unless it gives back DATA that was sent there (see Credit): a peer
// that opens a window once is spared, one that opens it a byte at a time, with nothing to give
// back, or a byte at a time for each byte it got, is not; so is one on a stream that has closed.
constexpr double kControlBurst = 1000;
constexpr double kControlRate = 100;
// A WINDOW_UPDATE that gives back at least this much of what was sent is free however many come
// for one DATA frame.
constexpr std::uint64_t kWholeGiveBack = 1024;
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;

// Header fields that only HTTP/1.1 connections carry (RFC 9113 section 8.2.2).
bool connection_specific(std::string_view name) {
  for (std::string_view n : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (iequals(name, n)) return true;
  }
  return false;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// The bytes waiting for the socket: grows without filling what it adds, so that file bytes can be
// read straight into it.
class OutBuffer {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char* data() const { return data_.get(); }
  char* data() { return data_.get(); }
  void clear() { size_ = 0; }
  void resize_down(std::size_t n) { size_ = std::min(size_, n); }
  // Room for `n` more bytes at the end, counted as written.
  char* extend(std::size_t n) {
    if (size_ + n > capacity_) {
      const std::size_t capacity = std::max(size_ + n, capacity_ * 2);
      auto grown = std::make_unique<char[]>(capacity);
      if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    char* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  void append(const void* bytes, std::size_t n) {
    if (n > 0) std::memcpy(extend(n), bytes, n);
  }
  void erase_front(std::size_t n) {
    n = std::min(n, size_);
    if (n < size_) std::memmove(data_.get(), data_.get() + n, size_ - n);
    size_ -= n;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// An answer on its way from a handler to its connection, which may have many before it, holds no
// answer file meanwhile: the file its handler opened (and so found there) is closed, and opens
// again where it was once the stream can send (Connection::read_answer).
void set_file_aside(Response& r) {
  if (r.file && r.file->opened) r.file->opened->close();
}

// A token bucket: `take` fails once the burst is spent faster than the rate refills it.
class Bucket {
 public:
  bool take() {
    const auto now = Clock::now();
    tokens_ = std::min(kControlBurst, tokens_ + std::chrono::duration<double>(now - last_).count() * kControlRate);
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double tokens_ = kControlBurst;
  Clock::time_point last_ = Clock::now();
};

// The DATA sent on the connection or on one stream that the peer's WINDOW_UPDATEs have not given
// back yet. An update is free when it gives back bytes of it, and either a good part of them
// (kWholeGiveBack) or the first since a DATA frame went out: a reader that gives back each frame
// as it comes, or a window's worth at a time, costs nothing, one that splits what it got into
// updates of a byte pays for each past the first.
class Credit {
 public:
  void sent(std::uint64_t bytes) {
    bytes_ += bytes;
    ++frames_;
  }
  // Whether an update of `increment` gives back what was sent; takes it from what is owed.
  bool give_back(std::uint64_t increment) {
    if (increment == 0 || increment > bytes_ || (frames_ == 0 && increment < kWholeGiveBack)) {
      bytes_ = 0;
      frames_ = 0;
      return false;
    }
    bytes_ -= increment;
    if (frames_ > 0) --frames_;
    return true;
  }

 private:
  std::uint64_t bytes_ = 0;
  std::uint64_t frames_ = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<StreamService> service, tcp::socket socket, std::string ip, std::uint16_t port,
             std::shared_ptr<Admission> admission)
      : service_(std::move(service)),
        options_(service_->server_options()),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        remote_ip_(std::move(ip)),
        remote_port_(port),
        admission_(std::move(admission)) {}

  ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  void start(beast::flat_buffer& received) {
    if (!make_session()) {
      close();
      return;
    }
    idle();
    feed(static_cast<const std::uint8_t*>(received.data().data()), received.size());
    received.consume(received.size());
    flush();
    if (closed_) return;
    read();
    tick();
  }

 private:
  struct Stream {
    std::int32_t id = 0;
    std::shared_ptr<Request> request = std::make_shared<Request>();
    std::string authority;
    std::vector<std::string> cookies;
    std::size_t head_bytes = 0;
    bool head_too_large = false;
    bool headers_done = false;               // the request head is complete
    bool request_done = false;               // the client has sent all of it
    bool dispatched = false;                 // handed to its handler
    bool head_stage = false;                 // its handler runs on the head; the body waits
    std::function<Response(Request&)> rest;  // a staged route's rest, once its head stage passed
    bool early_over = false;                 // what came meanwhile passed the route's limit
    std::string early;                       // body bytes that came meanwhile, not given back to the windows
    bool answered = false;
    bool busy = false;               // its work is on the worker pool
    bool file_slot = false;          // its answer is a file's, under way, counted in files_
    bool file_waits = false;         // its file's next bytes wait for a free answer file
    std::function<void()> queued;    // its work, waiting for room in the budget
    bool queued_must_run = false;    // that work runs even when the stream closes first
    Clock::time_point progress;      // when the answer last sent bytes
    bool raw = false;                // for the raw handler
    bool streamed = false;           // a streamed route: the body goes to `sink` as it comes
    std::shared_ptr<BodySink> sink;  // set once the route's handler has asked for the body
    std::uint64_t streamed_bytes = 0;
    std::size_t limit = 0;
    std::size_t declared = 0;  // the body's content-length, once known to be within the limit
    std::size_t held = 0;      // body bytes held for this stream
    std::size_t owed = 0;      // body bytes taken in but not yet given back to the flow-control windows
    Clock::time_point body_deadline;
    Clock::time_point body_cutoff;
    // the answer's body: a text, or a file window
    std::string body;
    std::size_t sent = 0;
    std::shared_ptr<OpenFile> file;  // open only while its bytes go out
    std::uint64_t file_left = 0;
    Credit credit;  // its DATA that the peer has not given back to its window
  };

  // ---- the session ----

  bool make_session() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_frame_callback(cb, &Connection::on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &Connection::on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Connection::on_stream_close);
    nghttp2_session_callbacks_set_send_data_callback(cb, &Connection::send_file_data);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cb);
      return false;
    }
    // Windows open as bodies are taken in, not as bytes arrive.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // Enough CONTINUATION frames for a head as long as the HTTP/1.1 limit allows.
    nghttp2_option_set_max_continuations(opt, options_.header_limit / 16384 + 2);
    // The control-frame bucket here answers resets first, with ENHANCE_YOUR_CALM.
    nghttp2_option_set_stream_reset_rate_limit(opt, static_cast<std::uint64_t>(kControlBurst) * 2,
                                               static_cast<std::uint64_t>(kControlRate) * 2);
    const int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) {
      session_ = nullptr;
      return false;
    }
    const std::array<nghttp2_settings_entry, 3> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kSessionStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
         static_cast<std::uint32_t>(std::min<std::size_t>(options_.eager_body_limit, kStreamWindow))},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<std::uint32_t>(std::min<std::size_t>(options_.header_limit, UINT32_MAX))},
    }};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
    return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
  }

  void feed(const std::uint8_t* data, std::size_t n) {
    in_recv_ = true;
    const auto rv = nghttp2_session_mem_recv(session_, data, n);
    in_recv_ = false;
    if (rv >= 0) return;
    // The session cannot go on: say why, if it still can, and end.
    nghttp2_session_terminate_session(session_, rv == NGHTTP2_ERR_FLOODED            ? NGHTTP2_ENHANCE_YOUR_CALM
                                                : rv == NGHTTP2_ERR_CALLBACK_FAILURE ? NGHTTP2_INTERNAL_ERROR
                                                                                     : NGHTTP2_PROTOCOL_ERROR);
  }

  // ---- socket ----

  void read() {
    socket_.async_read_some(asio::buffer(in_),
                            [self = shared_from_this()](error_code ec, std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(error_code ec, std::size_t n) {
    if (closed_) return;
    if (ec) {
      close();
      return;
    }
    if (!finishing_ && !stop_reading_) {
      feed(in_.data(), n);
      flush();
    }
    if (!closed_) read();
  }

  // Writes what the session has to send: what the socket takes at once right here, the rest
  // asynchronously (one write at a time; its completion sends what has come meanwhile). Then no
  // stream can send more for now, and their answers' files close.
  void flush() {
    if (closed_) return;
    if (!writing_ && !finishing_) send_ready();
    if (!closed_) close_waiting_files();
    if (!closed_) note_stall();
  }

  // A connection whose every request is answered and waits only for its peer to open a window
  // holds no work of the server's: like one without requests, its place may be taken back to make
  // room for a new connection (the longest stalled first). It holds a request again once a stream
  // can send or a new request comes.
  void note_stall() {
    if (!admission_ || active_ == 0) return;
    const bool connection_shut = nghttp2_session_get_remote_window_size(session_) <= 0;
    bool all = true;
    for (auto& [id, s] : streams_) {
      if (!s->headers_done) continue;
      const bool waits = s->answered && (s->file || s->sent < s->body.size()) &&
                         (connection_shut || nghttp2_session_get_stream_remote_window_size(session_, id) <= 0);
      if (!waits) {
        all = false;
        break;
      }
    }
    if (all == stalled_) return;
    stalled_ = all;
    if (all) {
      idle();
    } else {
      admission_->busy();
    }
  }

  void send_ready() {
    for (;;) {
      out_.clear();
      while (out_.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          close();
          return;
        }
        if (n == 0) break;
        out_.append(data, static_cast<std::size_t>(n));
      }
      if (out_.empty()) break;
      if (!announced_) announce_stream_limit();
      error_code ec;
      const std::size_t written = socket_.write_some(asio::buffer(out_.data(), out_.size()), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        close();
        return;
      }
      if (!ec && written == out_.size()) continue;
      out_.erase_front(ec ? 0 : written);
      writing_ = true;
      write_since_ = Clock::now();
      write_rest();
      return;
    }
    if ((stop_reading_ || !nghttp2_session_want_read(session_)) && !nghttp2_session_want_write(session_) &&
        (!stop_reading_ || busy_ + files_ == 0)) {
      finish();
    }
  }

  // An answer's file is held only while its stream sends: one whose window is shut, or whose
  // connection's socket takes nothing for now, or that the connection has not come to yet, gives
  // its descriptor and its answer file back, so that a reader that takes nothing holds neither.
  // The file opens again where it was once its next bytes can go out (read_answer).
  void close_waiting_files() {
    if (files_ == 0) return;
    for (auto& [id, s] : streams_) {
      if (s->file) s->file->close();
    }
  }

  // Opens the answer's file of `s` again for its next bytes. False when no answer file is free
  // (the stream waits, and is tried again each second within the send time-out) or when the file
  // cannot be read on, removed or replaced meanwhile (it is dropped: the stream is reset).
  bool reopen_file(Stream& s) {
    switch (reopen_answer_file(*s.file)) {
      case Reopened::open: return true;
      case Reopened::busy: s.file_waits = true; break;
      case Reopened::gone: drop_file(s); break;
    }
    return false;
  }

  // Writes the rest of the output as the socket takes it; each part taken counts as progress
  // for the send time-out. Then flushes what has come meanwhile.
  void write_rest() {
    socket_.async_write_some(asio::buffer(out_.data(), out_.size()),
                             [self = shared_from_this()](error_code ec, std::size_t n) {
                               if (ec) {
                                 self->writing_ = false;
                                 self->close();
                                 return;
                               }
                               self->out_.erase_front(n);
                               self->write_since_ = Clock::now();
                               if (!self->out_.empty()) {
                                 self->write_rest();
                                 return;
                               }
                               self->writing_ = false;
                               self->flush();
                             });
  }

  // Tells the peer kMaxConcurrentStreams in place of the session's own limit, in the server's
  // first SETTINGS frame, the first output of the session.
  void announce_stream_limit() {
    announced_ = true;
    auto* bytes = reinterpret_cast<unsigned char*>(out_.data());
    const std::size_t size = out_.size();
    for (std::size_t at = 0; at + 9 <= size;) {
      const std::size_t length = (std::size_t{bytes[at]} << 16) | (std::size_t{bytes[at + 1]} << 8) | bytes[at + 2];
      if (bytes[at + 3] == NGHTTP2_SETTINGS && (bytes[at + 4] & NGHTTP2_FLAG_ACK) == 0) {
        for (std::size_t e = at + 9; e + 6 <= std::min(size, at + 9 + length); e += 6) {
          if (((bytes[e] << 8) | bytes[e + 1]) != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
          bytes[e + 2] = static_cast<unsigned char>(kMaxConcurrentStreams >> 24);
          bytes[e + 3] = static_cast<unsigned char>(kMaxConcurrentStreams >> 16);
          bytes[e + 4] = static_cast<unsigned char>(kMaxConcurrentStreams >> 8);
          bytes[e + 5] = static_cast<unsigned char>(kMaxConcurrentStreams);
        }
        return;
      }
      at += 9 + length;
    }
  }

  // Ends the connection once the session is done: stops sending, then reads for a moment what the
  // client still sends so that closing does not reset the connection before the last frames are
  // read.
  void finish() {
    finishing_ = true;
    finish_deadline_ = Clock::now() + std::chrono::seconds(1);
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    error_code ec;
    socket_.close(ec);
    // Bodies broken off with the connection fail their sinks, as over HTTP/1.1; handlers that
    // have not started are not run, and queued work is dropped.
    waiting_.clear();
    for (auto& [id, s] : streams_) {
      if (s->sink) end_stream_body(*s, BodyState::failed, "the connection was closed", false);
      if (!s->answered) s->request->abandoned->store(true);
      if (s->queued && s->queued_must_run) {
        ++busy_;
        ++zombies_;
        std::exchange(s->queued, nullptr)();
      }
    }
    // The streams end with the connection: their answers' files close now, and the queued works
    // go, with the hold they keep on this connection (which would otherwise keep itself, and the
    // files, for ever). The streams themselves go with the connection, once nothing holds it.
    for (auto& [id, s] : streams_) {
      s->queued = nullptr;
      if (s->file_slot) drop_file(*s);
    }
  }

  // Time-outs, checked once a second: an idle connection (no request in progress) closes after
  // the head time-out, a body that stalls or comes too slowly resets its stream, and so does an
  // answer that sends nothing for the send time-out.
  void tick() {
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->closed_) return;
      self->check_time();
      if (!self->closed_) self->tick();
    });
  }

  void check_time() {
    const auto now = Clock::now();
    if (finishing_) {
      if (now >= finish_deadline_) close();
      return;
    }
    // A peer that takes none of what is written for the send time-out loses the connection.
    if (writing_ && now - write_since_ >= options_.send_timeout) {
      close();
      return;
    }
    std::vector<std::int32_t> stalled;
    for (auto& [id, s] : streams_) {
      if (std::exchange(s->file_waits, false)) nghttp2_session_resume_data(session_, id);
      // An answer whose stream window stays shut.
      if (s->answered && (s->file || s->sent < s->body.size()) && now - s->progress >= options_.send_timeout) {
        stalled.push_back(id);
        continue;
      }
      if (!s->headers_done || s->dispatched || (s->streamed && !s->sink) || now < s->body_deadline) continue;
      if (s->sink) end_stream_body(*s, BodyState::failed, "the request body timed out", false);
      stalled.push_back(id);
    }
    for (std::int32_t id : stalled) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    if (active_ == 0 && now - quiet_since_ >= options_.header_timeout) {
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    }
    flush();
  }

  // The connection holds no stream with a request: its place may be taken back to make room for a
  // new connection, which ends it with a GOAWAY.
  void idle() {
    if (!admission_) return;
    admission_->idle(socket_.get_executor(), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return false;
      if (self->closed_ || self->finishing_) return true;
      if (self->active_ != 0 && !self->stalled_) return false;
      nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
      self->flush();
      self->close();
      return true;
    });
  }

  // ---- requests ----

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void head_complete(Stream& s, bool end_stream) {
    s.headers_done = true;
    if (++active_ == 1 || stalled_) {
      stalled_ = false;
      if (admission_) admission_->busy();
    }
    Request& r = *s.request;
    if (s.head_too_large) {
      s.request_done = end_stream;
      s.dispatched = true;
      respond(s.id, Response::empty(431));
      return;
    }
    if (r.method == "CONNECT") r.target = s.authority;
    split_target(r.target, r);
    if (!s.cookies.empty()) {
      std::string joined;
      for (const auto& c : s.cookies) {
        if (!joined.empty()) joined += "; ";
        joined += c;
      }
      r.headers.add("cookie", std::move(joined));
    }
    if (!s.authority.empty() && !r.headers.has("host")) r.headers.add("host", s.authority);
    r.remote_ip = remote_ip_;
    r.remote_port = remote_port_;
    RawHandler* raw = service_->raw_handler();
    s.raw = raw && !(options_.cors.enabled && r.method == "OPTIONS") && raw->wants(r.path);
    if (const StreamHandler* handler = s.raw ? nullptr : service_->streamed_route(r)) {
      s.limit = options_.body_limit;
      r.body_limit = options_.body_limit;
      s.streamed = true;
      s.request_done = end_stream;
      start_stream(s, *handler);
      return;
    }
    s.limit = s.raw ? raw->body_limit() : service_->route_body_limit(r);
    if (!s.raw) r.body_limit = s.limit;
    const auto now = Clock::now();
    s.body_cutoff = now + options_.body_timeout;
    s.body_deadline = s.body_cutoff;
    std::optional<std::uint64_t> length;
    if (auto text = r.headers.get("content-length")) length = parse_length(*text);
    if (length && *length > s.limit) {
      r.body_state = BodyState::too_large;
      dispatch(s);
      return;
    }
    if (length) s.declared = static_cast<std::size_t>(*length);
    if (end_stream) {
      s.request_done = true;
      dispatch(s);
      return;
    }
    if (s.raw) {
      open_window(s);
      return;
    }
    if (!length || *length > options_.eager_body_limit) start_head_stage(s);
  }

  // Lets the client send the body at full speed.
  void open_window(Stream& s) {
    if (!s.request_done) nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, s.id, kStreamWindow);
  }

  // The route's head stage runs first (or the whole route, when none of it reads the body). What
  // comes of the body meanwhile is held, bounded by the stream's initial window; the body is
  // taken in only once the head stage has passed.
  void start_head_stage(Stream& s) {
    s.head_stage = true;
    s.dispatched = true;
    start_work(s, [this, request = s.request, id = s.id] {
      service_->answer_head(request,
                            [self = shared_from_this(), id](Response response, std::function<Response(Request&)> rest) {
                              set_file_aside(response);
                              asio::dispatch(self->socket_.get_executor(),
                                             [self, id, r = std::move(response), rest = std::move(rest)]() mutable {
                                               self->work_ended(id);
                                               self->head_answered(id, std::move(r), std::move(rest));
                                               self->start_next();
                                               if (!self->in_recv_) self->flush();
                                             });
                            });
    });
  }

  void head_answered(std::int32_t id, Response response, std::function<Response(Request&)> rest) {
    Stream* sp = closed_ ? nullptr : find(id);
    if (!sp) return;
    Stream& s = *sp;
    s.head_stage = false;
    std::string early = std::exchange(s.early, std::string());
    if (!rest) {
      // Answered before its body: the stream is reset once the answer is out (on_frame_send).
      nghttp2_session_consume_connection(session_, early.size());
      respond(id, std::move(response));
      return;
    }
    Request& r = *s.request;
    s.rest = std::move(rest);
    s.dispatched = false;
    s.body_cutoff = Clock::now() + options_.body_timeout;
    s.body_deadline = s.body_cutoff;
    if (std::exchange(s.early_over, false)) {
      r.body_state = BodyState::too_large;
      dispatch(s);
      return;
    }
    open_window(s);
    if (!early.empty()) take_body(s, reinterpret_cast<const std::uint8_t*>(early.data()), early.size());
    if (!s.dispatched && s.request_done) dispatch(s);
  }

  void take_body(Stream& s, const std::uint8_t* data, std::size_t n) {
    Request& r = *s.request;
    if (s.head_stage) {
      // Held until the head stage has passed; past the route's limit only counted, with the
      // stream's window left shut.
      if (!s.early_over && s.early.size() + n <= s.limit) {
        s.early.append(reinterpret_cast<const char*>(data), n);
        return;
      }
      nghttp2_session_consume_connection(session_, s.early.size() + n);
      s.early = std::string();
      s.early_over = true;
      return;
    }
    if (s.dispatched || r.body_state != BodyState::complete) {
      nghttp2_session_consume(session_, s.id, n);
      return;
    }
    // Each byte moves the deadline on by the minimum rate, up to the body time-out from now.
    const auto now = Clock::now();
    const double per_byte = 1.0 / static_cast<double>(std::max<std::size_t>(options_.body_min_rate, 1));
    s.body_deadline = std::min(now + options_.body_timeout,
                               s.body_deadline + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(per_byte * static_cast<double>(n))));
    if (s.streamed) {
      // Until the handler hands back its sink, the stream's window bounds what waits here.
      if (s.sink) {
        to_sink(s, std::string_view(reinterpret_cast<const char*>(data), n));
      } else {
        r.body.append(reinterpret_cast<const char*>(data), n);
      }
      return;
    }
    if (r.body.size() + n > s.limit) {
      r.body_state = BodyState::too_large;
      release(s);
      r.body = std::string();
      nghttp2_session_consume(session_, s.id, n);
      dispatch(s);
      return;
    }
    if (r.body.empty() && s.declared > 0) reserve_body(r.body, s.declared);
    r.body.append(reinterpret_cast<const char*>(data), n);
    s.held += n;
    held_ += n;
    if (held_ <= options_.body_limit) {
      nghttp2_session_consume(session_, s.id, n);
    } else {
      s.owed += n;
    }
  }

  // Gives up the body bytes of `s` and opens the windows of the streams that waited for room.
  void release(Stream& s) {
    nghttp2_session_consume_connection(session_, s.early.size());
    s.early = std::string();
    held_ -= s.held;
    s.held = 0;
    nghttp2_session_consume(session_, s.id, s.owed);
    s.owed = 0;
    for (auto& [id, other] : streams_) {
      if (other->owed == 0 || held_ > options_.body_limit) continue;
      nghttp2_session_consume(session_, id, other->owed);
      other->owed = 0;
    }
  }

  void dispatch(Stream& s) {
    if (s.streamed) {
      // The whole body has come; without a sink yet, stream_started() ends it.
      if (s.sink) end_stream_body(s, BodyState::complete, "");
      return;
    }
    s.dispatched = true;
    if (s.raw) {
      serve_raw(s);
      return;
    }
    auto done = [self = shared_from_this(), id = s.id](Response response) {
      self->answer_later(id, std::move(response), true);
    };
    if (s.rest) {
      start_work(s, [this, request = s.request, rest = std::move(s.rest), done = std::move(done)]() mutable {
        service_->run_step(
            request,
            [rest = std::move(rest), request] { return abandoned(*request) ? Response::empty(503) : rest(*request); },
            std::move(done));
      });
      return;
    }
    if (service_->answers_at_once(*s.request)) {
      // Outside the budget: nothing waits for a worker.
      service_->answer(s.request, [self = shared_from_this(), id = s.id](Response response) {
        self->answer_later(id, std::move(response), false);
      });
      return;
    }
    start_work(s, [this, request = s.request, done = std::move(done)]() mutable {
      service_->answer(request, std::move(done));
    });
  }

  // ---- the work budget ----

  static bool abandoned(const Request& r) { return r.abandoned && r.abandoned->load(); }

  bool room() const { return busy_ < kWorkBudget && files_ < kFileBudget; }

  // Runs `work` (which hands stream `s` to the worker pool) while the budget has room, else
  // queues it behind the streams that wait already. Each work's completion calls work_ended()
  // on the connection's thread, then start_next().
  void start_work(Stream& s, std::function<void()> work) {
    if (room() && waiting_.empty()) {
      ++busy_;
      s.busy = true;
      work();
      return;
    }
    s.queued = std::move(work);
    waiting_.push_back(s.id);
  }

  void work_ended(std::int32_t id) {
    --busy_;
    Stream* s = find(id);
    if (s && s->busy) {
      s->busy = false;
    } else if (zombies_ > 0) {
      --zombies_;  // its stream closed meanwhile
    }
  }

  // Starts the queued works that the budget has room for.
  void start_next() {
    while (!closed_ && room() && !waiting_.empty()) {
      const std::int32_t id = waiting_.front();
      waiting_.pop_front();
      Stream* s = find(id);
      if (!s || !s->queued) continue;
      ++busy_;
      s->busy = true;
      std::function<void()> work = std::exchange(s->queued, nullptr);
      work();
    }
  }

  // start_next() from inside a session callback, where no answer may be submitted: soon, on the
  // connection's thread.
  void start_next_soon() {
    if (waiting_.empty() || next_posted_) return;
    next_posted_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->next_posted_ = false;
      self->start_next();
      if (!self->in_recv_) self->flush();
    });
  }

  // The answer's file of `s` is done with: closed, and no longer counted.
  void drop_file(Stream& s) {
    s.file.reset();
    s.file_waits = false;
    if (!std::exchange(s.file_slot, false)) return;
    --files_;
    start_next_soon();
  }

  // ---- streamed routes ----

  // The route's handler sees the head on the worker pool and answers at once, or hands back a
  // sink that then takes the body as it comes; the flow-control windows open as the sink takes it.
  void start_stream(Stream& s, const StreamHandler& handler) {
    start_work(s, [this, &handler, request = s.request, id = s.id] {
      auto sink = std::make_shared<std::shared_ptr<BodySink>>();
      service_->run_step(
          request,
          [&handler, request, sink] {
            if (abandoned(*request)) return Response::empty(503);
            StreamStart start = handler(*request);
            *sink = std::move(start.sink);
            return std::move(start.answer);
          },
          [self = shared_from_this(), id, request, sink](Response answer) {
            set_file_aside(answer);
            asio::dispatch(self->socket_.get_executor(), [self, id, request, sink, a = std::move(answer)]() mutable {
              self->work_ended(id);
              self->stream_started(id, request, std::move(a), std::move(*sink));
              self->start_next();
              if (!self->in_recv_) self->flush();
            });
          });
    });
  }

  void stream_started(std::int32_t id, const std::shared_ptr<Request>& request, Response answer,
                      std::shared_ptr<BodySink> sink) {
    Stream* s = closed_ ? nullptr : find(id);
    if (!s) {
      if (sink) finish_sink(request, std::move(sink), BodyState::failed, "the stream was closed", 0);
      return;
    }
    if (!sink) {
      s->dispatched = true;
      respond(id, std::move(answer));
      return;
    }
    s->sink = std::move(sink);
    open_window(*s);
    s->body_deadline = Clock::now() + options_.body_timeout;
    Request& r = *s->request;
    if (auto length = r.headers.get("content-length")) {
      if (auto n = parse_length(*length); n && *n > options_.body_limit) {
        end_stream_body(*s, BodyState::too_large, "");
        return;
      }
    }
    const std::string early = std::exchange(r.body, std::string());
    if (!early.empty() && !to_sink(*s, early)) return;
    if (s->request_done) end_stream_body(*s, BodyState::complete, "");
  }

  // Hands body bytes to the sink; false when that ended the body (over the limit, or the sink
  // stopped it).
  bool to_sink(Stream& s, std::string_view bytes) {
    s.streamed_bytes += bytes.size();
    if (s.streamed_bytes > options_.body_limit) {
      nghttp2_session_consume(session_, s.id, bytes.size());
      end_stream_body(s, BodyState::too_large, "");
      return false;
    }
    const bool more = s.sink->write(bytes);
    nghttp2_session_consume(session_, s.id, bytes.size());
    if (more) return true;
    end_stream_body(s, BodyState::complete, "");
    return false;
  }

  void end_stream_body(Stream& s, BodyState state, std::string error, bool answer = true) {
    s.dispatched = true;
    auto sink = std::exchange(s.sink, nullptr);
    if (!answer) {
      finish_sink(s.request, std::move(sink), state, std::move(error), 0);
      return;
    }
    start_work(s, [this, request = s.request, sink = std::move(sink), state, error = std::move(error), id = s.id] {
      finish_sink(request, sink, state, error, id);
    });
    if (s.queued) s.queued_must_run = true;
  }

  // The sink's finish() on the worker pool (it always runs: the sink may hold what must be
  // given up); its answer goes to stream `answer_id` (0: nowhere, outside the budget).
  void finish_sink(std::shared_ptr<Request> request, std::shared_ptr<BodySink> sink, BodyState state, std::string error,
                   std::int32_t answer_id) {
    std::function<void(Response)> done = [](Response) {};
    if (answer_id != 0) {
      done = [self = shared_from_this(), answer_id](Response r) { self->answer_later(answer_id, std::move(r), true); };
    }
    service_->run_step(
        std::move(request),
        [sink = std::move(sink), state, error = std::move(error)] { return sink->finish(state, error); },
        std::move(done));
  }

  // Comes back to the connection's thread with the answer of stream `id` (`work`: the end of a
  // work of the budget).
  void answer_later(std::int32_t id, Response response, bool work) {
    set_file_aside(response);
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), id, r = std::move(response), work]() mutable {
      if (work) self->work_ended(id);
      self->respond(id, std::move(r));
      if (work) self->start_next();
      if (!self->in_recv_) self->flush();
    });
  }

  void reset_later(std::int32_t id) {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), id] {
      if (self->closed_ || !self->find(id)) return;
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      if (!self->in_recv_) self->flush();
    });
  }

  // Submits the answer of stream `id`, as HTTP/1.1 writes it: HEAD and bodiless statuses without
  // a body, a length for every body, a Date.
  void respond(std::int32_t id, Response r) {
    Stream* sp = closed_ ? nullptr : find(id);
    if (!sp || sp->answered) return;
    Stream& s = *sp;
    s.answered = true;
    const bool is_head = s.request->method == "HEAD";
    const bool bodiless = no_body_status(r.status);
    // The file of a file answer is opened here unless its handler did; when that fails, `r` has
    // become the busy answer or an empty 500.
    if (!is_head && !bodiless && r.file) open_answer_file(r, options_.log_target, options_.busy_answer);
    bool has_data = false;
    std::optional<std::string> length;
    if (is_head || bodiless) {
      const bool keep_length = is_head && !bodiless && r.headers.has("content-length");
      if (keep_length) length = std::string(*r.headers.get("content-length"));
      if (is_head && !bodiless && !keep_length) length = std::to_string(r.file ? r.file->length : r.body.size());
    } else if (r.file) {
      s.file = r.file->opened;
      s.file_left = r.file->length;
      length = std::to_string(r.file->length);
      has_data = s.file_left > 0;
      if (has_data) {
        s.file_slot = true;
        ++files_;
      } else {
        s.file.reset();
      }
    } else {
      s.body = std::move(r.body);
      length = std::to_string(s.body.size());
      has_data = !s.body.empty();
    }

    std::vector<std::string> texts;
    texts.reserve(2 * r.headers.size() + 6);
    auto field = [&texts](std::string name, std::string value) {
      texts.push_back(std::move(name));
      texts.push_back(std::move(value));
    };
    field(":status", std::to_string(r.status));
    for (const auto& [name, value] : r.headers) {
      if (connection_specific(name) || iequals(name, "content-length")) continue;
      field(platform::text::ascii_lower(name), value);
    }
    if (length) field("content-length", *length);
    if (!r.headers.has("date")) field("date", http_date());
    std::vector<nghttp2_nv> nva;
    nva.reserve(texts.size() / 2);
    for (std::size_t i = 0; i < texts.size(); i += 2) nva.push_back(make_nv(texts[i], texts[i + 1]));

    s.progress = Clock::now();
    nghttp2_data_provider provider{};
    provider.read_callback = &Connection::read_answer;
    if (nghttp2_submit_response(session_, id, nva.data(), nva.size(), has_data ? &provider : nullptr) != 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  // ---- the raw handler over HTTP/2 (socket.io polling) ----

  class Exchange : public RawExchange {
   public:
    Exchange(std::shared_ptr<Connection> connection, std::int32_t id, Headers origin)
        : connection_(std::move(connection)), id_(id), origin_(std::move(origin)) {}
    ~Exchange() override {
      if (!replied_) connection_->reset_later(id_);
    }
    void reply(RawResponse response) override {
      replied_ = true;
      Response r;
      r.status = response.result_int();
      for (const auto& f : response) r.headers.add(std::string(f.name_string()), std::string(f.value()));
      r.body = std::move(response.body());
      apply_cors(connection_->options_.cors, origin_, "", r, false);
      connection_->answer_later(id_, std::move(r), false);
    }
    beast::tcp_stream take_stream(beast::flat_buffer&) override {
      throw std::logic_error("an HTTP/2 stream cannot be taken over");
    }
    const std::string& remote_ip() const override { return connection_->remote_ip_; }

   private:
    std::shared_ptr<Connection> connection_;
    std::int32_t id_;
    Headers origin_;
    bool replied_ = false;
  };

  void serve_raw(Stream& s) {
    Request& r = *s.request;
    Headers origin;
    if (auto o = r.headers.get("origin")) origin.add("origin", std::string(*o));
    if (r.body_state != BodyState::complete) {
      Response refusal = Response::empty(r.body_state == BodyState::too_large ? 413 : 400);
      apply_cors(options_.cors, origin, "", refusal, false);
      respond(s.id, std::move(refusal));
      return;
    }
    RawRequest raw;
    raw.method_string(r.method);
    raw.target(r.target);
    raw.version(11);
    for (const auto& [name, value] : r.headers) raw.insert(name, value);
    raw.body() = std::move(r.body);
    service_->raw_handler()->handle(std::move(raw),
                                    std::make_shared<Exchange>(shared_from_this(), s.id, std::move(origin)));
  }

  // ---- nghttp2 callbacks (no exception may cross them) ----

  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

  // Whether the session has stream `id` open (or half closed); it keeps closed streams for a while.
  static bool open_stream(nghttp2_session* session, std::int32_t id) {
    nghttp2_stream* stream = nghttp2_session_find_stream(session, id);
    if (!stream) return false;
    const auto state = nghttp2_stream_get_state(stream);
    return state != NGHTTP2_STREAM_STATE_CLOSED && state != NGHTTP2_STREAM_STATE_IDLE;
  }

  // A HEADERS frame that would open a stream on an id below one already used, which the client
  // skipped, ends the connection (RFC 9113 section 5.1.1); libnghttp2 would ignore it, as it
  // ignores late frames of streams that ended.
  static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user_data) {
    Connection& c = self(user_data);
    // A WINDOW_UPDATE on a stream that has closed reaches no other callback: libnghttp2 drops it.
    if (hd->type == NGHTTP2_WINDOW_UPDATE && hd->stream_id > 0 && !open_stream(session, hd->stream_id) &&
        !c.control_.take()) {
      nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
    if (hd->type != NGHTTP2_HEADERS || hd->stream_id <= 0 || hd->stream_id % 2 == 0) return 0;
    const std::int32_t id = hd->stream_id;
    if (id > c.last_id_) {
      if (id > c.last_id_ + 2) {
        if (c.skipped_.size() == kSkippedRanges) c.skipped_.pop_front();
        c.skipped_.emplace_back(c.last_id_ + 2, id - 2);
      }
      c.last_id_ = id;
      return 0;
    }
    for (const auto& [first, last] : c.skipped_) {
      if (id >= first && id <= last) {
        nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
        return 0;
      }
    }
    return 0;
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Connection& c = self(user_data);
    if (c.streams_.size() + c.zombies_ >= kMaxConcurrentStreams) {
      // Over the limit told to the client: this stream alone is refused, and its head is decoded
      // for the header table's sake only.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    try {
      auto s = std::make_unique<Stream>();
      s->id = frame->hd.stream_id;
      s->request->abandoned = std::make_shared<std::atomic<bool>>(false);
      c.streams_[s->id] = std::move(s);
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name_data,
                       std::size_t name_len, const std::uint8_t* value_data, std::size_t value_len, std::uint8_t,
                       void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Connection& c = self(user_data);
    Stream* s = c.find(frame->hd.stream_id);
    if (!s || s->head_too_large) return 0;
    const std::string_view name(reinterpret_cast<const char*>(name_data), name_len);
    const std::string_view value(reinterpret_cast<const char*>(value_data), value_len);
    try {
      // As long as the field would be in an HTTP/1.1 head ("name: value\r\n").
      s->head_bytes += name_len + value_len + 4;
      if (s->head_bytes > c.options_.header_limit) {
        // Decoding stops here (a few bytes of header table references can stand for megabytes
        // of fields), so the connection cannot go on: the stream gets 431, the others that it
        // has begun may finish, and nothing more is read.
        s->head_too_large = true;
        s->request->headers = Headers();
        s->cookies.clear();
        c.respond(s->id, Response::empty(431));
        nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_ENHANCE_YOUR_CALM, nullptr, 0);
        c.stop_reading_ = true;
        return NGHTTP2_ERR_PAUSE;
      }
      Request& r = *s->request;
      if (name == ":method") {
        r.method = value;
      } else if (name == ":path") {
        r.target = value;
      } else if (name == ":authority") {
        s->authority = value;
      } else if (name.starts_with(':')) {
        // :scheme says nothing the handlers use
      } else if (name == "cookie") {
        s->cookies.emplace_back(value);
      } else {
        r.headers.add(std::string(name), std::string(value));
      }
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Connection& c = self(user_data);
    const bool ack = (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0;
    bool control = frame->hd.type == NGHTTP2_RST_STREAM ||
                   ((frame->hd.type == NGHTTP2_PING || frame->hd.type == NGHTTP2_SETTINGS) && !ack);
    Stream* s = c.find(frame->hd.stream_id);
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
      const auto increment = static_cast<std::uint64_t>(std::max(frame->window_update.window_size_increment, 0));
      Credit* credit = frame->hd.stream_id == 0 ? &c.credit_ : s ? &s->credit : nullptr;
      control = !credit || !credit->give_back(increment);
    }
    if (control && !c.control_.take()) {
      nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!s) return 0;
    try {
      if (frame->hd.type == NGHTTP2_HEADERS && !s->headers_done) {
        c.head_complete(*s, end_stream);
      } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end_stream) {
        s->request_done = true;
        if (!s->dispatched) c.dispatch(*s);
      }
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    Connection& c = self(user_data);
    Stream* s = c.find(stream_id);
    if (!s) {
      nghttp2_session_consume(session, stream_id, len);
      return 0;
    }
    try {
      c.take_body(*s, data, len);
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Stream* s = self(user_data).find(frame->hd.stream_id);
    if (frame->hd.type == NGHTTP2_DATA && frame->hd.length > 0) {
      self(user_data).credit_.sent(frame->hd.length);
      if (s) s->credit.sent(frame->hd.length);
    }
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    // The answer went out before the request ended (a refused or oversized body): the rest of
    // it is not wanted.
    if (s && !s->request_done) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    Connection& c = self(user_data);
    auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    Stream& s = *it->second;
    try {
      if (s.sink) c.end_stream_body(s, BodyState::failed, "the stream was reset", false);
      if (!s.answered) s.request->abandoned->store(true);
      if (s.queued) {
        std::erase(c.waiting_, stream_id);
        if (s.queued_must_run) {
          // Counted as the work of a closed stream, as if it had started.
          ++c.busy_;
          ++c.zombies_;
          std::exchange(s.queued, nullptr)();
        }
      }
      if (s.busy) ++c.zombies_;
      if (s.file_slot) c.drop_file(s);
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    c.release(s);
    if (s.headers_done && --c.active_ == 0) {
      c.quiet_since_ = Clock::now();
      // (A stalled connection is on the idle list already, since it stalled.)
      if (!std::exchange(c.stalled_, false)) c.idle();
    }
    c.streams_.erase(it);
    return 0;
  }

  static ssize_t read_answer(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    Stream* s = self(user_data).find(stream_id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t n = 0;
    if (s->file && !s->file->is_open() && !self(user_data).reopen_file(*s)) {
      return s->file ? NGHTTP2_ERR_DEFERRED : NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (s->file) {
      // The frame's bytes are read from the file when it is sent (send_file_data).
      n = static_cast<std::size_t>(std::min<std::uint64_t>(length, s->file_left));
      s->file_left -= n;
      *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
      if (s->file_left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else {
      n = std::min(length, s->body.size() - s->sent);
      std::memcpy(buf, s->body.data() + s->sent, n);
      s->sent += n;
      if (s->sent == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    if (n > 0) s->progress = Clock::now();
    return static_cast<ssize_t>(n);
  }

  // Writes a DATA frame of a file answer: its head, then the file's next bytes read straight into
  // the output. A read error, or an end of file before the frame is full, sends what was read in
  // a frame of that length without END_STREAM and resets the stream.
  static int send_file_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                            nghttp2_data_source*, void* user_data) {
    Connection& c = self(user_data);
    Stream* s = c.find(frame->hd.stream_id);
    if (!s || !s->file) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t pad = frame->data.padlen;
    const std::size_t mark = c.out_.size();
    try {
      char* at = c.out_.extend(9 + (pad > 0 ? 1 : 0) + length + (pad > 1 ? pad - 1 : 0));
      std::memcpy(at, framehd, 9);
      at += 9;
      if (pad > 0) *at++ = static_cast<char>(pad - 1);
      std::size_t got = 0;
      while (got < length) {
        std::error_code ec;
        const std::size_t n = s->file->read(at + got, length - got, ec);
        if (ec || n == 0) break;
        got += n;
      }
      if (got < length) {
        if (got == 0 || pad > 0) {
          c.out_.resize_down(mark);
        } else {
          auto* head = reinterpret_cast<unsigned char*>(at - 9);
          head[0] = static_cast<unsigned char>(got >> 16);
          head[1] = static_cast<unsigned char>(got >> 8);
          head[2] = static_cast<unsigned char>(got);
          head[4] = static_cast<unsigned char>(head[4] & ~NGHTTP2_FLAG_END_STREAM);
          c.out_.resize_down(mark + 9 + got);
        }
        c.drop_file(*s);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      if (pad > 1) std::memset(at + length, 0, pad - 1);
    } catch (...) {
      c.out_.resize_down(mark);
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (s->file_left == 0) c.drop_file(*s);
    // One call of nghttp2_session_mem_send() goes on from frame to frame: a full batch makes it
    // return, so that the batch is written before more of the file is read.
    return c.out_.size() >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
  }

  std::shared_ptr<StreamService> service_;
  const ServerOptions& options_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::string remote_ip_;
  std::uint16_t remote_port_;
  std::shared_ptr<Admission> admission_;  // the connection's place among the server's connections
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::size_t active_ = 0;            // streams whose head is complete and that are not closed
  bool stalled_ = false;              // every one of them answered and waiting for the peer's window
  std::size_t busy_ = 0;              // works of the budget running
  std::size_t files_ = 0;             // file answers under way
  std::size_t zombies_ = 0;           // works still running for streams that closed
  std::deque<std::int32_t> waiting_;  // streams whose work waits for the budget, in order
  bool next_posted_ = false;
  std::int32_t last_id_ = -1;                                  // the highest stream id a HEADERS frame named
  std::deque<std::pair<std::int32_t, std::int32_t>> skipped_;  // id ranges skipped below it
  bool announced_ = false;                                     // the first SETTINGS frame has its stream limit
  bool stop_reading_ = false;  // a head was cut off: the rest of the input cannot be decoded
  Clock::time_point write_since_;
  std::size_t held_ = 0;  // body bytes held for all streams
  Clock::time_point quiet_since_ = Clock::now();
  Bucket control_;
  Credit credit_;  // DATA sent that connection-level WINDOW_UPDATEs have not given back
  std::array<std::uint8_t, kReadSize> in_;
  OutBuffer out_;
  bool in_recv_ = false;
  bool writing_ = false;
  bool finishing_ = false;
  bool closed_ = false;
  Clock::time_point finish_deadline_;
};

}  // namespace

void serve_http2(std::shared_ptr<StreamService> service, beast::tcp_stream stream, beast::flat_buffer& received,
                 std::string remote_ip, std::uint16_t remote_port, std::shared_ptr<Admission> admission) {
  auto connection = std::make_shared<Connection>(std::move(service), stream.release_socket(), std::move(remote_ip),
                                                 remote_port, std::move(admission));
  connection->start(received);
}

}  // namespace platform::http

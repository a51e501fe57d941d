// One Engine.IO session: its outgoing queue and its limits, the polling answers, the WebSocket
// transport and the upgrade to it from polling, the heartbeat, the connect, upgrade and linger
// time-outs, and the close.
#include "socketio/engine_internal.h"
#include "socketio/ws_transport.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace platform::socketio::detail {

namespace {

// What one queued message costs beyond its frames (queue slot, shared handle), counted against
// Options::max_queued_bytes.
constexpr std::size_t kQueuedMessageOverhead = 64;
// The most slots an emptied queue keeps for its next messages. A burst (the presence of a whole
// channel arriving at once) may grow the queue to thousands; the room it took goes back to the
// allocator once it is written, instead of staying with every idle session at its high-water mark.
constexpr std::size_t kSpareEntries = 4;

std::string switching_protocols(std::string_view key) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  out += ws::accept_key(key);
  out += "\r\n\r\n";
  return out;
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
    if (out.capacity() > kSpareEntries && queue_.capacity() == 0) queue_.reserve(kSpareEntries);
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
  if (entries.capacity() <= kSpareEntries && spare_.capacity() < entries.capacity()) spare_.swap(entries);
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

bool Session::flush_for_owner() {
  if (!websocket_ || !ws_ || probe_ || closing_ || !ws_->plain()) return false;
  flush();
  return true;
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

}  // namespace platform::socketio::detail

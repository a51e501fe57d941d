// The WebSocket transport of an Engine.IO session, on a connection taken from the HTTP server: it
// writes the session's queued messages in batches straight into the socket, reads and parses the
// client's frames, and closes with the close handshake.
#pragma once

#include "socketio/engine_internal.h"
#include "socketio/websocket.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace platform::socketio::detail {

// WebSocket transport on a connection taken from the HTTP server. Reads with a per-thread
// buffer, so an idle connection holds no read buffer of its own.
class WsTransport final : public std::enable_shared_from_this<WsTransport>, private ws::FrameReader::Sink {
 public:
  WsTransport(std::shared_ptr<Session> session, tcp::socket socket)
      : session_(std::move(session)),
        socket_(std::move(socket)),
        reader_(std::min(session_->opts().ws_max_frame, session_->opts().max_payload), session_->opts().max_payload) {}

  void start(std::string first_bytes, std::string leftover);
  void set_active(bool active) { active_ = active; }
  // Reads and handles what the client has sent so far, without waiting for more.
  void read_now();
  void send_raw(std::string bytes);
  void pause(bool paused);
  // Ends the transport: with `flush`, the queued messages go out first; then the close frame.
  void finish(bool flush, std::uint16_t code = ws::close_normal);
  // Drops the connection at once, without telling the session.
  void abort();

  // Takes messages from the session and writes them, with any transport frames first. Writes
  // straight into the socket while it takes the bytes, and waits for it to become writable only
  // when it is full.
  void pump();
  // Open and writing messages, with no end under way: what another thread may write for the
  // session's own.
  bool plain() const { return active_ && !closing_ && !close_sent_ && !dead_; }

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
  bool prepare_batch();

  // Writes what the socket takes now; true when the whole batch is out.
  bool write_now();
  void on_writable(boost::system::error_code ec);
  void write_failed();
  void end_batch();

  // Nothing is left to write: an idle connection keeps no write buffers (they are sized again
  // for the next batch).
  void release_write_buffers();

  // The batch is out; false when nothing more is to be written (the close frame went out).
  bool batch_written();
  void wait_read();
  void on_readable(boost::system::error_code ec);
  void read_available();
  void consume(char* data, std::size_t n);

  // FrameReader::Sink
  void on_message(std::string_view payload, bool binary) override;
  void on_ping(std::string_view payload) override { send_raw(ws::frame(ws::op_pong, payload)); }
  void on_close(std::uint16_t code) override;

  void notify(bool error);
  void die(bool error);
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

}  // namespace platform::socketio::detail

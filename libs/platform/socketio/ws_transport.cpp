// The WebSocket transport's writing (batches of the session's messages, non-blocking writes that
// wait for the socket only when it is full), reading (a per-thread buffer, frames split over
// reads) and closing.
#include "socketio/ws_transport.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

namespace platform::socketio::detail {

namespace {

// Limits handed to take_batch for one batch. With the 16 rounds of pump they bound a turn to about
// 16 MiB.
constexpr std::size_t kBatchBytes = 1u << 20;
constexpr std::size_t kBatchEntries = 1024;

}  // namespace

// `first_bytes` go out ahead of any session message, because a batch starts with `raw_`.
// `leftover` has already been taken off the socket, so no readiness event would announce it and it
// must be consumed before waiting. `self` keeps the object alive through the callbacks.
void WsTransport::start(std::string first_bytes, std::string leftover) {
  auto self = shared_from_this();
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  socket_.set_option(tcp::no_delay(true), ec);
  raw_ = std::move(first_bytes);
  pump();
  if (!leftover.empty()) consume(leftover.data(), leftover.size());
  if (!dead_ && !input_done_) wait_read();
}

void WsTransport::read_now() {
  if (dead_ || input_done_ || paused_) return;
  auto self = shared_from_this();
  read_available();
}

// During a write the bytes stay in `raw_` and lead the next batch.
void WsTransport::send_raw(std::string bytes) {
  raw_ += bytes;
  pump();
}

// Pausing does not cancel a wait already under way; when it fires, read_available reads nothing.
// Resuming starts a new wait only if none is pending.
void WsTransport::pause(bool paused) {
  paused_ = paused;
  if (!paused_ && !reading_ && !dead_ && !input_done_) wait_read();
}

// The first call decides the code and whether queued messages still go out; later calls change
// nothing.
void WsTransport::finish(bool flush, std::uint16_t code) {
  if (closing_) return;
  closing_ = true;
  flush_on_close_ = flush;
  close_code_ = code;
  pump();
}

void WsTransport::abort() {
  // Set before die so that its notify stays silent and the session gets no callback.
  notified_ = true;
  die(false);
}

// One batch is in flight at a time. Returning early while `writing_` is set loses nothing, since
// on_writable pumps again after the batch.
void WsTransport::pump() {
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

bool WsTransport::prepare_batch() {
  std::vector<OutEntry> batch;
  if (active_ && !close_sent_ && (!closing_ || flush_on_close_))
    batch = session_->take_batch(kBatchBytes, kBatchEntries, true);
  // The close frame waits until no batch is left, so flushed messages precede it and none can
  // follow it.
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
  // Sized for all frames up front, 10 bytes being the largest header: `bufs_` points into this
  // string, and growing it in the loop would leave those pointers dangling.
  headers_.resize(frames * 10);
  bufs_.clear();
  bufs_.reserve(frames * 2 + 1);
  // The bytes being written get a string of their own, so send_raw can append to `raw_` without
  // moving them.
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
  // `bufs_` points into these messages, so the entries are held until end_batch.
  inflight_ = std::move(batch);
  next_buf_ = 0;
  writing_ = true;
  return true;
}

bool WsTransport::write_now() {
  while (next_buf_ < bufs_.size()) {
    boost::system::error_code ec;
    std::size_t n = socket_.write_some(Pending{bufs_.data() + next_buf_, bufs_.data() + bufs_.size()}, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // `next_buf_` and the trimmed buffers record the progress, so on_writable resumes at the
      // exact byte.
      socket_.async_wait(tcp::socket::wait_write,
                         asio::bind_executor(session_->strand(),
                                             [self = shared_from_this()](boost::system::error_code e) {
                                               self->on_writable(e);
                                             }));
      return false;
    }
    if (ec) {
      // write_failed calls back into the session; posting it keeps that out of the current call
      // when `t_writing_for_owner` is set.
      if (t_writing_for_owner)
        asio::post(session_->strand(), [self = shared_from_this()] { self->write_failed(); });
      else
        write_failed();
      return false;
    }
    // Steps over what was written. With buffers of 10 and 100 bytes and n = 40, the first is
    // passed and the second loses 30, leaving 70 for the next write.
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

void WsTransport::on_writable(boost::system::error_code ec) {
  if (ec || dead_) {
    write_failed();
    return;
  }
  if (write_now() && batch_written()) pump();
}

void WsTransport::write_failed() {
  // Comes first: with `writing_` cleared, die can release `session_` at once.
  end_batch();
  die(true);
}

void WsTransport::end_batch() {
  writing_ = false;
  // Entries go back to the session after a failed write as well as a complete one.
  if (session_) session_->release_written(inflight_);
  inflight_.clear();
  raw_inflight_.clear();
  // Frees the arrays after a large batch; smaller ones are kept for reuse.
  if (bufs_.capacity() > 64) {
    std::vector<asio::const_buffer>().swap(bufs_);
    std::string().swap(headers_);
  }
}

// Reached when there is nothing to send, so an idle connection holds no write buffers. The swaps
// free the memory, which clear() would keep.
void WsTransport::release_write_buffers() {
  std::string().swap(raw_);
  std::string().swap(raw_inflight_);
  std::string().swap(headers_);
  std::vector<asio::const_buffer>().swap(bufs_);
  std::vector<OutEntry>().swap(inflight_);
}

bool WsTransport::batch_written() {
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
  // Waits even when paused, because `closing_` overrides the pause in wait_read.
  if (!reading_) wait_read();
  return false;
}

void WsTransport::wait_read() {
  if (reading_ || dead_ || input_done_) return;
  if (paused_ && !closing_) return;
  reading_ = true;
  socket_.async_wait(tcp::socket::wait_read,
                     asio::bind_executor(session_->strand(), [self = shared_from_this()](boost::system::error_code ec) {
                       self->on_readable(ec);
                     }));
}

void WsTransport::on_readable(boost::system::error_code ec) {
  reading_ = false;
  if (dead_) return;
  if (ec) {
    die(true);
    return;
  }
  read_available();
  if (!dead_) wait_read();
}

void WsTransport::read_available() {
  // Shared by the connections of a thread, so consume must copy an unfinished frame into
  // `partial_` before the next read here.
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
    // Bytes are read and dropped, so that the end of the stream can be reached.
    if (close_sent_ || input_done_) continue;  // draining after our close frame
    consume(buffer, n);
    // A short read means the socket is most likely empty, which saves a call that would only
    // report would_block.
    if (n < sizeof buffer) break;
  }
}

// Whole frames are parsed straight from the read buffer; only an unfinished tail is copied. For a
// 200000-byte payload the reader reports 200014 bytes with the header, reserved once instead of
// growing with each read.
void WsTransport::consume(char* data, std::size_t n) {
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
  // The peer's close frame also sets the reader's error, but on_close has set `input_done_` by
  // then, so it is not handled twice.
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

void WsTransport::on_message(std::string_view payload, bool binary) {
  if (closing_ || !session_) {
    // Makes feed return after this frame, as messages arriving during closing are dropped.
    reader_.stop();
    return;
  }
  session_->on_ws_message(this, payload, binary);
}

void WsTransport::on_close(std::uint16_t code) {
  peer_closed_ = true;
  input_done_ = true;
  if (!closing_) {
    closing_ = true;
    flush_on_close_ = false;
    // Echoes the peer's code, except those that must not be sent: an empty close frame arrives as
    // 1005 and is answered with 1000.
    close_code_ = (code == 1005 || code == 1006 || code == 1015) ? ws::close_normal : code;
  }
  notify(false);
  pump();
}

void WsTransport::notify(bool error) {
  if (notified_ || !session_) return;
  // Set before the call, so the session hears of the end at most once even if it calls back in
  // here.
  notified_ = true;
  session_->on_ws_closed(this, error);
}

void WsTransport::die(bool error) {
  if (dead_) return;
  dead_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  if (linger_) linger_->cancel();
  notify(error);
  // With a batch in flight the session stays, since end_batch has to return the entries to it.
  if (!writing_) session_.reset();
}

}  // namespace platform::socketio::detail

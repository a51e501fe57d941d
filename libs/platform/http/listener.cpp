// Accepting: the loop that takes new connections off the listening socket in batches, pauses
// while few file descriptors stay free and after an accept error, and starts each connection.
#include "http/runtime_impl.h"
#include "http/server_internal.h"
#include "log/log.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace platform::http {

namespace {

// Whether fewer than `reserve` descriptors stay free above `fd`. The kernel hands out the lowest
// free number, so every descriptor below a new one is in use.
bool few_descriptors_above(int fd, std::size_t reserve) {
  rlimit limit{};
  if (fd < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return fd < 0;
  return static_cast<rlim_t>(fd) + reserve >= limit.rlim_cur;
}

// The lowest free descriptor number, or -1 when none is free.
int lowest_free_descriptor(int any_open) {
  const int fd = ::fcntl(any_open, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) ::close(fd);
  return fd;
}

// After an accept completes, the loop takes up to this many further connections that already
// wait in the listen queue before it waits again, so that a burst of new connections is taken
// in one turn instead of one turn each, behind the request work of the I/O threads.
constexpr int kAcceptBatch = 256;

// A failed accept that concerns only the one connection: the loop goes on at once.
bool lost_connection(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec.value() == EPROTO;
}

// Starts serving an accepted connection on its own executor; true when few descriptors stay free
// above it.
// A connection from an address that has all its places taken is closed at once.
template <class Socket>
bool serve_accepted(const std::shared_ptr<ServerState>& state, Socket socket) {
  error_code ignored;
  const bool near_limit = few_descriptors_above(socket.native_handle(), state->options.descriptor_reserve);
  const auto peer = socket.remote_endpoint(ignored);
  std::shared_ptr<void> admission = state->admit(ignored ? std::string() : peer.address().to_string());
  if (!admission) {
    socket.close(ignored);
    return near_limit;
  }
  socket.set_option(tcp::no_delay(true), ignored);
  serve_connection(state, tcp::socket(std::move(socket)), std::move(admission));
  return near_limit;
}

}  // namespace

asio::awaitable<void> accept_loop(std::shared_ptr<ServerState> state) {
  tcp::acceptor& acceptor = *state->acceptor;
  {
    // The batch's accepts must never wait: without a waiting connection they fail at once, and a
    // connection that went away before it was taken is reported rather than waited past.
    error_code ec;
    acceptor.non_blocking(true, ec);
    if (!ec) acceptor.set_option(asio::socket_base::enable_connection_aborted(true), ec);
    if (ec) log::warn(state->options.log_target, "accepting one connection at a time: " + ec.message());
  }
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(state->runtime.connection_io().get_executor(), use_tuple);
    if (!ec) state->runtime.connection_taken();
    bool failed = false;
    bool near_limit = false;
    for (int taken = 0;;) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (!lost_connection(ec)) {
          log::error(state->options.log_target, "accept error: " + ec.message());
          failed = true;
          break;
        }
      } else if (serve_accepted(state, std::move(socket))) {
        near_limit = true;
        break;
      }
      if (++taken > kAcceptBatch || !acceptor.non_blocking()) break;
      socket = acceptor.accept(state->runtime.connection_io().get_executor(), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (!ec) state->runtime.connection_taken();
    }
    if (failed) {
      asio::steady_timer pause(acceptor.get_executor());
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(use_tuple);
      if (!acceptor.is_open()) co_return;
      continue;
    }
    if (!near_limit) continue;
    // New connections wait in the listen queue until connections close; the open ones are
    // served meanwhile.
    log::warn(state->options.log_target, "few file descriptors left: accepting paused");
    asio::steady_timer pause(acceptor.get_executor());
    do {
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      if (!acceptor.is_open()) co_return;
    } while (
        few_descriptors_above(lowest_free_descriptor(acceptor.native_handle()), state->options.descriptor_reserve));
    log::info(state->options.log_target, "accepting resumed");
  }
}

}  // namespace platform::http

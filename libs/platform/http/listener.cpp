// Accepting: the loop that takes new connections off the listening socket in batches, makes room
// for them among the connections' places, pauses while few file descriptors stay free, while
// every place is held by a connection with a request, and after an accept error, and starts each
// connection.
#include "http/runtime_impl.h"
#include "http/server_internal.h"
#include "log/log.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace platform::http {

namespace {

// How many descriptors are missing for `reserve` of them to stay free above `fd`: 0 when none is.
// The kernel hands out the lowest free number, so every descriptor below a new one is in use.
std::size_t descriptors_short(int fd, std::size_t reserve) {
  if (fd < 0) return std::max<std::size_t>(reserve, 1);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  const rlim_t wanted = static_cast<rlim_t>(fd) + reserve;
  return wanted >= limit.rlim_cur ? static_cast<std::size_t>(wanted - limit.rlim_cur + 1) : 0;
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

// Why accepting pauses after a connection.
enum class Pause { none, descriptors, places };

// Starts serving an accepted connection on its own executor, and makes room for the next one
// among the connections' places. A connection from an address that has all its places taken is
// closed at once.
template <class Socket>
Pause serve_accepted(const std::shared_ptr<ServerState>& state, Socket socket) {
  error_code ignored;
  const bool near_limit = descriptors_short(socket.native_handle(), state->options.descriptor_reserve) > 0;
  const auto peer = socket.remote_endpoint(ignored);
  std::shared_ptr<Admission> admission = state->places->admit(ignored ? std::string() : peer.address().to_string());
  if (!admission) {
    socket.close(ignored);
  } else {
    socket.set_option(tcp::no_delay(true), ignored);
    serve_connection(state, tcp::socket(std::move(socket)), std::move(admission));
  }
  if (near_limit) return Pause::descriptors;
  return state->places->make_room() ? Pause::none : Pause::places;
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
    Pause pause_for = Pause::none;
    for (int taken = 0;;) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (!lost_connection(ec)) {
          log::error(state->options.log_target, "accept error: " + ec.message());
          failed = true;
          break;
        }
      } else if ((pause_for = serve_accepted(state, std::move(socket))) != Pause::none) {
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
    if (pause_for == Pause::none) continue;
    // New connections wait in the listen queue until there is room; the open ones are served
    // meanwhile. With a bound on all connections, connections that hold no request make room,
    // the longest idle first: for one new connection once all the places are taken, and as many
    // as descriptors are short. Else the pause lasts until connections end by themselves.
    bool logged = false;
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
      const std::size_t short_by =
          descriptors_short(lowest_free_descriptor(acceptor.native_handle()), state->options.descriptor_reserve);
      if (short_by == 0 && state->places->make_room()) break;
      if (short_by > 0) state->places->shed(short_by);
      const bool making_room = state->places->closing();
      if (!logged && !making_room) {
        log::warn(state->options.log_target, short_by > 0 ? "few file descriptors left: accepting paused"
                                                          : "every connection holds a request: accepting paused");
        logged = true;
      }
      pause.expires_after(std::chrono::milliseconds(making_room ? 10 : 100));
      co_await pause.async_wait(use_tuple);
      if (!acceptor.is_open()) co_return;
    }
    if (logged) log::info(state->options.log_target, "accepting resumed");
  }
}

}  // namespace platform::http

// A real HTTP server on loopback for the fuzz targets of the request reader: every input is
// written on a fresh connection, which is then half-closed, and the answer is read to its end.
// A connection that neither answers nor closes within ten seconds counts as a hang.
#pragma once

#include "http/router.h"
#include "http/runtime.h"
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace fuzz {

class LoopbackServer {
 public:
  // A connect interrupted by a signal goes on in the background: wait for its outcome.
  static bool connected_after_signal(int fd) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do ready = ::poll(&p, 1, 10000);
    while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t len = sizeof error;
    if (ready <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      errno = error != 0 ? error : ETIMEDOUT;
      return false;
    }
    return true;
  }

  static LoopbackServer& instance() {
    static LoopbackServer* server = new LoopbackServer();  // lives as long as the process
    return *server;
  }

  // Sends `bytes` and reads until the server closes; returns what came back.
  std::string exchange(std::string_view bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Thousands of connections a second can use up the local ports for a moment: wait for one.
    int tries = 0;
    while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno == EINTR && connected_after_signal(fd)) break;
      if (errno != EADDRNOTAVAIL || ++tries > 1000) {
        std::perror("connect to the loopback server");
        std::abort();
      }
      ::usleep(10000);
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may close early (a refused head)
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[16384];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int ready;
      do ready = ::poll(&p, 1, 10000);
      while (ready < 0 && errno == EINTR);  // the fuzzer's timer signal
      if (ready <= 0) {
        std::fprintf(stderr, "the server neither answered nor closed the connection\n");
        std::abort();
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    // Closed with a reset, so that no TIME_WAIT entry holds the port pair afterwards.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return answer;
  }

 private:
  LoopbackServer() : runtime_(options()) {
    auto router = std::make_shared<platform::http::Router>();
    // Every request is answered with the size of its body, whatever its path and method; one
    // with an "x-refuse" field is answered from its head, its body left unread. "/small" takes
    // bodies of at most 8 bytes.
    const auto echo_size = [](platform::http::Request& r) -> platform::http::HeadStart {
      if (r.headers.has("x-refuse")) return {platform::http::Response::text(401, "refused"), {}};
      return {{}, [](platform::http::Request& with_body) {
                return platform::http::Response::text(200, std::to_string(with_body.body.size()));
              }};
    };
    router->route("/small", platform::http::MethodRouter().staged("POST", "small", echo_size, 8));
    platform::http::Endpoint any;
    any.name = "echo_size";
    any.head = echo_size;
    router->fallback(std::move(any));
    platform::http::ServerOptions opts;
    opts.body_limit = 1 << 16;
    opts.eager_body_limit = 1 << 10;
    opts.header_limit = 1 << 13;
    opts.header_timeout = std::chrono::seconds(2);
    opts.body_timeout = std::chrono::seconds(2);
    server_ = std::make_unique<platform::http::Server>(runtime_, opts, router);
    runtime_.start();
    server_->bind("127.0.0.1", "0");
    server_->start();
    port_ = server_->port();
  }

  static platform::http::RuntimeOptions options() {
    platform::http::RuntimeOptions o;
    o.io_threads = 1;
    o.worker_threads = 2;
    o.blocking_threads = 1;
    o.log_target = "fuzz";
    return o;
  }

  platform::http::Runtime runtime_;
  std::unique_ptr<platform::http::Server> server_;
  unsigned short port_ = 0;
};

}  // namespace fuzz

// A real HTTP server on loopback for the fuzz targets of the request reader: every input is
// written on a fresh connection, which is then half-closed, and the answer is read to its end.
// A connection that neither answers nor closes within ten seconds counts as a hang.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "http/router.h"
#include "http/runtime.h"
#include "http/server.h"

namespace fuzz {

class LoopbackServer {
 public:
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
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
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
      if (::poll(&p, 1, 10000) <= 0) {
        std::fprintf(stderr, "the server neither answered nor closed the connection\n");
        std::abort();
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
  }

 private:
  LoopbackServer() : runtime_(options()) {
    auto router = std::make_shared<platform::http::Router>();
    // Every request is answered with the size of its body, whatever its path and method.
    router->fallback("echo_size", [](platform::http::Request& r) {
      return platform::http::Response::text(200, std::to_string(r.body.size()));
    });
    platform::http::ServerOptions opts;
    opts.body_limit = 1 << 16;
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

// Loopback peers for tests: a port on which nothing listens, and a scripted HTTP peer on
// 127.0.0.1 that accepts connections one after another, reads each request, then plays its
// script (bytes with pauses) and closes or keeps the connection open. `closed()` counts the
// connections it has closed, so a test can tell a client that gave up from one that waited for
// the peer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A TCP socket bound to a free loopback port, whose number goes into `port`; it listens when
// `backlog` is above zero. `type_flags` are added to SOCK_STREAM (SOCK_CLOEXEC, ...).
inline int loopback_socket(std::uint16_t& port, int backlog, int type_flags = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | type_flags, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (backlog > 0) ::listen(fd, backlog);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A loopback port on which nothing listens. It stays bound (with SO_REUSEADDR, not listening)
// until the process ends: connections to it are refused, the kernel gives it to no other socket
// that asks for a free port, and a server of the test's own that sets SO_REUSEADDR can still
// bind it. A number that was merely released could be taken by another test's server meanwhile.
inline std::uint16_t closed_port() {
  std::uint16_t port = 0;
  (void)loopback_socket(port, 0, SOCK_CLOEXEC);  // held on purpose
  return port;
}

struct Step {
  std::chrono::milliseconds pause{0};  // before the bytes are sent
  std::string bytes;
};

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Step> script, std::chrono::milliseconds hold_open = std::chrono::milliseconds(0))
      : script_(std::move(script)), hold_open_(hold_open) {
    fd_ = loopback_socket(port_, 16, SOCK_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Counted before the close itself, so a client that returned because the peer closed always
  // finds the count raised.
  int closed() const { return closed_.load(); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ++closed_;
      ::close(c);
    }
  }

  void serve(int c) {
    std::string request;
    char buf[4096];
    // The head, then as many body bytes as Content-Length says.
    std::size_t want = std::string::npos;
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
      const auto end = request.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        std::size_t length = 0;
        const auto cl = request.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(request.substr(cl + 16));
        want = end + 4 + length;
      }
      if (want != std::string::npos && request.size() >= want) break;
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    for (const auto& step : script_) {
      sleep_unless_stopped(step.pause);
      if (!step.bytes.empty()) ::send(c, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
    }
    sleep_unless_stopped(hold_open_);
  }

  void sleep_unless_stopped(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stop_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::vector<Step> script_;
  std::chrono::milliseconds hold_open_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace test_support

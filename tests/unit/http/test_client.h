// A small blocking HTTP/1.1 client over a plain socket, for driving the server in tests.
#pragma once

#include "http/types.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace http_test {

struct Reply {
  int status = 0;
  std::string status_line;
  platform::http::Headers headers;
  std::string body;
};

class Client {
 public:
  // A `receive_buffer` above 0 shrinks the socket's receive buffer, so that a server writing a
  // large body meets a full socket early. A `source` address (host order, within 127.0.0.0/8)
  // other than 0 is the connection's own address, so that one test can be several clients.
  explicit Client(unsigned short port, int receive_buffer = 0, std::uint32_t source = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (source != 0) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(source);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) throw std::runtime_error("bind failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += static_cast<std::size_t>(n);
    }
  }

  // Ends the sending side only: the server reads the end of the stream, the answer can still come.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // Reads one response; with `head` the body is not expected whatever Content-Length says.
  Reply read_reply(bool head = false) {
    Reply r;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) throw std::runtime_error("connection closed before a response head: [" + buffer_ + "]");
    }
    std::string head_text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t line_end = head_text.find("\r\n");
    r.status_line = head_text.substr(0, line_end);
    r.status = std::stoi(r.status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      std::size_t next = head_text.find("\r\n", pos);
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.add(line.substr(0, colon), value);
      pos = next + 2;
    }
    bool bodiless = head || r.status / 100 == 1 || r.status == 204 || r.status == 304;
    if (!bodiless) {
      std::size_t length = 0;
      if (auto cl = r.headers.get("content-length")) length = std::stoul(std::string(*cl));
      while (buffer_.size() < length) {
        if (!fill()) throw std::runtime_error("connection closed inside a body");
      }
      r.body = buffer_.substr(0, length);
      buffer_.erase(0, length);
    }
    return r;
  }

  Reply request(const std::string& bytes, bool head = false) {
    send(bytes);
    return read_reply(head);
  }

  // True when the server closes the connection (end of stream or reset) within `wait`, with
  // no further bytes.
  bool closed_within(std::chrono::milliseconds wait) {
    if (!buffer_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n > 0) buffer_.push_back(c);
    return n <= 0;
  }

  // Whether bytes (or the end of the stream) wait to be read right now.
  bool readable() {
    if (!buffer_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // The bytes of one read (at most 16 KiB): what came first, waiting for it as fill() does;
  // empty once the server has closed.
  std::string read_some() {
    if (buffer_.empty()) fill();
    std::string out = std::move(buffer_);
    buffer_.clear();
    return out;
  }

  // Everything the server sends until it closes or `wait` passes.
  std::string read_for(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) break;
      if (!fill()) break;
    }
    std::string out = std::move(buffer_);
    buffer_.clear();
    return out;
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) throw std::runtime_error("timed out waiting for the server");
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace http_test

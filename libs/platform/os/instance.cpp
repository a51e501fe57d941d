// The single-instance lock: an abstract Unix socket named after the instance and the user's id.
#include "os/instance.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace platform::os {

namespace {

// The abstract address: a leading NUL, then the name; its length counts exactly those bytes.
socklen_t abstract_address(std::string_view name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string full = std::string(name) + "-" + std::to_string(::getuid());
  const std::size_t len = std::min(full.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, full.data(), len);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

void signal_other(const sockaddr_un& addr, socklen_t len) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
  ::close(fd);
}

}  // namespace

InstanceClaim claim_instance(std::string_view name) {
  sockaddr_un addr;
  const socklen_t len = abstract_address(name, addr);
  InstanceClaim claim;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    signal_other(addr, len);
    return claim;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    signal_other(addr, len);
    return claim;
  }
  claim.first = true;
  claim.listen_fd = fd;
  return claim;
}

void serve_instance_signals(int listen_fd, const std::function<void()>& on_signal) {
  for (;;) {
    const int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    char byte = 0;
    ssize_t n;
    do {
      n = ::read(conn, &byte, 1);
    } while (n < 0 && errno == EINTR);
    ::close(conn);
    if (n == 1) on_signal();
  }
}

void set_current_thread_name(std::string_view name) {
  std::size_t len = std::min<std::size_t>(name.size(), 15);
  // Back off to the start of a UTF-8 sequence when the cut falls inside one.
  while (len > 0 && len < name.size() && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) --len;
  const std::string cut(name.substr(0, len));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace platform::os

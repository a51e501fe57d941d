// The public-address policy and host-name resolution on getaddrinfo.
#include "net/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace platform::net {

namespace {

// The four bytes of an IPv4 address: whether it is public.
bool public_ipv4(const unsigned char* a) {
  if (a[0] == 0 || a[0] == 10 || a[0] == 127) return false;  // this network, private, loopback
  if (a[0] == 100 && (a[1] & 0xc0) == 64) return false;      // shared address space (carrier NAT)
  if (a[0] == 169 && a[1] == 254) return false;              // link-local
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return false;      // private
  if (a[0] == 192 && a[1] == 168) return false;              // private
  if (a[0] == 198 && (a[1] & 0xfe) == 18) return false;      // benchmarking
  if ((a[0] & 0xf0) == 224) return false;                    // multicast
  if ((a[0] & 0xf0) == 240) return false;                    // reserved, broadcast
  return true;
}

}  // namespace

bool is_public_address(std::string_view address) {
  const std::string text(address);
  unsigned char b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return public_ipv4(b);
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) return false;
  // The forms that carry an IPv4 address in their last four bytes reach it, and are judged by it:
  // IPv4-compatible (::a.b.c.d, with :: and ::1 among them), IPv4-mapped, IPv4-translated and
  // the NAT64 well-known prefix.
  static constexpr unsigned char EMBEDDING[][12] = {
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff},
      {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0},
      {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& prefix : EMBEDDING) {
    if (std::memcmp(b, prefix, sizeof prefix) == 0) return public_ipv4(b + 12);
  }
  if (b[0] == 0x20 && b[1] == 0x02) return public_ipv4(b + 2);  // 6to4: 2002:aabb:ccdd::/48
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) {
    // Teredo: the relay server's address, then the client's with its bits inverted.
    const unsigned char client[4] = {static_cast<unsigned char>(~b[12]), static_cast<unsigned char>(~b[13]),
                                     static_cast<unsigned char>(~b[14]), static_cast<unsigned char>(~b[15])};
    return public_ipv4(b + 4) && public_ipv4(client);
  }
  if (b[0] == 0 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0 && b[5] == 1) return false;  // local NAT64
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                                                // link-local
  if ((b[0] & 0xfe) == 0xfc) return false;  // unique-local
  if (b[0] == 0xff) return false;           // multicast
  return true;
}

std::vector<std::string> resolve_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return out;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* where = nullptr;
    if (ai->ai_family == AF_INET) {
      where = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      where = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    }
    if (where && inet_ntop(ai->ai_family, where, text, sizeof text) &&
        std::find(out.begin(), out.end(), text) == out.end()) {
      out.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace platform::net

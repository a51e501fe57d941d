// Which numeric addresses an outgoing check of an outside server may contact, and host-name
// resolution through the system resolver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::net {

// Whether a numeric address (IPv4 or IPv6 text) is public: not a loopback, link-local, private
// (10/8, 172.16/12, 192.168/16), shared (100.64/10), benchmarking (198.18/15), reserved (240/4,
// the broadcast address among them), unique-local (fc00::/7), multicast or unspecified address
// (0/8, ::), nor a local-use NAT64 address (64:ff9b:1::/48). An IPv6 address that carries an
// IPv4 one (IPv4-compatible, -mapped and -translated, NAT64 64:ff9b::/96, 6to4 2002::/16,
// Teredo 2001::/32 with both of its addresses) is judged by the IPv4 address it reaches. False
// for a text that is no address.
bool is_public_address(std::string_view address);

// The addresses `host` resolves to for a TCP connection to `port`, as numeric texts in the
// resolver's order without repeats; empty when it does not resolve.
std::vector<std::string> resolve_host(const std::string& host, std::uint16_t port);

}  // namespace platform::net

// Request heads (and whatever follows them) as a client may send them, through the real server:
// every input ends in an answer or a closed connection, never a crash or a hang.
#include "common/loopback_server.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::LoopbackServer::instance().exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

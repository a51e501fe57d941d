// HTTP/2 frames after the connection preface, through the real server on loopback: every input
// ends in an answer, a GOAWAY or a closed connection, never a crash or a hang.
#include "common/loopback_server.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes.append(reinterpret_cast<const char*>(data), size);
  fuzz::LoopbackServer::instance().exchange(bytes);
  return 0;
}

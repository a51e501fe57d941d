// Chunked request bodies behind a fixed, valid head, through the real server.
#include "common/loopback_server.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string request = "POST /upload HTTP/1.1\r\nHost: fuzz\r\nTransfer-Encoding: chunked\r\n\r\n";
  request.append(reinterpret_cast<const char*>(data), size);
  fuzz::LoopbackServer::instance().exchange(request);
  return 0;
}

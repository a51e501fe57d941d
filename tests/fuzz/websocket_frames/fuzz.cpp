// WebSocket frames from a client, fed in pieces as they might arrive: the reader takes the whole
// frames, keeps the rest, and stops at the first fault with a close code.
#include "socketio/websocket.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

class Sink final : public platform::socketio::ws::FrameReader::Sink {
 public:
  void on_message(std::string_view payload, bool) override { bytes += payload.size(); }
  void on_ping(std::string_view) override {}
  void on_close(std::uint16_t) override {}
  std::size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ws = platform::socketio::ws;
  if (size == 0) return 0;
  // The first byte chooses the piece size, the rest is the stream.
  const std::size_t piece = 1 + data[0] % 64;
  ws::FrameReader reader(4096, 16384);
  Sink sink;
  std::string pending;
  for (std::size_t pos = 1; pos < size && reader.error() == 0; pos += piece) {
    pending.append(reinterpret_cast<const char*>(data) + pos, std::min(piece, size - pos));
    const std::size_t used = reader.feed(pending.data(), pending.size(), sink);
    if (used > pending.size()) std::abort();
    pending.erase(0, used);
  }
  if (sink.bytes > size) std::abort();
  return 0;
}

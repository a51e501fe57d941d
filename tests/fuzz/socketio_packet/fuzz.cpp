// socket.io packets as a client sends them: the header (type, attachment count, namespace, id),
// the payload checks, and putting binary attachments into their placeholders. The first bytes
// up to a 0x1e separate the packet text from attachments (split at further 0x1e bytes).
#include "socketio/packet.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sio = platform::socketio;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\x1e');
  const std::string_view text = input.substr(0, cut);
  std::vector<std::string> attachments;
  if (cut != std::string_view::npos) {
    std::string_view rest = input.substr(cut + 1);
    for (;;) {
      const auto next = rest.find('\x1e');
      attachments.emplace_back(rest.substr(0, next));
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  std::string error;
  auto packet = sio::wire::decode(text, &error);
  if (!packet || !packet->data) return 0;
  if (sio::wire::reconstruct(*packet->data, attachments)) {
    // What the server would send back with the same values.
    (void)sio::wire::encode(packet->type == sio::wire::PacketType::binary_ack ? sio::wire::PacketType::ack
                                                                              : sio::wire::PacketType::event,
                            packet->nsp, packet->id, &*packet->data);
  }
  return 0;
}

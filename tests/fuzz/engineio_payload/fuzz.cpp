// Engine.IO polling payloads and text packets: decoding never fails hard, and a decoded payload
// encodes back to one that decodes to the same packets.
#include "socketio/packet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace engine = platform::socketio::engine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)engine::decode_text(text);
  auto packets = engine::decode_payload(text);
  if (!packets) return 0;
  std::string payload;
  for (const auto& p : *packets) {
    engine::append_to_payload(payload, p.binary ? engine::binary_frame(p.data) : engine::text_frame(p.type, p.data));
  }
  auto again = engine::decode_payload(payload);
  if (!again || again->size() != packets->size()) std::abort();
  for (std::size_t i = 0; i < packets->size(); ++i) {
    if ((*again)[i].data != (*packets)[i].data || (*again)[i].type != (*packets)[i].type) std::abort();
  }
  return 0;
}

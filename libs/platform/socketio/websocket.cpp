// RFC 6455 framing: the handshake key, close codes, frame headers and the incremental frame reader
// with unmasking, size limits and UTF-8 checks.
#include "socketio/websocket.h"

#include "socketio/packet.h"
#include "text/utf8.h"

#include <cstring>

#include <openssl/sha.h>

namespace platform::socketio::ws {

namespace {

// A status code that a close frame may carry (RFC 6455 section 7.4): the defined codes that an
// endpoint may send, the registered ones after them, and those for libraries and applications.
// 1004 is reserved; 1005, 1006 and 1015 stand for "no code", "no close frame" and "TLS failure"
// and never go over the wire.
bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

// The key is hashed as the header text it came as, without decoding it first. The 20 raw digest
// bytes become 28 base64 characters.
std::string accept_key(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input;
  input.reserve(key.size() + guid.size());
  input += key;
  input += guid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// 16 bytes take exactly 24 base64 characters, padding included. The decoded size still has to be
// checked, since 24 characters without padding hold 18 bytes.
bool valid_key(std::string_view key) {
  if (key.size() != 24) return false;
  auto bytes = base64_decode(key);
  return bytes && bytes->size() == 16;
}

// Picks the shortest length form, as the RFC requires: 125 fits the 2-byte header, 300 (0x012C)
// becomes 126, 0x01, 0x2C, and 65536 needs the 10-byte one.
std::size_t write_header(unsigned char* out, Opcode opcode, std::size_t payload_size) {
  // 0x80 is the FIN bit. The mask bit in the second byte stays clear, because a server must not
  // mask its frames.
  out[0] = static_cast<unsigned char>(0x80 | opcode);
  if (payload_size < 126) {
    out[1] = static_cast<unsigned char>(payload_size);
    return 2;
  }
  if (payload_size <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(payload_size >> 8);
    out[3] = static_cast<unsigned char>(payload_size);
    return 4;
  }
  out[1] = 127;
  std::uint64_t len = payload_size;
  // Network byte order: k = 0 stores the top byte (shift 56) and k = 7 the lowest (shift 0).
  for (int k = 0; k < 8; ++k) out[2 + k] = static_cast<unsigned char>(len >> (56 - 8 * k));
  return 10;
}

std::string frame(Opcode opcode, std::string_view payload) {
  unsigned char header[10];
  std::size_t h = write_header(header, opcode, payload.size());
  std::string out;
  out.reserve(h + payload.size());
  out.append(reinterpret_cast<const char*>(header), h);
  out += payload;
  return out;
}

// The code goes out high byte first: 1000 (0x03E8) gives the frame 88 02 03 E8.
std::string close_frame(std::uint16_t code) {
  char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return frame(op_close, std::string_view(payload, 2));
}

namespace {

// XORs eight bytes at a time with the mask doubled into a 64-bit word. The memcpy calls allow data
// at any alignment and keep the mask's byte order on every platform. The tail starts at a multiple
// of 8, so `i & 3` picks up at mask[0] again.
void unmask(char* data, std::size_t size, const unsigned char mask[4]) {
  std::uint32_t m32;
  std::memcpy(&m32, mask, 4);
  std::uint64_t m64 = (static_cast<std::uint64_t>(m32) << 32) | m32;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    w ^= m64;
    std::memcpy(data + i, &w, 8);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ mask[i & 3]);
}

}  // namespace

// Each turn handles one frame. `pos` moves only once the whole frame is there, so an incomplete
// one is left to the caller and its header is parsed again next time. A callback that calls stop()
// ends the loop through `error_`.
std::size_t FrameReader::feed(char* data, std::size_t size, Sink& sink) {
  std::size_t pos = 0;
  while (error_ == 0) {
    std::size_t avail = size - pos;
    if (avail < 2) break;
    const auto* p = reinterpret_cast<const unsigned char*>(data + pos);
    bool fin = p[0] & 0x80;
    unsigned rsv = p[0] & 0x70;
    auto opcode = static_cast<Opcode>(p[0] & 0x0F);
    bool masked = p[1] & 0x80;
    std::uint64_t len = p[1] & 0x7F;
    std::size_t header = 2;
    if (len == 126) {
      if (avail < 4) break;
      len = (static_cast<std::uint64_t>(p[2]) << 8) | p[3];
      header = 4;
    } else if (len == 127) {
      if (avail < 10) break;
      len = 0;
      for (int k = 0; k < 8; ++k) len = (len << 8) | p[2 + k];
      header = 10;
      // The RFC requires the top bit of a 64-bit length to be zero.
      if (len >> 63) {
        error_ = close_protocol_error;
        break;
      }
    }
    bool control = opcode & 0x8;
    // The reserved bits have a meaning only with an extension, and a client must mask every frame.
    if (rsv || !masked) {
      error_ = close_protocol_error;
      break;
    }
    if (opcode != op_continuation && opcode != op_text && opcode != op_binary && opcode != op_close &&
        opcode != op_ping && opcode != op_pong) {
      error_ = close_protocol_error;
      break;
    }
    // Control frames may arrive between the fragments of a message, so they must be short and
    // whole, and they leave the fragment state alone.
    if (control && (!fin || len > 125)) {
      error_ = close_protocol_error;
      break;
    }
    if (!control) {
      if (opcode == op_continuation && !in_message_) {
        error_ = close_protocol_error;
        break;
      }
      if (opcode != op_continuation && in_message_) {
        error_ = close_protocol_error;
        break;
      }
      // Judged from the header alone, before the payload is buffered. With a message limit of 1000
      // and 900 bytes already assembled, a continuation of 200 is refused.
      if (len > max_frame_ || len > max_message_ ||
          (opcode == op_continuation && fragments_.size() + len > max_message_)) {
        error_ = close_too_big;
        break;
      }
    }
    header += 4;
    // Subtracting instead of adding `header + len` keeps the comparison from overflowing.
    if (avail < header || avail - header < len) {
      pending_frame_ = header + static_cast<std::size_t>(len);
      break;
    }
    pending_frame_ = 0;
    unsigned char mask[4];
    std::memcpy(mask, p + header - 4, 4);
    char* payload = data + pos + header;
    std::size_t n = static_cast<std::size_t>(len);
    unmask(payload, n, mask);
    pos += header + n;
    std::string_view view(payload, n);

    if (control) {
      if (opcode == op_ping) {
        sink.on_ping(view);
      } else if (opcode == op_close) {
        // A close body is either empty or starts with a two-byte code, so one byte is malformed.
        if (n == 1) {
          error_ = close_protocol_error;
          break;
        }
        std::uint16_t code = 1005;
        if (n >= 2) {
          code = static_cast<std::uint16_t>((static_cast<unsigned char>(view[0]) << 8) |
                                            static_cast<unsigned char>(view[1]));
          if (!valid_close_code(code)) {
            error_ = close_protocol_error;
            break;
          }
          if (!text::valid_utf8(view.substr(2))) {
            error_ = close_invalid_data;
            break;
          }
        }
        sink.on_close(code);
        error_ = close_normal;  // nothing is read after a close frame
        break;
      }
      continue;  // pong: nothing to do
    }

    if (opcode != op_continuation) {
      // Remembered for the continuation frames, whose own opcode does not tell text from binary.
      message_binary_ = opcode == op_binary;
      if (fin) {
        if (!message_binary_ && !text::valid_utf8(view)) {
          error_ = close_invalid_data;
          break;
        }
        sink.on_message(view, message_binary_);
        continue;
      }
      in_message_ = true;
      // UTF-8 is not checked yet: a character may be split between two fragments.
      fragments_.assign(view);
      continue;
    }
    fragments_ += view;
    if (fin) {
      in_message_ = false;
      std::string whole;
      // Empties the member before the callback, and the message's memory goes with `whole` at the
      // end of this block.
      whole.swap(fragments_);
      if (!message_binary_ && !text::valid_utf8(whole)) {
        error_ = close_invalid_data;
        break;
      }
      sink.on_message(whole, message_binary_);
    }
  }
  return pos;
}

}  // namespace platform::socketio::ws

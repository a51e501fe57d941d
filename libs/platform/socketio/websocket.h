// RFC 6455 framing for the server side: the handshake answer, an incremental frame reader with
// size limits and UTF-8 checking, and frame headers for writing. No extensions are negotiated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::socketio::ws {

enum Opcode : std::uint8_t {
  op_continuation = 0x0,
  op_text = 0x1,
  op_binary = 0x2,
  op_close = 0x8,
  op_ping = 0x9,
  op_pong = 0xA,
};

// Close codes the reader reports.
constexpr std::uint16_t close_normal = 1000;
constexpr std::uint16_t close_protocol_error = 1002;
constexpr std::uint16_t close_invalid_data = 1007;
constexpr std::uint16_t close_too_big = 1009;

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string accept_key(std::string_view key);
// Whether the key is base64 of 16 bytes.
bool valid_key(std::string_view key);

// Writes the header of an unmasked final frame into `out` (at least 10 bytes); returns its size.
std::size_t write_header(unsigned char* out, Opcode opcode, std::size_t payload_size);
// A whole unmasked frame.
std::string frame(Opcode opcode, std::string_view payload);
// A close frame with a status code.
std::string close_frame(std::uint16_t code);

class FrameReader {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    // A whole data message; the view lives until the call returns.
    virtual void on_message(std::string_view payload, bool binary) = 0;
    virtual void on_ping(std::string_view payload) = 0;
    // The peer's close frame (code 1005 when it carried none).
    virtual void on_close(std::uint16_t code) = 0;
  };

  FrameReader(std::size_t max_frame, std::size_t max_message) : max_frame_(max_frame), max_message_(max_message) {}

  // Reads the complete frames at the start of `data` (unmasking in place) and returns how many
  // bytes they took; the caller keeps the rest and offers it again with more bytes behind it.
  // After a fault, `error()` holds the close code to send and nothing more is read.
  std::size_t feed(char* data, std::size_t size, Sink& sink);

  std::uint16_t error() const { return error_; }
  // Stops reading (from inside a sink callback, too): `feed` returns after the current frame.
  void stop() {
    if (error_ == 0) error_ = close_normal;
  }
  // Size of the frame whose header has been seen but whose payload is still incomplete; 0 when
  // unknown. Lets the caller reserve its buffer once.
  std::size_t pending_frame_size() const { return pending_frame_; }

 private:
  std::size_t max_frame_;
  std::size_t max_message_;
  std::uint16_t error_ = 0;
  std::size_t pending_frame_ = 0;
  bool in_message_ = false;  // a fragmented data message is being assembled
  bool message_binary_ = false;
  std::string fragments_;
};

}  // namespace platform::socketio::ws

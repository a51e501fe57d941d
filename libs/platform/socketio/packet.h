// Wire formats of Engine.IO 4 and socket.io 5: engine packets, the polling payload, base64,
// socket.io packets with namespaces, acknowledgement ids and binary placeholders.
// Pure functions without networking; the servers in engine.h and server.h use them.
#pragma once

#include "json/json.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::socketio {

using Value = platform::json::Value;
// The arguments of an event or an acknowledgement, in order.
using Args = platform::json::Array;

// Binary attachments travel inside the argument values as JSON binary values (nlohmann's byte
// container): anywhere an argument tree holds one, the encoder sends it as an attachment.
Value binary(std::string_view bytes);
bool is_binary(const Value& value);
// The bytes of a binary value; empty for any other value.
std::string_view binary_bytes(const Value& value);
// Whether the tree holds a binary value anywhere.
bool has_binary(const Value& value);

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; also accepts input without padding. None on any other byte.
std::optional<std::string> base64_decode(std::string_view text);

// ---- Engine.IO ------------------------------------------------------------------------------

namespace engine {

enum class PacketType : char {
  open = '0',
  close = '1',
  ping = '2',
  pong = '3',
  message = '4',
  upgrade = '5',
  noop = '6',
};

// One engine packet as it travels: a text packet is its type digit followed by its data; a
// binary packet is always a message and holds the raw bytes (a WebSocket binary frame, or
// "b" + base64 in a polling payload).
struct Frame {
  std::string data;
  bool binary = false;
};

struct Packet {
  PacketType type = PacketType::message;
  std::string data;  // without the type digit
  bool binary = false;
};

Frame text_frame(PacketType type, std::string_view data = {});
Frame binary_frame(std::string_view bytes);

// A text packet ("4hello", "2probe"). None when empty or the type digit is unknown.
std::optional<Packet> decode_text(std::string_view text);

// Polling payload: packets joined by "\x1e", binary ones as "b" + base64.
void append_to_payload(std::string& payload, const Frame& frame);
// Splits a polling body. None when an element is empty, has an unknown type or bad base64.
std::optional<std::vector<Packet>> decode_payload(std::string_view body);

}  // namespace engine

// ---- socket.io ------------------------------------------------------------------------------

namespace wire {

enum class PacketType : int {
  connect = 0,
  disconnect = 1,
  event = 2,
  ack = 3,
  connect_error = 4,
  binary_event = 5,
  binary_ack = 6,
};

// A decoded socket.io packet. For binary_event / binary_ack, `data` still holds the placeholder
// objects until `reconstruct` has put the attachments in.
struct Packet {
  PacketType type = PacketType::event;
  std::string nsp = "/";
  std::optional<std::uint64_t> id;
  std::optional<Value> data;
  std::size_t attachments = 0;
};

// Parses the text of a socket.io packet (the engine message without its "4"). Checks the header
// and that the payload suits the type: connect takes an optional object, disconnect nothing,
// event a non-empty array whose first element is a string that is not a reserved event name,
// ack an array. None (with a reason in `error`) for anything else.
std::optional<Packet> decode(std::string_view text, std::string* error = nullptr);

// Replaces every placeholder {"_placeholder":true,"num":N} in `value` with attachment N as a
// binary value. False when a placeholder is malformed or N is out of range.
bool reconstruct(Value& value, std::vector<std::string>& attachments);

// Encodes a packet into engine frames: the text frame first ("4" + packet), then one binary frame
// per attachment. Binary values in `data` become placeholders and the type becomes the binary
// variant (event -> binary_event, ack -> binary_ack).
std::vector<engine::Frame> encode(PacketType type, std::string_view nsp, std::optional<std::uint64_t> id,
                                  const Value* data);

// Event packet ["event", args...] without building the array first.
std::vector<engine::Frame> encode_event(std::string_view nsp, std::string_view event, const Args& args,
                                        std::optional<std::uint64_t> id);
// Event packet ["event", argument] whose one argument is already written as JSON text without
// binary values; the text goes in as it is.
std::vector<engine::Frame> encode_event_text(std::string_view nsp, std::string_view event, std::string_view argument);
// Acknowledgement packet [args...].
std::vector<engine::Frame> encode_ack(std::string_view nsp, std::uint64_t id, const Args& args);

// Event names that a client may not use.
bool is_reserved_event(std::string_view name);

}  // namespace wire

}  // namespace platform::socketio

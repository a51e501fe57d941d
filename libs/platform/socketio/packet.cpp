// Binary values, base64, the Engine.IO packets and polling payload, and socket.io packets: their
// checks, decoding with attachments, and encoding.
#include "socketio/packet.h"

#include <array>
#include <charconv>
#include <limits>

namespace platform::socketio {

// ---- binary values --------------------------------------------------------------------------

Value binary(std::string_view bytes) {
  // The bytes are copied into the container, so the caller's view may go away as soon as this
  // returns.
  Value::binary_t::container_type data(bytes.begin(), bytes.end());
  return Value::binary(std::move(data));
}

bool is_binary(const Value& value) { return value.is_binary(); }

// The view points into the value's own storage: it holds only until the value is changed, moved
// from or destroyed. `deconstruct` copies the bytes out for that reason before it overwrites the
// value.
std::string_view binary_bytes(const Value& value) {
  if (!value.is_binary()) return {};
  const auto& bin = value.get_binary();
  return {reinterpret_cast<const char*>(bin.data()), bin.size()};
}

// Walks the tree depth first and stops at the first binary value. The encoders call it to decide
// between writing the text directly and the slower path that copies the arguments and swaps in
// placeholders.
bool has_binary(const Value& value) {
  switch (value.type()) {
    case Value::value_t::binary: return true;
    case Value::value_t::array:
      for (const auto& v : value)
        if (has_binary(v)) return true;
      return false;
    case Value::value_t::object:
      for (const auto& [k, v] : value.items())
        if (has_binary(v)) return true;
      return false;
    default: return false;
  }
}

// ---- base64 ---------------------------------------------------------------------------------

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Builds the reverse of `kAlphabet` at compile time, with one entry for each possible byte value.
// Bytes outside the alphabet, '=' among them, keep -1, which the decoder takes as an error.
constexpr std::array<signed char, 256> make_decode_table() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  // The index is cast to unsigned char because plain char may be signed. The decoder casts the
  // same way when it reads the table.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Each group of three bytes, a started one too, becomes four characters: 4 bytes give (4 + 2) /
  // 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte left over gives 8 bits, spread over two characters with four zero bits behind them.
  // The byte 0x4D gives 19 and 16, so "TQ==".
  if (rest == 1) {
    std::uint32_t v = p[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Two bytes left over give 16 bits, spread over three characters with two zero bits behind
    // them. The bytes 0x4D 0x61 give 19, 22 and 4, so "TWE=".
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::size_t n = text.size();
  // Padding is dropped only when the whole length is a multiple of four, and at most two
  // characters of it. A '=' left anywhere else meets -1 in the table and fails the decoding. The
  // check for n > 0 keeps `n - 1` from wrapping on empty text, which decodes to an empty string.
  if (n % 4 == 0 && n > 0) {
    if (text[n - 1] == '=') --n;
    if (text[n - 1] == '=') --n;
  }
  // A single character beyond full groups of four carries 6 bits, too few for a byte, so no input
  // of that length can be right.
  if (n % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(n / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    int d = kDecode[static_cast<unsigned char>(text[i])];
    if (d < 0) return std::nullopt;
    // `acc` is never cleared: old bits fall off its top, which is well defined for an unsigned
    // type. Only the lowest 12 bits at most are still needed. For "TQ", 19 and 16 make 0x4D0 with
    // 12 bits; shifting by the 4 left over yields 0x4D.
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// ---- Engine.IO ------------------------------------------------------------------------------

namespace engine {

Frame text_frame(PacketType type, std::string_view data) {
  Frame f;
  f.data.reserve(1 + data.size());
  // The enumerators are the ASCII digits themselves, so the cast gives the character on the wire.
  // The socket.io `PacketType` counts from 0 instead and needs '0' added.
  f.data += static_cast<char>(type);
  f.data += data;
  return f;
}

Frame binary_frame(std::string_view bytes) { return Frame{std::string(bytes), true}; }

std::optional<Packet> decode_text(std::string_view text) {
  // The range check also makes the cast below valid, since the enumerators cover '0' to '6'
  // without a gap.
  if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
  return Packet{static_cast<PacketType>(text[0]), std::string(text.substr(1)), false};
}

void append_to_payload(std::string& payload, const Frame& frame) {
  // The separator goes in front of every element but the first, so none trails at the end;
  // `decode_payload` would refuse the empty element after it.
  if (!payload.empty()) payload += '\x1e';
  if (frame.binary) {
    payload += 'b';
    payload += base64_encode(frame.data);
  } else {
    payload += frame.data;
  }
}

std::optional<std::vector<Packet>> decode_payload(std::string_view body) {
  std::vector<Packet> packets;
  std::size_t start = 0;
  while (true) {
    std::size_t end = body.find('\x1e', start);
    std::string_view part = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty body, two separators in a row and a separator at the end all lead here, and one bad
    // element refuses the whole body.
    if (part.empty()) return std::nullopt;
    // 'b' cannot be mistaken for a text packet, whose first character is a digit. Binary elements
    // carry no type digit and count as messages.
    if (part[0] == 'b') {
      auto bytes = base64_decode(part.substr(1));
      if (!bytes) return std::nullopt;
      packets.push_back(Packet{PacketType::message, std::move(*bytes), true});
    } else {
      auto p = decode_text(part);
      if (!p) return std::nullopt;
      packets.push_back(std::move(*p));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return packets;
}

}  // namespace engine

// ---- socket.io ------------------------------------------------------------------------------

namespace wire {

namespace {

// Returns false whatever happens, so that a check can report and refuse in one `return fail(...)`.
// `error` may be null when the caller wants no reason.
bool fail(std::string* error, const char* why) {
  if (error) *error = why;
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads decimal digits at `i`; false on overflow or when there are none.
bool read_number(std::string_view text, std::size_t& i, std::uint64_t& out) {
  // `i` moves past all the digits even when the number then turns out too large; callers give up
  // on false and do not use it again.
  std::size_t start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i == start) return false;
  auto [p, ec] = std::from_chars(text.data() + start, text.data() + i, out);
  return ec == std::errc() && p == text.data() + i;
}

// The last step of `decode`. What it lets through is what the server relies on later without
// checking again: an event has a non-empty array with a string in front, and an acknowledgement
// has an id and an array.
bool valid_payload(const Packet& p, std::string* error) {
  switch (p.type) {
    case PacketType::connect:
      if (p.data && !p.data->is_object()) return fail(error, "invalid connect payload");
      return true;
    case PacketType::disconnect:
      if (p.data) return fail(error, "invalid disconnect payload");
      return true;
    case PacketType::event:
    case PacketType::binary_event:
      // The order matters: each test makes the next one valid, down to `get_ref`, which needs the
      // first element to be a string.
      if (!p.data || !p.data->is_array() || p.data->empty() || !(*p.data)[0].is_string() ||
          is_reserved_event((*p.data)[0].get_ref<const std::string&>()))
        return fail(error, "invalid event payload");
      return true;
    case PacketType::ack:
    case PacketType::binary_ack:
      if (!p.id) return fail(error, "acknowledgement without id");
      if (!p.data || !p.data->is_array()) return fail(error, "invalid acknowledgement payload");
      return true;
    case PacketType::connect_error:
      if (!p.data || !(p.data->is_object() || p.data->is_string())) return fail(error, "invalid connect error payload");
      return true;
  }
  // Reached only when the type holds a value outside the enumeration; every enumerator returns
  // above.
  return fail(error, "unknown packet type");
}

void append_header(std::string& out, PacketType type, std::size_t attachments, std::string_view nsp,
                   std::optional<std::uint64_t> id) {
  // Writes everything before the JSON. A binary event with 2 attachments in "/chat" with id 7
  // gives "452-/chat,7": engine digit, packet type, count with '-', namespace with ',', id.
  out += static_cast<char>('4');  // engine message
  out += static_cast<char>('0' + static_cast<int>(type));
  if (type == PacketType::binary_event || type == PacketType::binary_ack) {
    out += std::to_string(attachments);
    out += '-';
  }
  // The default namespace is left out, and `decode` fills in "/" when none is written. For any
  // other name the comma marks where it ends.
  if (!nsp.empty() && nsp != "/") {
    out += nsp;
    out += ',';
  }
  if (id) out += std::to_string(*id);
}

// Swaps binary values for placeholders, collecting the bytes in order.
void deconstruct(Value& value, std::vector<std::string>& attachments) {
  switch (value.type()) {
    case Value::value_t::binary: {
      // The bytes are copied into `attachments` before the assignment below destroys the container
      // they are viewed in.
      std::string_view bytes = binary_bytes(value);
      attachments.emplace_back(bytes);
      Value placeholder = Value::object();
      platform::json::append_member(placeholder, "_placeholder", true);
      // The number is the position just filled, so the first binary value met gets 0. The frames
      // must go out in this same order for `reconstruct` to match them.
      platform::json::append_member(placeholder, "num", attachments.size() - 1);
      value = std::move(placeholder);
      return;
    }
    case Value::value_t::array:
      for (auto& v : value) deconstruct(v, attachments);
      return;
    case Value::value_t::object:
      for (auto& [k, v] : value.items()) deconstruct(v, attachments);
      return;
    default: return;
  }
}

PacketType binary_variant(PacketType type) {
  if (type == PacketType::event) return PacketType::binary_event;
  if (type == PacketType::ack) return PacketType::binary_ack;
  return type;
}

}  // namespace

bool is_reserved_event(std::string_view name) {
  return name == "connect" || name == "connect_error" || name == "disconnect" || name == "disconnecting" ||
         name == "newListener" || name == "removeListener";
}

std::optional<Packet> decode(std::string_view text, std::string* error) {
  Packet p;
  if (text.empty()) {
    fail(error, "empty packet");
    return std::nullopt;
  }
  if (text[0] < '0' || text[0] > '6') {
    fail(error, "unknown packet type");
    return std::nullopt;
  }
  p.type = static_cast<PacketType>(text[0] - '0');
  std::size_t i = 1;
  if (p.type == PacketType::binary_event || p.type == PacketType::binary_ack) {
    std::uint64_t n = 0;
    // The tests run left to right: digits, something after them, a '-', and a count that fits 32
    // bits. A binary packet without a count is refused, while "0-" is accepted.
    if (!read_number(text, i, n) || i >= text.size() || text[i] != '-' ||
        n > std::numeric_limits<std::uint32_t>::max()) {
      fail(error, "illegal attachments");
      return std::nullopt;
    }
    p.attachments = static_cast<std::size_t>(n);
    ++i;
  }
  // A namespace is known by its leading '/'. Without a comma the rest of the text is the name, as
  // in "1/chat"; with one, as in "0/chat,{}", parsing goes on behind it.
  if (i < text.size() && text[i] == '/') {
    std::size_t comma = text.find(',', i);
    if (comma == std::string_view::npos) {
      p.nsp = std::string(text.substr(i));
      i = text.size();
    } else {
      p.nsp = std::string(text.substr(i, comma - i));
      i = comma + 1;
    }
  }
  // Digits here are the id, so "212[\"a\"]" is type 2 with id 12. No valid payload starts with a
  // digit, because payloads are objects, arrays or strings.
  if (i < text.size() && is_digit(text[i])) {
    std::uint64_t id = 0;
    if (!read_number(text, i, id)) {
      fail(error, "invalid id");
      return std::nullopt;
    }
    p.id = id;
  }
  if (i < text.size()) {
    auto v = platform::json::parse(text.substr(i));
    if (!v) {
      fail(error, "invalid payload");
      return std::nullopt;
    }
    p.data = std::move(*v);
  }
  if (!valid_payload(p, error)) return std::nullopt;
  return p;
}

// The reverse of `deconstruct`, working in place. On false some placeholders may already be
// replaced, so the caller should drop the value.
bool reconstruct(Value& value, std::vector<std::string>& attachments) {
  switch (value.type()) {
    case Value::value_t::array:
      for (auto& v : value)
        if (!reconstruct(v, attachments)) return false;
      return true;
    case Value::value_t::object: {
      auto it = value.find("_placeholder");
      // An object counts as a placeholder only when the member is the boolean true; any other
      // object is walked like ordinary data.
      if (it != value.end() && it->is_boolean() && it->get<bool>()) {
        auto num = value.find("num");
        if (num == value.end() || !(num->is_number_unsigned() || num->is_number_integer())) return false;
        // Negative numbers are refused before the conversion to unsigned, which would turn them
        // into huge indexes.
        if (num->is_number_integer() && num->get<std::int64_t>() < 0) return false;
        std::uint64_t n = num->get<std::uint64_t>();
        if (n >= attachments.size()) return false;
        // The attachment is copied, so two placeholders may name the same one. The assignment
        // destroys the object that `it` and `num` point into, hence the return right after it.
        value = binary(attachments[static_cast<std::size_t>(n)]);
        return true;
      }
      for (auto& [k, v] : value.items())
        if (!reconstruct(v, attachments)) return false;
      return true;
    }
    default: return true;
  }
}

std::vector<engine::Frame> encode(PacketType type, std::string_view nsp, std::optional<std::uint64_t> id,
                                  const Value* data) {
  std::vector<engine::Frame> frames(1);
  std::string& text = frames[0].data;
  // Only data with binary values pays for a copy, which is needed because `deconstruct` changes
  // the tree and the caller's data is const.
  if (data && has_binary(*data)) {
    Value copy = *data;
    std::vector<std::string> attachments;
    // Has to run before the header is written, since the header states the number of attachments.
    deconstruct(copy, attachments);
    append_header(text, binary_variant(type), attachments.size(), nsp, id);
    platform::json::write_to(text, copy);
    for (auto& a : attachments) frames.push_back(engine::Frame{std::move(a), true});
    return frames;
  }
  append_header(text, type, 0, nsp, id);
  if (data) platform::json::write_to(text, *data);
  return frames;
}

namespace {

// The event packet's header and "[" with the event name, before its arguments.
void append_event_head(std::string& text, std::string_view nsp, std::string_view event,
                       std::optional<std::uint64_t> id) {
  // Leaves the array open: the caller adds a ',' before each argument and the closing ']'.
  append_header(text, PacketType::event, 0, nsp, id);
  text += '[';
  // The name goes through the JSON writer so that quotes and control characters in it are escaped.
  platform::json::write_to(text, Value(std::string(event)));
}

}  // namespace

std::vector<engine::Frame> encode_event(std::string_view nsp, std::string_view event, const Args& args,
                                        std::optional<std::uint64_t> id) {
  // One binary value in any argument sends the whole event through `encode`, with the name as the
  // first element of a real array. Otherwise the text is written straight into the frame.
  for (const auto& a : args) {
    if (has_binary(a)) {
      Value all = Value::array();
      all.get_ref<Args&>().reserve(args.size() + 1);
      all.push_back(std::string(event));
      for (const auto& b : args) all.push_back(b);
      return encode(PacketType::event, nsp, id, &all);
    }
  }
  std::vector<engine::Frame> frames(1);
  std::string& text = frames[0].data;
  append_event_head(text, nsp, event, id);
  for (const auto& a : args) {
    text += ',';
    platform::json::write_to(text, a);
  }
  text += ']';
  return frames;
}

std::vector<engine::Frame> encode_event_text(std::string_view nsp, std::string_view event, std::string_view argument) {
  std::vector<engine::Frame> frames(1);
  std::string& text = frames[0].data;
  // The spare 16 covers the eight characters of framing: type digits, separators, brackets and
  // quotes. Escapes in the name may still make the string grow.
  text.reserve(nsp.size() + event.size() + argument.size() + 16);
  append_event_head(text, nsp, event, std::nullopt);
  text += ',';
  text += argument;
  text += ']';
  return frames;
}

std::vector<engine::Frame> encode_ack(std::string_view nsp, std::uint64_t id, const Args& args) {
  // The same choice as in `encode_event`, without a name in front. No arguments at all give "[]",
  // which `decode` accepts for an acknowledgement.
  for (const auto& a : args) {
    if (has_binary(a)) {
      Value all(args);
      return encode(PacketType::ack, nsp, id, &all);
    }
  }
  std::vector<engine::Frame> frames(1);
  std::string& text = frames[0].data;
  append_header(text, PacketType::ack, 0, nsp, id);
  text += '[';
  bool first = true;
  for (const auto& a : args) {
    if (!first) text += ',';
    first = false;
    platform::json::write_to(text, a);
  }
  text += ']';
  return frames;
}

}  // namespace wire

}  // namespace platform::socketio

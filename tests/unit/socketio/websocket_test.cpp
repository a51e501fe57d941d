/*
 * Tests the server side of the WebSocket protocol: the handshake key, the headers written for
 * outgoing frames and the reader of incoming frames. Client frames are built by hand, fed to a
 * FrameReader, and what it reports is collected by a Recorder as a list of strings. A feed call
 * returns the number of bytes used, and the caller must offer the unread rest again. After a fault
 * or a close frame the reader's error is nonzero.
 */
#include "socketio/websocket.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ws = platform::socketio::ws;

namespace {

// A client frame: masked, as browsers and clients send them.
std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true,
                         std::uint8_t rsv = 0) {
  std::string f;
  // The top bit marks the last fragment, the reserved bits come next and the opcode fills the low
  // four bits.
  f += static_cast<char>((fin ? 0x80 : 0) | rsv | opcode);
  std::size_t n = payload.size();
  std::uint8_t mbit = masked ? 0x80 : 0;
  // Lengths below 126 fit in the second byte itself. The values 126 and 127 there announce a
  // 2-byte or 8-byte length, high byte first: 300 is written as 126, 1, 44.
  if (n < 126) {
    f += static_cast<char>(mbit | n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(mbit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(mbit | 127);
    for (int k = 7; k >= 0; --k) f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * k)) & 0xFF);
  }
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) f.append(reinterpret_cast<const char*>(mask), 4);
  // Each payload byte is XORed with the key byte at its position modulo 4; applying the same key
  // again restores it. An unmasked frame also leaves out the key.
  for (std::size_t i = 0; i < n; ++i) f += masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i];
  return f;
}

// Writes each callback as one string, so the order across messages, pings and closes can be
// compared. The payload views are copied, because the buffer they may point into is changed after
// the feed.
struct Recorder : ws::FrameReader::Sink {
  std::vector<std::string> events;
  void on_message(std::string_view p, bool binary) override {
    events.push_back((binary ? "bin:" : "text:") + std::string(p));
  }
  void on_ping(std::string_view p) override { events.push_back("ping:" + std::string(p)); }
  void on_close(std::uint16_t code) override { events.push_back("close:" + std::to_string(code)); }
};

// Feeds `bytes` in pieces of `step` the way a transport does: the unread rest is kept and offered
// again with the next piece.
std::size_t feed_in_steps(ws::FrameReader& reader, const std::string& bytes, std::size_t step, Recorder& rec) {
  std::string pending;
  std::size_t total = 0;
  // Stops at the first error, so the total returned is then less than the length of the input.
  for (std::size_t pos = 0; pos < bytes.size() && !reader.error(); pos += step) {
    pending += bytes.substr(pos, step);
    std::size_t used = reader.feed(pending.data(), pending.size(), rec);
    total += used;
    // Only the used bytes go; an incomplete frame stays at the front for the next piece.
    pending.erase(0, used);
  }
  return total;
}

}  // namespace

TEST(WebSocketHandshake, AcceptKeyAndKeyCheck) {
  // The example of RFC 6455, section 1.3.
  EXPECT_EQ(ws::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(ws::valid_key("dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_FALSE(ws::valid_key("dGhlIHNhbXBsZQ=="));  // 11 bytes
  // The padding is required here, although base64_decode accepts text without it.
  EXPECT_FALSE(ws::valid_key("dGhlIHNhbXBsZSBub25jZQ"));
  EXPECT_FALSE(ws::valid_key(""));
}

TEST(WebSocketFrames, ServerHeadersUseTheShortestLengthForm) {
  struct Case {
    std::size_t size;
    std::string header;
  };
  // The sizes sit on both sides of each change of form: 125 and 126, 65535 and 65536. The first
  // byte 0x81 is a final text frame. Headers with NUL bytes need an explicit length.
  for (const Case& c : std::vector<Case>{{0, std::string("\x81\x00", 2)},
                                         {125, "\x81\x7d"},
                                         {126, std::string("\x81\x7e\x00\x7e", 4)},
                                         {65535, "\x81\x7e\xff\xff"},
                                         {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)}}) {
    // The longest header is 2 bytes plus an 8-byte length; server frames have no mask key.
    unsigned char out[10];
    std::size_t n = ws::write_header(out, ws::op_text, c.size);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), std::string(c.header.data(), c.header.size())) << c.size;
  }
  // 0x88 is a final close frame, 2 its payload length, and 0x03e8 is 1000.
  EXPECT_EQ(ws::close_frame(1000), std::string("\x88\x02\x03\xe8", 4));
}

TEST(WebSocketReader, DeliversMessagesWhateverTheReadBoundaries) {
  // More than 65535 bytes, so the frame uses the 8-byte length form.
  std::string big(70000, 'z');
  std::string stream = client_frame(ws::op_text, "4hello") + client_frame(ws::op_binary, std::string("\x00\x01", 2)) +
                       client_frame(ws::op_ping, "p") +
                       client_frame(ws::op_text, "42[\"a", false) +      // fragmented text,
                       client_frame(ws::op_ping, "mid") +                // a control frame between,
                       client_frame(ws::op_continuation, "\"]", true) +  // the last fragment
                       client_frame(ws::op_text, big) + client_frame(ws::op_pong, "");
  // The ping "mid" comes before the text it interrupts, because a message is reported only once
  // its last fragment is in. The pong at the end is read but gives no event.
  const std::vector<std::string> expected = {"text:4hello",    std::string("bin:\x00\x01", 6),
                                             "ping:p",         "ping:mid",
                                             "text:42[\"a\"]", "text:" + big};
  // One read for everything, then pieces of 1 and 3 bytes that cut through headers and mask keys,
  // then 4096, which cuts through the large payload.
  for (std::size_t step : {stream.size(), std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    ws::FrameReader reader(1 << 20, 1 << 20);
    Recorder rec;
    EXPECT_EQ(feed_in_steps(reader, stream, step, rec), stream.size()) << step;
    EXPECT_EQ(reader.error(), 0) << step;
    EXPECT_EQ(rec.events, expected) << step;
  }
}

TEST(WebSocketReader, ProtocolFaultsGiveTheirCloseCodes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t code;
  };
  // The control frame of 126 bytes also exceeds the frame limit of 100, yet must give a protocol
  // error, so that rule takes precedence. In the message limit case each fragment has 100 bytes
  // and is allowed, but the sum of 300 exceeds 250. The bytes ed a0 80 would encode the surrogate
  // U+D800. In the split case the character begun by e2 82 needs another continuation byte, and
  // "x" is not one.
  const std::vector<Case> cases = {
      {"unmasked client frame", client_frame(ws::op_text, "x", true, false), ws::close_protocol_error},
      {"reserved bit", client_frame(ws::op_text, "x", true, true, 0x40), ws::close_protocol_error},
      {"unknown opcode", client_frame(0x3, "x"), ws::close_protocol_error},
      {"continuation without start", client_frame(ws::op_continuation, "x"), ws::close_protocol_error},
      {"new message inside a fragmented one", client_frame(ws::op_text, "a", false) + client_frame(ws::op_text, "b"),
       ws::close_protocol_error},
      {"fragmented control frame", client_frame(ws::op_ping, "x", false), ws::close_protocol_error},
      {"long control frame", client_frame(ws::op_ping, std::string(126, 'p')), ws::close_protocol_error},
      {"close with one byte", client_frame(ws::op_close, "x"), ws::close_protocol_error},
      {"invalid UTF-8 text", client_frame(ws::op_text, "\xc3\x28"), ws::close_invalid_data},
      {"surrogate in UTF-8", client_frame(ws::op_text, "\xed\xa0\x80"), ws::close_invalid_data},
      {"UTF-8 split badly across fragments",
       client_frame(ws::op_text, "\xe2\x82", false) + client_frame(ws::op_continuation, "x"), ws::close_invalid_data},
      {"frame over the frame limit", client_frame(ws::op_binary, std::string(101, 'b')), ws::close_too_big},
      {"message over the message limit",
       client_frame(ws::op_binary, std::string(100, 'b'), false) +
           client_frame(ws::op_continuation, std::string(100, 'b'), false) +
           client_frame(ws::op_continuation, std::string(100, 'b')),
       ws::close_too_big},
  };
  for (const auto& c : cases) {
    ws::FrameReader reader(/*max_frame=*/100, /*max_message=*/250);
    Recorder rec;
    std::string bytes = c.bytes;
    reader.feed(bytes.data(), bytes.size(), rec);
    EXPECT_EQ(reader.error(), c.code) << c.name;
    // Nothing may be reported before the fault, not even the first fragment of a message that
    // fails later.
    EXPECT_TRUE(rec.events.empty()) << c.name;
  }
}

TEST(WebSocketReader, RefusesAnOversizedFrameFromItsHeaderAlone) {
  // Only the header of a 16 MiB + 1 frame has arrived: the reader must not wait for the payload.
  ws::FrameReader reader(16u << 20, 64u << 20);
  Recorder rec;
  // Takes only the first byte, final and binary, from a built frame; the length and key are then
  // written by hand to declare a payload that is never sent.
  std::string header = client_frame(ws::op_binary, "").substr(0, 1);
  header += static_cast<char>(0x80 | 127);
  std::uint64_t n = (16u << 20) + 1;
  for (int k = 7; k >= 0; --k) header += static_cast<char>((n >> (8 * k)) & 0xFF);
  header += "mask";
  reader.feed(header.data(), header.size(), rec);
  EXPECT_EQ(reader.error(), ws::close_too_big);
}

TEST(WebSocketReader, CloseFrameEndsReading) {
  ws::FrameReader reader(1000, 1000);
  Recorder rec;
  std::string bytes =
      client_frame(ws::op_close, std::string("\x03\xe8", 2) + "bye") + client_frame(ws::op_text, "after");
  reader.feed(bytes.data(), bytes.size(), rec);
  // The reason "bye" is not passed on, and the text frame after the close is not delivered
  // although it was in the same buffer.
  EXPECT_EQ(rec.events, std::vector<std::string>{"close:1000"});
  EXPECT_NE(reader.error(), 0);

  ws::FrameReader bare(1000, 1000);
  Recorder rec2;
  std::string empty_close = client_frame(ws::op_close, "");
  bare.feed(empty_close.data(), empty_close.size(), rec2);
  // A close frame without a code is reported as 1005, the value reserved for "no status received".
  EXPECT_EQ(rec2.events, std::vector<std::string>{"close:1005"});
}

// A close frame's code must be one that may be sent (RFC 6455 section 7.4); any other is a
// protocol error, answered with 1002 and not reported as the peer's close.
TEST(WebSocketReader, CloseCodesOutsideTheSendableRangesAreProtocolErrors) {
  const auto close_with = [](unsigned code) {
    // The code is sent high byte first. The braces matter: they make a string of these two
    // characters, while parentheses would mean a count and a character.
    return client_frame(ws::op_close, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)});
  };
  // Includes the codes reserved for local use (1005, 1006, 1015) and values just outside the
  // accepted ranges, such as 999, 2999 and 5000.
  for (unsigned code : {0u, 999u, 1004u, 1005u, 1006u, 1015u, 1016u, 1100u, 2000u, 2999u, 5000u, 65535u}) {
    ws::FrameReader reader(1000, 1000);
    Recorder rec;
    std::string bytes = close_with(code);
    reader.feed(bytes.data(), bytes.size(), rec);
    EXPECT_EQ(reader.error(), ws::close_protocol_error) << code;
    EXPECT_TRUE(rec.events.empty()) << code;
  }
  // 3000 and 4999 are the two ends of the range left to libraries and applications.
  for (unsigned code : {1000u, 1001u, 1003u, 1007u, 1011u, 1014u, 3000u, 4999u}) {
    ws::FrameReader reader(1000, 1000);
    Recorder rec;
    std::string bytes = close_with(code);
    reader.feed(bytes.data(), bytes.size(), rec);
    EXPECT_EQ(rec.events, std::vector<std::string>{"close:" + std::to_string(code)});
  }
}

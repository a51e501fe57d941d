/*
 * Tests the Socket.IO message format in its layers: base64, Engine.IO packets and polling
 * payloads, and the Socket.IO packets carried inside them. Encoding yields a list of frames: a
 * text frame starting with the Engine.IO digit "4", then one binary frame per attachment. Decoding
 * goes the other way: the "4" is removed, wire::decode reads the header and JSON, and
 * wire::reconstruct puts the attachments in place of their placeholders. The tests check each
 * direction against literal text and finally run both in a row.
 */
#include "socketio/packet.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sio = platform::socketio;
namespace engine = platform::socketio::engine;
namespace wire = platform::socketio::wire;
using sio::Value;

namespace {

// The text must be valid JSON, because the parse result is dereferenced unchecked.
Value json(const char* text) { return *platform::json::parse(text); }

// Shows a frame list as one string, with binary frames in angle brackets, so a single comparison
// checks the order, kind and content of the frames.
std::string texts(const std::vector<engine::Frame>& frames) {
  std::string out;
  for (const auto& f : frames) {
    if (!out.empty()) out += " | ";
    out += f.binary ? "<" + f.data + ">" : f.data;
  }
  return out;
}

}  // namespace

TEST(Base64, RoundTripsEveryRemainderAndRejectsForeignBytes) {
  struct Case {
    std::string bytes, text;
  };
  // The lengths 0 to 3 cover each remainder modulo 3, and so no, two or one padding characters.
  // The last case needs an explicit length because its first byte is NUL, which would end a plain
  // literal.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {std::string("\x00\xff\x10\x80", 4), "AP8QgA=="}}) {
    EXPECT_EQ(sio::base64_encode(c.bytes), c.text);
    EXPECT_EQ(sio::base64_decode(c.text), c.bytes) << c.text;
  }
  EXPECT_EQ(sio::base64_decode("Zm8"), "fo");  // padding may be left out
  // In order: a byte outside the alphabet, a lone symbol that holds only 6 bits, a character of
  // the URL-safe alphabet, data after padding, and too much padding.
  for (const char* bad : {"Zm9v!", "Z", "Zm-v", "Zg=a", "Zg==="}) EXPECT_FALSE(sio::base64_decode(bad)) << bad;
}

TEST(EnginePayload, JoinsWithRecordSeparatorAndBase64ForBinary) {
  std::string payload;
  engine::append_to_payload(payload, engine::text_frame(engine::PacketType::message, "hello"));
  engine::append_to_payload(payload, engine::text_frame(engine::PacketType::ping));
  engine::append_to_payload(payload, engine::binary_frame(std::string("\x01\x02\x03\x04", 4)));
  // The separator stands between packets only, not after the last. A binary packet has "b" in
  // place of a type digit, followed by base64. The literal is split because a hex escape takes all
  // hex digits that follow, so "\x1e2" would be read as one escape.
  EXPECT_EQ(payload, "4hello\x1e"
                     "2\x1e"
                     "bAQIDBA==");

  auto packets = engine::decode_payload(payload);
  ASSERT_TRUE(packets);
  // The size must hold before the elements are indexed, so this check ends the test on failure.
  ASSERT_EQ(packets->size(), 3u);
  EXPECT_EQ((*packets)[0].type, engine::PacketType::message);
  EXPECT_EQ((*packets)[0].data, "hello");
  EXPECT_EQ((*packets)[1].type, engine::PacketType::ping);
  EXPECT_EQ((*packets)[1].data, "");
  EXPECT_TRUE((*packets)[2].binary);
  EXPECT_EQ((*packets)[2].data, std::string("\x01\x02\x03\x04", 4));
}

TEST(EnginePayload, KeepsSeparatorFreeTextWhole) {
  // Message data may hold anything but the separator, also other type digits and "b".
  auto packets = engine::decode_payload("4b2probe\x1e"
                                        "40/admin,{\"x\":\"\xc3\xa9\"}");
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 2u);
  // The "b" marks a binary packet only as its first character. Here the first character is the
  // type digit 4, so "b2probe" is plain message data.
  EXPECT_EQ((*packets)[0].data, "b2probe");
  EXPECT_FALSE((*packets)[0].binary);
  EXPECT_EQ((*packets)[1].data, "0/admin,{\"x\":\"\xc3\xa9\"}");
}

// An empty body and an empty packet at the start, middle or end are refused, as are unknown types
// and bad base64. One bad packet fails the whole body: "4a" followed by a separator yields
// nothing, although "4a" alone would be a packet.
TEST(EnginePayload, RejectsMalformedBodies) {
  for (const char* bad : {"", "\x1e", "4a\x1e",
                          "\x1e"
                          "4a",
                          "4a\x1e\x1e"
                          "4b",
                          "7x", "x", "b!!!!"})
    EXPECT_FALSE(engine::decode_payload(bad)) << bad;
}

// The first character gives the type and the rest is data, so "2probe" is a ping carrying "probe".
// Empty text and an unknown digit give no packet.
TEST(EnginePacket, DecodesTypeDigit) {
  auto p = engine::decode_text("2probe");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, engine::PacketType::ping);
  EXPECT_EQ(p->data, "probe");
  EXPECT_FALSE(engine::decode_text(""));
  EXPECT_FALSE(engine::decode_text("9"));
}

TEST(WireDecode, ReadsHeaderFields) {
  struct Case {
    const char* text;
    wire::PacketType type;
    const char* nsp;
    std::optional<std::uint64_t> id;
    const char* data;  // nullptr: none
    std::size_t attachments;
  };
  // The header order is type, attachment count with "-", namespace with ",", id, then JSON. So
  // "212[...]" is type 2 with id 12, and "62-/admin,15[...]" is type 6 with 2 attachments,
  // namespace /admin and id 15. Without a namespace "/" is meant. The last case holds the largest
  // 64-bit id, 2^64 - 1. Decoding only counts attachments and leaves the placeholders in the data.
  const Case cases[] = {
      {"0", wire::PacketType::connect, "/", {}, nullptr, 0},
      {"0{\"token\":\"t\"}", wire::PacketType::connect, "/", {}, "{\"token\":\"t\"}", 0},
      {"0/admin,", wire::PacketType::connect, "/admin", {}, nullptr, 0},
      {"0/admin,{\"a\":1}", wire::PacketType::connect, "/admin", {}, "{\"a\":1}", 0},
      {"1/admin,", wire::PacketType::disconnect, "/admin", {}, nullptr, 0},
      {"1/admin", wire::PacketType::disconnect, "/admin", {}, nullptr, 0},
      {"2[\"foo\"]", wire::PacketType::event, "/", {}, "[\"foo\"]", 0},
      {"212[\"foo\",1]", wire::PacketType::event, "/", 12, "[\"foo\",1]", 0},
      {"2/admin,13[\"bar\"]", wire::PacketType::event, "/admin", 13, "[\"bar\"]", 0},
      {"3/admin,13[]", wire::PacketType::ack, "/admin", 13, "[]", 0},
      {"51-[\"baz\",{\"_placeholder\":true,\"num\":0}]",
       wire::PacketType::binary_event,
       "/",
       {},
       "[\"baz\",{\"_placeholder\":true,\"num\":0}]",
       1},
      {"62-/admin,15[{\"_placeholder\":true,\"num\":1}]", wire::PacketType::binary_ack, "/admin", 15,
       "[{\"_placeholder\":true,\"num\":1}]", 2},
      {"218446744073709551615[\"big\"]", wire::PacketType::event, "/", 18446744073709551615ull, "[\"big\"]", 0},
  };
  for (const auto& c : cases) {
    std::string error;
    auto p = wire::decode(c.text, &error);
    // Ends the test on failure, since the lines below dereference the packet.
    ASSERT_TRUE(p) << c.text << ": " << error;
    EXPECT_EQ(p->type, c.type) << c.text;
    EXPECT_EQ(p->nsp, c.nsp) << c.text;
    EXPECT_EQ(p->id, c.id) << c.text;
    EXPECT_EQ(p->attachments, c.attachments) << c.text;
    if (c.data) {
      ASSERT_TRUE(p->data) << c.text;
      // Compares parsed values, not text, so the JSON formatting does not matter.
      EXPECT_EQ(*p->data, json(c.data)) << c.text;
    } else {
      EXPECT_FALSE(p->data) << c.text;
    }
  }
}

TEST(WireDecode, RejectsMalformedPackets) {
  const char* bad[] = {
      "",                              // empty
      "7[\"x\"]",                      // unknown type
      "x",                             //
      "2",                             // event without payload
      "2[]",                           // event without a name
      "2[1]",                          // name not a string
      "2{\"a\":1}",                    // payload not an array
      "2[\"connect\"]",                // reserved names
      "2[\"disconnect\",1]",           //
      "2[\"removeListener\"]",         //
      "0[1]",                          // connect payload must be an object
      "0\"token\"",                    //
      "1{}",                           // disconnect carries nothing
      "3[1]",                          // ack without id
      "312{}",                         // ack payload not an array
      "5[\"x\"]",                      // binary without attachment count
      "51[\"x\"]",                     // count without '-'
      "5-[\"x\"]",                     //
      "599999999999-[\"x\"]",          // absurd attachment count
      "2[\"x\"",                       // broken JSON
      "2[\"x\"]]",                     // trailing bytes
      "218446744073709551616[\"x\"]",  // id beyond 64 bits
      "4",                             // connect error without payload
  };
  // Each text is refused as a whole; no partly read packet comes back.
  for (const char* text : bad) EXPECT_FALSE(wire::decode(text)) << text;
}

TEST(WireAttachments, ReconstructReplacesPlaceholdersAndChecksThem) {
  std::vector<std::string> attachments = {"AB", std::string("\x00\x01", 2)};
  // The num member is an index into the attachments, independent of where the placeholder stands:
  // the first one here takes attachment 1, the nested one attachment 0. The value is changed in
  // place.
  Value v = json("[\"ev\",{\"_placeholder\":true,\"num\":1},{\"nested\":[{\"_placeholder\":true,\"num\":0}]},"
                 "{\"_placeholder\":false,\"num\":9}]");
  ASSERT_TRUE(wire::reconstruct(v, attachments));
  ASSERT_TRUE(sio::is_binary(v[1]));
  EXPECT_EQ(sio::binary_bytes(v[1]), std::string("\x00\x01", 2));
  EXPECT_EQ(sio::binary_bytes(v[2]["nested"][0]), "AB");
  EXPECT_EQ(v[3], json("{\"_placeholder\":false,\"num\":9}"));  // not a placeholder: left alone

  // With two attachments the valid indexes are 0 and 1. An index of 2, a negative, missing, string
  // or fractional num must each make the call fail.
  for (const char* bad :
       {"[{\"_placeholder\":true,\"num\":2}]", "[{\"_placeholder\":true,\"num\":-1}]", "[{\"_placeholder\":true}]",
        "[{\"_placeholder\":true,\"num\":\"0\"}]", "[{\"_placeholder\":true,\"num\":0.5}]"}) {
    Value b = json(bad);
    EXPECT_FALSE(wire::reconstruct(b, attachments)) << bad;
  }
}

TEST(WireEncode, WritesHeaderFieldsInProtocolOrder) {
  Value obj = json("{\"sid\":\"abc\"}");
  // The leading "4" is the Engine.IO message type and the "0" after it the connect type. The
  // namespace "/" is left out, while any other is written with a comma, even when nothing follows
  // it, as in "41/admin,".
  EXPECT_EQ(texts(wire::encode(wire::PacketType::connect, "/", std::nullopt, &obj)), "40{\"sid\":\"abc\"}");
  EXPECT_EQ(texts(wire::encode(wire::PacketType::connect, "/admin", std::nullopt, &obj)), "40/admin,{\"sid\":\"abc\"}");
  EXPECT_EQ(texts(wire::encode(wire::PacketType::disconnect, "/admin", std::nullopt, nullptr)), "41/admin,");
  EXPECT_EQ(texts(wire::encode(wire::PacketType::disconnect, "/", std::nullopt, nullptr)), "41");
  EXPECT_EQ(texts(wire::encode_event("/", "hey", {"Jude", 1, nullptr}, std::nullopt)), "42[\"hey\",\"Jude\",1,null]");
  // The id goes between the namespace and the JSON. With no arguments the array still holds the
  // event name.
  EXPECT_EQ(texts(wire::encode_event("/admin", "tellme", {}, 7)), "42/admin,7[\"tellme\"]");
  // A written argument gives the frame of the same argument as a value, in any namespace.
  for (const char* nsp : {"/", "/stream"}) {
    const char* written = "{\"tasks\":[{\"id\":\"a\\\"b\",\"n\":1.5}],\"e\":\"\xe2\x9d\xa4\"}";
    EXPECT_EQ(texts(wire::encode_event_text(nsp, "task:moved", written)),
              texts(wire::encode_event(nsp, "task:moved", {json(written)}, std::nullopt)))
        << nsp;
  }
  // Reads as 4 (message), 3 (ack), id 12 and an empty argument list, which is still written as
  // "[]".
  EXPECT_EQ(texts(wire::encode_ack("/", 12, {})), "4312[]");
  EXPECT_EQ(texts(wire::encode_ack("/admin", 13, {"bar", json("{\"k\":[1,2]}")})),
            "43/admin,13[\"bar\",{\"k\":[1,2]}]");
}

TEST(WireEncode, ExtractsBinaryAttachmentsInOrder) {
  auto frames =
      wire::encode_event("/admin", "baz", {sio::binary("\x01\x02"), json("{\"inner\":[1]}"), sio::binary("\x03")},
                         std::nullopt);
  // Binary arguments turn an event from type 2 into type 5 with a count, here "2-". Placeholders
  // are numbered in argument order, and the binary frames follow in the same order, so a receiver
  // can match them by index.
  EXPECT_EQ(texts(frames),
            "452-/admin,[\"baz\",{\"_placeholder\":true,\"num\":0},{\"inner\":[1]},{\"_placeholder\":true,\"num\":1}]"
            " | <\x01\x02> | <\x03>");
  auto ack = wire::encode_ack("/", 15, {json("{\"file\":null}"), sio::binary("xyz")});
  // An ack changes from type 3 to type 6 in the same way: "461-15" is message, binary ack, one
  // attachment, id 15.
  EXPECT_EQ(texts(ack), "461-15[{\"file\":null},{\"_placeholder\":true,\"num\":0}] | <xyz>");
}

TEST(WireEncode, DecodeOfEncodeRestoresTheArguments) {
  sio::Args args = {json("{\"a\":[1,2.5,\"\xe2\x82\xac\"],\"b\":{\"c\":null}}"),
                    sio::binary(std::string("\x00\xff", 2)), json("[{\"deep\":[{}]}]"), -7, true};
  auto frames = wire::encode_event("/", "echo", args, 3);
  // One text frame and one attachment are expected; the check guards the access to frames[1]
  // below.
  ASSERT_EQ(frames.size(), 2u);
  auto p = wire::decode(std::string_view(frames[0].data).substr(1));  // without the engine "4"
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, wire::PacketType::binary_event);
  EXPECT_EQ(p->id, 3u);
  std::vector<std::string> attachments = {frames[1].data};
  // Works on the packet's own data, so the comparison below sees the attachment in its place.
  ASSERT_TRUE(wire::reconstruct(*p->data, attachments));
  // The payload of an event is one array with the event name first, so the name is put in front of
  // the arguments.
  Value expected = Value::array();
  expected.push_back("echo");
  for (auto& a : args) expected.push_back(a);
  EXPECT_EQ(*p->data, expected);
}

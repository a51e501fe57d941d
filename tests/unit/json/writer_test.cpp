/*
 * Pins the text of JSON values byte for byte, so a change in number form, escaping, member order
 * or spacing fails a comparison. Fixed expectations cover doubles, integer limits and special
 * characters. The other tests compare two routes to the same text: compact() against parse() then
 * write(), write_string() against a plain per-character escaper, and the token writer against
 * write() on random trees. Where text is appended, a short prefix shows that what the string
 * already held stays in front.
 */
#include "json/json.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace json = platform::json;
using namespace std::string_literals;

namespace {

// Both forms use the shortest digits that read back as the same double. format_double also keeps
// the number recognisable as a double, by ".0" or an exponent, while format_double_plain uses
// neither.
TEST(JsonWriter, DoubleFormat) {
  struct Case {
    double value;
    const char* json;
    // Null where the plain form would run to hundreds of digits; the checks after the loop build
    // two such texts from repeated zeros.
    const char* plain;
  };
  // The exponent form starts at 1e16 and below 0.00001: 1e15 is still written out, 1e-6 is not.
  // 1152921504606846976 needs only the digits 1152921504606847, so its plain form fills up with
  // zeros and ends in 7000. 9007199254740993 has no double of its own and is already ...992 before
  // it is formatted.
  const Case cases[] = {
      {5.0, "5.0", "5"},
      {-0.0, "-0.0", "-0"},
      {0.0, "0.0", "0"},
      {0.1, "0.1", "0.1"},
      {12.34, "12.34", "12.34"},
      {-2.5, "-2.5", "-2.5"},
      {0.00001, "0.00001", "0.00001"},
      {0.000012345, "0.000012345", "0.000012345"},
      {0.000001, "1e-6", "0.000001"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {1e-7, "1e-7", "0.0000001"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {123456789012345.6, "123456789012345.6", "123456789012345.6"},
      {1e16, "1e+16", "10000000000000000"},
      {1.5e16, "1.5e+16", "15000000000000000"},
      {1e20, "1e+20", "100000000000000000000"},
      {1e21, "1e+21", "1000000000000000000000"},
      {-1e21, "-1e+21", "-1000000000000000000000"},
      {1.5e300, "1.5e+300", nullptr},
      {1152921504606846976.0, "1.152921504606847e+18", "1152921504606847000"},
      {9007199254740993.0, "9007199254740992.0", "9007199254740992"},
      {5e-324, "5e-324", nullptr},
      {1.7976931348623157e308, "1.7976931348623157e+308", nullptr},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::format_double(c.value), c.json) << c.json;
    if (c.plain) {
      EXPECT_EQ(json::format_double_plain(c.value), c.plain) << c.json;
    }
  }
  EXPECT_EQ(json::format_double_plain(1e300), "1" + std::string(300, '0'));
  // The digit 5 stands at decimal place 324, so 323 zeros come before it.
  EXPECT_EQ(json::format_double_plain(5e-324), "0." + std::string(323, '0') + "5");
  // JSON has no NaN, so null takes its place.
  EXPECT_EQ(json::format_double(std::nan("")), "null");
}

// Members come out in the order they were appended, not sorted: z stays before a. The 64-bit
// limits must be written as whole integers, since going through a double would lose digits, and
// infinity becomes null just as NaN does.
TEST(JsonWriter, CompactOrderedAndNumbers) {
  json::Value v = json::Value::object();
  json::append_member(v, "z", json::Value::array({1, -2, 2.5, nullptr, true, false}));
  json::append_member(v, "a", json::Value::object());
  json::append_member(v, "big", std::numeric_limits<std::uint64_t>::max());
  json::append_member(v, "small", std::numeric_limits<std::int64_t>::min());
  json::append_member(v, "nan", std::numeric_limits<double>::quiet_NaN());
  json::append_member(v, "inf", -std::numeric_limits<double>::infinity());
  json::append_member(v, "one", 1.0);
  EXPECT_EQ(json::write(v), R"({"z":[1,-2,2.5,null,true,false],"a":{},"big":18446744073709551615,)"
                            R"("small":-9223372036854775808,"nan":null,"inf":null,"one":1.0})");
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  // The s suffix makes this a std::string, so + '\0' appends a NUL byte; on a bare literal it
  // would be pointer arithmetic and add nothing. DEL, the slash and the UTF-8 sequences, U+2028
  // among them, must pass unescaped.
  std::string s = "\"\\\n\r\t\b\f\x01\x1f\x7f /\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80"s + '\0';
  EXPECT_EQ(json::write(json::Value(s)),
            "\"\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\x7f /\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\\u0000\"");
  json::Value keyed = json::Value::object();
  json::append_member(keyed, "a\"b", "\x0b");
  EXPECT_EQ(json::write(keyed), R"({"a\"b":"\u000b"})");
}

// The numbers in these texts, such as -0.5 and -12, are already spelled as the writer spells them,
// so only the blanks outside strings may differ between a text and its compact form.
TEST(JsonWriter, CompactTextIsTheWriterOfItsValue) {
  // As PostgreSQL prints json_build_object and json_agg: blanks after keys and commas, line
  // breaks between aggregated objects, the writer's escapes; strings holding blanks, escaped
  // quotes and backslashes that must survive.
  const std::string texts[] = {
      R"([{"id" : "a b", "n" : 2, "t" : true}, {"s" : "x \" , y", "e" : "\\", "z" : null}])",
      "{\t\"k\" :\r\n [ 1 , -0.5 ,\"\\u0001 \\n\" ] }",
      R"(  "  only a string  "  )",
      R"([])",
      "{\"id\" : \"t 1\", \"n\" : -12, \"none\" : null, \"ok\" : true, \"x\" : [1, 2]}",
      "[{\"a\" : \"q\\\"uote \\\\ back\\nline \\u001f \u00e9 \U0001F600\"}, \n {\"b\" : {\"c\" : []}}]",
      "  {\"key with \\\" and space\" :\t\"v\" }\r\n",
  };
  for (const auto& text : texts) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(json::compact(text), json::write(*v)) << text;
    std::string out = "prefix";
    json::append_compact(out, text);
    EXPECT_EQ(out, "prefix" + json::write(*v)) << text;
  }
}

// These texts are already in the writer's own form, so parsing and writing must give back the same
// bytes. The second one puts the largest unsigned 64-bit integer next to 1.8446744073709552e+19, a
// double of almost the same size, and the two must keep their different spellings.
TEST(JsonWriter, RoundTrip) {
  const std::string texts[] = {
      R"({"b":[1,-1,0.5,-0.0,1e+300,"\u0000\n\"x\\",{"c":null}],"a":true,"é":"😀"})",
      R"([18446744073709551615,-9223372036854775808,1.8446744073709552e+19,0.1,1e-7])",
      R"("")",
      R"([[],{},[[]]])",
  };
  for (const auto& text : texts) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(json::write(*v), text);
    auto again = json::parse(json::write(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
  }
  // Every double survives a write and a read.
  for (double d : {0.1, 1.0 / 3, 2.0 / 3e-300, 123456.789e200, 4.9406564584124654e-324, -7.0}) {
    auto v = json::parse(json::write(json::Value(d)));
    ASSERT_TRUE(v);
    // The comparison is exact, so the digits written must identify the double fully, even for the
    // smallest subnormal, 4.94e-324.
    EXPECT_EQ(v->get<double>(), d);
  }
}

// Escaping a character at a time, as the writer promises it.
std::string escaped_one_by_one(const std::string& s) {
  std::string out = "\"";
  // Unsigned, because a UTF-8 byte such as 0xc3 would be negative where char is signed and would
  // then pass the c < 0x20 test below.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          // The escape takes six characters and the terminating NUL one, so eight bytes are
          // enough.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

TEST(JsonWriter, StringsOfEveryLengthEscapeWhereverTheSpecialCharacterFalls) {
  // Plain runs are skipped in steps of 64 and 16 bytes: a special character at any place of texts
  // around those widths must still be found.
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", std::string(1, '\0')};
  const std::string plain[] = {"a", " ", "\x7f", "\xc3\xa9", "/", "\x20"};
  // The fixed seed repeats the same strings in each run, and the n in a failure message tells
  // which one failed.
  std::mt19937 rng(20261216);
  for (int n = 0; n < 2000; ++n) {
    std::string s;
    // Lengths run from 0 to 149, and a two-byte piece added last can make it 150. That covers
    // strings below 16 bytes as well as ones with two full steps of 64 and a rest.
    const std::size_t length = rng() % 150;
    while (s.size() < length) s += rng() % 40 == 0 ? specials[rng() % 6] : plain[rng() % 6];
    // The quote may replace one half of a two-byte character and leave a stray byte behind. The
    // reference copies such bytes as they are, so the writer must do so too.
    if (n % 3 == 0 && !s.empty()) s[rng() % s.size()] = '"';  // one special at a random place
    std::string out = "x";
    json::write_string(out, s);
    ASSERT_EQ(out, "x" + escaped_one_by_one(s)) << n;
    ASSERT_EQ(json::write(json::Value(s)), escaped_one_by_one(s)) << n;
  }
}

// Writes `v` through the token writer: strings as strings, objects and arrays token by token,
// other values whole, and every third object from its blank-laden text through compact().
void write_tokens(json::Writer& out, const json::Value& v, int& count) {
  if (v.is_string()) {
    out.string(v.get_ref<const std::string&>());
  } else if (v.is_object() && ++count % 3 == 0) {
    // The count is shared by the whole recursion and goes up only for objects, as the is_object()
    // test comes first. Objects nested in one written here are not visited and so not counted.
    out.compact(v.dump(2));
  } else if (v.is_object()) {
    // No commas or colons are asked for here: the writer must place them itself from the order of
    // the calls.
    out.begin_object();
    for (const auto& [key, item] : v.items()) {
      out.key(key);
      write_tokens(out, item, count);
    }
    out.end_object();
  } else if (v.is_array()) {
    out.begin_array();
    for (const auto& item : v) write_tokens(out, item, count);
    out.end_array();
  } else {
    out.value(v);
  }
}

TEST(JsonWriter, TokenWriterGivesTheBytesOfWrite) {
  std::mt19937 rng(7);
  const std::string strings[] = {"", "id-1", "q\"uote", "back\\slash", "line\nbreak\t\x01", "\xc3\xa9\xf0\x9f\x98\x80"};
  // Random trees of objects, arrays, strings, integers, booleans and nulls.
  auto tree = [&](auto&& self, int depth) -> json::Value {
    // Beyond depth 3 only kinds 2 to 5 are drawn, which are leaves, so the recursion ends at depth
    // 4 at the latest.
    const unsigned kind = depth > 3 ? 2 + rng() % 4 : rng() % 6;
    switch (kind) {
      case 0: {
        json::Value o = json::Value::object();
        const unsigned n = rng() % 4;
        // The index k, a single digit here, ends each key and keeps the keys of one object
        // distinct even when the same string is drawn twice.
        for (unsigned k = 0; k < n; ++k)
          json::append_member(o, strings[rng() % 6] + std::to_string(k), self(self, depth + 1));
        return o;
      }
      case 1: {
        json::Value a = json::Value::array();
        const unsigned n = rng() % 4;
        for (unsigned k = 0; k < n; ++k) a.push_back(self(self, depth + 1));
        return a;
      }
      case 2: return strings[rng() % 6];
      // Integers from -1000 to 999 and no doubles, so the way dump() spells a double never enters
      // the comparison.
      case 3: return static_cast<std::int64_t>(rng() % 2000) - 1000;
      case 4: return rng() % 2 == 0;
      default: return nullptr;
    }
  };
  for (int n = 0; n < 300; ++n) {
    const json::Value v = tree(tree, 0);
    std::string text = "prefix";
    json::Writer out(text);
    int count = 0;
    write_tokens(out, v, count);
    ASSERT_EQ(text, "prefix" + json::write(v)) << json::write(v);
  }
  // Chained calls, and a writer appending after what the string holds.
  std::string text;
  // Compacted text counts as one value in its place: " [ ] " becomes the third array item, after a
  // comma, and the object becomes the value of b.
  json::Writer(text)
      .begin_object()
      .key("a")
      .begin_array()
      .string("x")
      .value(1)
      .compact(" [ ] ")
      .end_array()
      .key("b")
      .compact("{\"c\" : null}")
      .end_object();
  EXPECT_EQ(text, R"({"a":["x",1,[]],"b":{"c":null}})");
}

}  // namespace

/*
 * Pins down what the JSON reader accepts, which value it builds and which message and position it
 * gives for a fault. The plain parser is tested first, for faults, nesting, numbers, strings and
 * duplicate keys. It then serves as the reference for parse_in_place, which leaves one top-level
 * member in the source text and reports where it lies: both must agree on verdict, message and,
 * once that member is put back, the written value. The last tests cover parsing time, appending
 * members and reading integers.
 */
#include "json/in_place.h"
#include "json/json.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace json = platform::json;
using namespace std::string_literals;

namespace {

// Accepted text comes back as "parsed: " and its written form, so a case that should fail but does
// not shows the value that was read.
std::string fault_of(std::string_view text, const json::ParseOptions& options = {}) {
  json::ParseError error;
  auto value = json::parse(text, &error, options);
  if (value) return "parsed: " + json::write(*value);
  return error.message();
}

// Repeats open and close depth times around inner: depth 2 with "[", "1" and "]" gives [[1]].
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (std::size_t k = 0; k < depth; ++k) s += open;
  s += inner;
  for (std::size_t k = 0; k < depth; ++k) s += close;
  return s;
}

struct FaultCase {
  std::string text;
  std::string message;
};

TEST(JsonReader, FaultDescriptionsAndPositions) {
  const FaultCase cases[] = {
      {"x", "expected value at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1\n2]", "expected `,` or `]` at line 2 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"]", "expected value at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"[fals]", "expected ident at line 1 column 6"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"[-]", "invalid number at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-012", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"1x", "trailing characters at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e309]", "number out of range at line 1 column 9"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u00", "EOF while parsing a string at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"{\"k\xc3\":1}", "invalid unicode code point at line 1 column 5"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      // A line feed inside a string is the faulty byte and ends its own line.
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\f{}", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"\v{}", "expected value at line 1 column 1"},
      {"{}\f", "trailing characters at line 1 column 3"},
      {"{\"a\":1}\n\n  }", "trailing characters at line 3 column 3"},
      {"{\n", "EOF while parsing an object at line 2 column 0"},
      {"[1,\n  2,\n  x]", "expected value at line 3 column 3"},
      {"[1,\r\n2,\r\nx]", "expected value at line 3 column 1"},
      // Columns count bytes, not characters.
      {"[\"\xc3\xa9\" x]", "expected `,` or `]` at line 1 column 7"},
      {"// c\n{}", "expected value at line 1 column 1"},
      {"{\"a\":1}/*c*/", "trailing characters at line 1 column 8"},
      {"NaN", "expected value at line 1 column 1"},
      {"[Infinity]", "expected value at line 1 column 2"},
      {"'a'", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault_of(c.text), c.message) << "input: " << c.text;
  }
}

TEST(JsonReader, NestingLimitIsAtTheHundredTwentyEighthBracket) {
  // The 127th open bracket is still accepted and the 128th is refused. With 200 brackets the fault
  // stays at column 128, so reading stops at the limit and does not go deeper first.
  EXPECT_TRUE(json::parse(nested(127, "[", "", "]")));
  EXPECT_EQ(fault_of(nested(128, "[", "", "]")), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(fault_of(nested(200, "[", "1", "]")), "recursion limit exceeded at line 1 column 128");

  // Objects count the same, and the two kinds add up.
  EXPECT_TRUE(json::parse(nested(127, "{\"a\":", "1", "}")));
  // Each level takes 5 bytes, so the 128th brace is at column 127 * 5 + 1 = 636.
  EXPECT_EQ(fault_of(nested(128, "{\"a\":", "1", "}")), "recursion limit exceeded at line 1 column 636");
  // 63 pairs make 126 levels and the inner list is the 127th. With 64 pairs the brace of the last
  // pair is the 128th level, at column 63 * 6 + 2 = 380.
  EXPECT_TRUE(json::parse(nested(63, "[{\"a\":", "[]", "}]")));
  EXPECT_EQ(fault_of(nested(64, "[{\"a\":", "[]", "}]")), "recursion limit exceeded at line 1 column 380");

  // Siblings do not add depth.
  std::string wide = "[" + nested(127, "[", "", "]").substr(1);
  // Adds a second branch before the outermost closing bracket. It is 126 deep and reaches 127 with
  // the outer list, so it passes only if the depth goes down again when the first branch closes.
  wide.insert(wide.size() - 1, "," + nested(126, "[", "", "]"));
  EXPECT_TRUE(json::parse(wide));
}

TEST(JsonReader, NumberRepresentations) {
  struct Case {
    std::string text;
    json::Value::value_t type;
  };
  using T = json::Value::value_t;
  // Integers from 0 to 2^64 - 1 are unsigned and negative ones down to -2^63 are signed; beyond
  // that they become floats. A fraction or an exponent makes a float even of a whole number such
  // as 1e2. -0 is a float because an integer could not keep the sign.
  const Case cases[] = {
      {"0", T::number_unsigned},
      {"18446744073709551615", T::number_unsigned},
      {"18446744073709551616", T::number_float},
      {"-1", T::number_integer},
      {"-9223372036854775808", T::number_integer},
      {"-9223372036854775809", T::number_float},
      {"-0", T::number_float},
      {"1.0", T::number_float},
      {"1e2", T::number_float},
      {"1E+2", T::number_float},
      {"0e999", T::number_float},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
  EXPECT_EQ(json::parse("18446744073709551615")->get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(json::parse("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  // 2^64 is a power of two and so is held exactly by a double; no tolerance is needed.
  EXPECT_EQ(json::parse("18446744073709551616")->get<double>(), 18446744073709551616.0);
  double minus_zero = json::parse("-0")->get<double>();
  EXPECT_EQ(minus_zero, 0.0);
  // -0.0 == 0.0 is true, so the comparison above cannot see a lost sign.
  EXPECT_TRUE(std::signbit(minus_zero));

  // Correct rounding, subnormals, and underflow to zero.
  EXPECT_EQ(json::parse("0.1")->get<double>(), 0.1);
  // This value lies just below the smallest normal double, and 5e-324 on the next line is read as
  // the smallest one above zero. A reader that flushes subnormals would return 0 for both.
  EXPECT_EQ(json::parse("2.2250738585072011e-308")->get<double>(), 2.2250738585072011e-308);
  EXPECT_EQ(json::parse("5e-324")->get<double>(), 5e-324);
  EXPECT_EQ(json::parse("1.7976931348623157e308")->get<double>(), 1.7976931348623157e308);
  EXPECT_EQ(json::parse("1e-400")->get<double>(), 0.0);
  // The 20 digit exponent does not fit into 64 bits, so it must not wrap while being read:
  // negative it leads to zero with the sign kept, positive to a range fault at column 2 + 20 = 22.
  double tiny_negative = json::parse("-1e-99999999999999999999")->get<double>();
  EXPECT_EQ(tiny_negative, 0.0);
  EXPECT_TRUE(std::signbit(tiny_negative));
  EXPECT_EQ(fault_of("1e99999999999999999999"), "number out of range at line 1 column 22");
}

TEST(JsonReader, StringsAndWhitespace) {
  auto v = json::parse(" \t\r\n{ \"a\" : [ 1 , \"x\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\\\"\\\\\\u0000\" ] } \n");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"][1].get<std::string>(), "x\xc3\xa9\xf0\x9f\x98\x80/\b\f\n\r\t\"\\"s + '\0');
  // Raw UTF-8 passes through; DEL is an ordinary byte.
  EXPECT_EQ(json::parse("\"\xe2\x82\xac\x7f\xf0\x9f\x98\x80\"")->get<std::string>(),
            "\xe2\x82\xac\x7f\xf0\x9f\x98\x80");
}

TEST(JsonReader, DuplicateKeysKeepFirstPositionAndLastValue) {
  auto v = json::parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  // The second "a" replaces the value at the place of the first, so the order stays a, b.
  EXPECT_EQ(json::write(*v), R"({"a":3,"b":2})");

  // The same once the object is large enough to be indexed.
  std::string text = "{";
  // Writes k0 to k39 with numbers. The text added after the loop repeats the first and the last of
  // these keys and brings in k40 twice, which makes 41 distinct members.
  for (int k = 0; k < 40; ++k) text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  text += "\"k0\":\"first\",\"k39\":\"last\",\"k40\":40,\"k40\":41}";
  v = json::parse(text);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 41u);
  auto it = v->begin();
  EXPECT_EQ(it.key(), "k0");
  EXPECT_EQ(it.value(), "first");
  EXPECT_EQ((*v)["k39"], "last");
  // The object is a sequence of pairs in insertion order, so its last pair shows that the repeated
  // k40 was not appended again.
  EXPECT_EQ(v->get_ref<const json::Object&>().back().first, "k40");
  EXPECT_EQ((*v)["k40"], 41);

  json::ParseOptions strict;
  strict.reject_duplicate_keys = true;
  // Column 10 is the closing quote of the second key, the point where the name is complete and can
  // be compared.
  EXPECT_EQ(fault_of(R"({"a":1,"a":2})", strict), "duplicate key at line 1 column 10");
  EXPECT_EQ(fault_of(text, strict).substr(0, 13), "duplicate key");
  // Names have to be unique within one object only; the same name in a nested or a neighbouring
  // object is no duplicate.
  EXPECT_TRUE(json::parse(R"({"a":{"a":1},"b":[{"a":1}]})", nullptr, strict));
}

// parse_in_place reads every text as parse() does: the same faults at the same places, and the
// same value once the member it left in the text is put back.
TEST(JsonReader, StringInPlaceReadsAsParseDoes) {
  struct Case {
    std::string text;
    bool found;  // the member's last value is left in the text (for a text that parses)
  };
  // A string can stay in the text when its bytes there are already its value, which an escape
  // rules out. For the rows that do not parse, found is not compared.
  const Case cases[] = {
      {R"({"d":"abc"})", true},
      {R"({"d":"a\u0062c"})", false},   // an escape: copied as usual
      {R"({"d":"abc","d":5})", false},  // the last member counts
      {R"({"d":5,"d":"abc","x":1})", true},
      {R"({"d":"abc","d":"xyz"})", true},
      {R"({"x":{"d":"abc"},"d":[ "abc" ]})", false},  // nested members and arrays are read as usual
      {R"(["d","abc"])", false},
      {R"({"d":""})", true},
      {"{ \"d\" : \"caf\xc3\xa9\" }", true},
      {"{\"d\":\"ab\xff"
       "c\"}",
       false},  // invalid UTF-8
      {"{\n\"d\":\"ab\xc3\"}", false},
      {R"({"d":"abc)", false},      // ends inside the string
      {"{\"d\":\"a\tb\"}", false},  // a control character
      {R"({"d":"abc" "x":1})", false},
      {R"({"d":"abc",})", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    json::ParseError expected_error, error;
    const auto expected = json::parse(k.text, &expected_error);
    // The name chooses the member, and parse_in_place fills in the rest. A new spot per case keeps
    // a result from carrying over to the next.
    json::StringInPlace spot{"d"};
    auto value = json::parse_in_place(k.text, spot, &error);
    ASSERT_EQ(value.has_value(), expected.has_value());
    if (!expected) {
      // Looking for the string in place must not move or reword a fault, so the whole message with
      // its position is compared.
      EXPECT_EQ(error.message(), expected_error.message());
      continue;
    }
    EXPECT_EQ(spot.found, k.found);
    if (spot.found) {
      // The built value holds an empty string as a placeholder. Offset and length cover the
      // content without its quotes: in {"d":"abc"} they are 6 and 3.
      EXPECT_EQ((*value)["d"], "");
      (*value)["d"] = k.text.substr(spot.offset, spot.length);
    }
    EXPECT_EQ(json::write(*value), json::write(*expected));
  }
}

namespace {

// Searches a built value for U+0000 in strings and member names at any depth. It is the slow but
// plain reference for the holds_nul flag that parse_in_place sets while reading.
bool value_holds_nul(const json::Value& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (v.is_array()) {
    for (const auto& item : v) {
      if (value_holds_nul(item)) return true;
    }
  }
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      // Names are checked as well as values, since a key can hold the character while its value is
      // a number.
      if (key.find('\0') != std::string::npos || value_holds_nul(member)) return true;
    }
  }
  return false;
}

}  // namespace

// The array left in the text is checked as parse() checks it: the same verdict, the same fault at
// the same place, and, once the array is read back from where it lies, the same value.
TEST(JsonReader, ArrayInPlaceReadsAsParseDoes) {
  struct Case {
    std::string text;
    bool found;  // the member's last value is left in the text (for a text that parses)
    json::ParseOptions options = {};
  };
  json::ParseOptions strict;
  strict.reject_duplicate_keys = true;
  json::ParseOptions shallow;
  // Counting the outer object, the two rows that use this limit open three and four brackets. The
  // array left in the text has to count towards the depth just as a built one does.
  shallow.max_depth = 3;
  // Rows with an unfinished or faulty array matter most: the array is not built, yet its syntax,
  // escapes, numbers and UTF-8 must be checked as strictly as if it were. In the strict rows this
  // includes duplicate names inside it.
  const Case cases[] = {
      {R"({"f":[]})", true},
      {R"({"a":1,"f":[{"path":"x","chunks":["a\"b",1.5e3,-0,true,null]}],"z":[2]})", true},
      {R"({"f":[1],"f":{"x":1}})", false},  // the last member counts
      {R"({"f":{"x":1},"f":[ 1 , [ ] , {} ]})", true},
      {R"({"x":{"f":[1]},"g":[{"f":[2]}]})", false},  // nested members are built as usual
      {R"([{"f":[1]}])", false},
      {R"({"f":["a\u0000b"]})", true},                // U+0000 in a string
      {R"({"f":[{"a\u0000":1}]})", true},             // and in a member name
      {R"({"f":[{"k":["\u0000"]}],"f":[1]})", true},  // only the last value is looked at
      {R"({"f":["\ud83d\ude00 caf)"
       "\xc3\xa9"
       R"("]})",
       true},
      {R"({"f":[{"a":1,"a":2}]})", true},
      {R"({"f":[{"a":1,"a":2}]})", false, strict},
      {R"({"f":[{"a":{"a":1},"b":[{"a":1}]}]})", true, strict},
      {R"({"f":[[1]]})", true, shallow},
      {R"({"f":[[[1]]]})", false, shallow},
      {R"({"f":[1,]})", false},
      {R"({"f":[1 2]})", false},
      {R"({"f":[1)", false},
      {R"({"f":[)", false},
      {R"({"f":[{"a":1,}]})", false},
      {R"({"f":[{"a" 1}]})", false},
      {R"({"f":[{1:1}]})", false},
      {R"({"f":[{"a":1)", false},
      {R"({"f":["\x"]})", false},
      {R"({"f":["\ud800"]})", false},
      {R"({"f":["\udc00"]})", false},
      {R"({"f":["\u12"]})", false},
      {"{\"f\":[\"a\tb\"]}", false},
      {"{\"f\":[\"\xff\"]}", false},
      {"{\"f\":[{\"\xc3\":1}]}", false},
      {R"({"f":[01]})", false},
      {R"({"f":[1e999]})", false},
      {R"({"f":[-]})", false},
      {R"({"f":[nul]})", false},
      {R"({"f":[tru)", false},
      {"{\"f\":[1]\n} x", false},
      {R"({"f":[1]})" + nested(126, "[", "", "]"), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    json::ParseError expected_error, error;
    const auto expected = json::parse(k.text, &expected_error, k.options);
    json::ArrayInPlace spot{"f"};
    auto value = json::parse_in_place(k.text, spot, &error, k.options);
    // Stops at the first difference in verdict, because the lines below read the value or the
    // error depending on it.
    ASSERT_EQ(value.has_value(), expected.has_value());
    if (!expected) {
      EXPECT_EQ(error.message(), expected_error.message());
      continue;
    }
    EXPECT_EQ(spot.found, k.found);
    if (spot.found) {
      // Until the caller reads the array, the member is an empty array in its usual position.
      EXPECT_EQ((*value)["f"], json::Value::array());
      // Here the span includes the brackets, so it is a JSON text of its own: in {"f":[]} it
      // starts at offset 5 and has length 2. The view points into k.text, which must stay
      // unchanged while offsets into it are used.
      const auto array = json::parse(std::string_view(k.text).substr(spot.offset, spot.length), nullptr, k.options);
      ASSERT_TRUE(array);
      // Only the outermost elements count: [ 1 , [ ] , {} ] has 3 items.
      EXPECT_EQ(spot.items, array->size());
      // The flag describes the last "f" alone. Where an earlier "f" held U+0000 and the last is
      // [1], it must be false again.
      EXPECT_EQ(spot.holds_nul, value_holds_nul(*array));
      (*value)["f"] = *array;
    }
    EXPECT_EQ(json::write(*value), json::write(*expected));
  }
}

TEST(JsonReader, ManyMembersParseInLinearTime) {
  // Produces {"member0":0,"member1":1,...} with distinct keys, so a duplicate check has to look at
  // each new key without finding a match.
  const auto object_of = [](int members) {
    std::string text = "{";
    for (int k = 0; k < members; ++k) {
      if (k) text += ',';
      text += "\"member" + std::to_string(k) + "\":" + std::to_string(k);
    }
    return text + "}";
  };
  // The thread's own processor time, so that a loaded machine does not count, for n and 4n
  // members in the same run: a linear reader takes about four times as long for the larger one, a
  // quadratic duplicate check sixteen times (and minutes in all).
  const auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto parse_time = [&](int members) {
    // The text is built before the clock starts, so its cost is not measured.
    const std::string text = object_of(members);
    const auto start = cpu_now();
    auto v = json::parse(text);
    const auto elapsed = cpu_now() - start;
    EXPECT_TRUE(v);
    if (v) {
      EXPECT_EQ(v->size(), static_cast<std::size_t>(members));
      // The size together with the last name shows that the members were really kept and in order,
      // so a fast run that dropped some would not pass.
      EXPECT_EQ(v->get_ref<const json::Object&>().back().first, "member" + std::to_string(members - 1));
    }
    return elapsed;
  };
  const auto small = parse_time(25000);
  const auto large = parse_time(100000);
  // The factor 10 lies between the 4 of linear and the 16 of quadratic growth. The added 100 ms
  // covers noise when the small run takes very little time.
  EXPECT_LT(large, 10 * small + std::chrono::milliseconds(100))
      << std::chrono::duration_cast<std::chrono::microseconds>(small).count() << " us for 25000 members, "
      << std::chrono::duration_cast<std::chrono::microseconds>(large).count() << " us for 100000";
}

TEST(JsonReader, AppendMemberBuildsInOrder) {
  // Starts as a null value; the first append turns it into an object. "z" stays before "a", so the
  // members are not sorted.
  json::Value v;
  json::append_member(v, "z", 1);
  json::append_member(v, "a", json::Value::array());
  EXPECT_EQ(json::write(v), R"({"z":1,"a":[]})");
}

TEST(JsonReader, Int64OfTakesIntegersOfTheSigned64BitRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // 9223372036854775808 is 2^63, one more than the signed range holds, and must give nothing
  // instead of wrapping to a negative number. Floats are refused even when whole, as with 1.0 and
  // 1e3, and strings and booleans are not converted.
  const Case cases[] = {
      {"0", 0},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"1\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  // The texts are valid JSON, so the parsed result can be dereferenced directly; an invalid row
  // added to the table would break that.
  for (const auto& c : cases) EXPECT_EQ(json::int64_of(*json::parse(c.text)), c.value) << c.text;
}

}  // namespace

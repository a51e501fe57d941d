#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/json.h"

namespace json = platform::json;
using namespace std::string_literals;

namespace {

TEST(JsonWriter, DoubleFormat) {
  struct Case {
    double value;
    const char* json;
    const char* plain;
  };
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
  EXPECT_EQ(json::format_double_plain(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(json::format_double(std::nan("")), "null");
}

TEST(JsonWriter, CompactOrderedAndNumbers) {
  json::Value v = json::Value::object();
  json::append_member(v, "z", json::Value::array({1, -2, 2.5, nullptr, true, false}));
  json::append_member(v, "a", json::Value::object());
  json::append_member(v, "big", std::numeric_limits<std::uint64_t>::max());
  json::append_member(v, "small", std::numeric_limits<std::int64_t>::min());
  json::append_member(v, "nan", std::numeric_limits<double>::quiet_NaN());
  json::append_member(v, "inf", -std::numeric_limits<double>::infinity());
  json::append_member(v, "one", 1.0);
  EXPECT_EQ(json::write(v),
            R"({"z":[1,-2,2.5,null,true,false],"a":{},"big":18446744073709551615,)"
            R"("small":-9223372036854775808,"nan":null,"inf":null,"one":1.0})");
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  std::string s = "\"\\\n\r\t\b\f\x01\x1f\x7f /\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80"s + '\0';
  EXPECT_EQ(json::write(json::Value(s)),
            "\"\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\x7f /\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\\u0000\"");
  json::Value keyed = json::Value::object();
  json::append_member(keyed, "a\"b", "\x0b");
  EXPECT_EQ(json::write(keyed), R"({"a\"b":"\u000b"})");
}

TEST(JsonWriter, CompactDropsOnlyTheBlanksBetweenTokens) {
  // Texts as PostgreSQL writes json (blanks after colons and commas), strings holding blanks,
  // escaped quotes and backslashes that must survive.
  const std::string texts[] = {
      R"([{"id" : "a b", "n" : 2, "t" : true}, {"s" : "x \" , y", "e" : "\\", "z" : null}])",
      "{\t\"k\" :\r\n [ 1 , -0.5 ,\"\\u0001 \\n\" ] }",
      R"(  "  only a string  "  )",
      R"([])",
  };
  for (const auto& text : texts) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(json::compact(text), json::write(*v)) << text;
  }
}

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
    EXPECT_EQ(v->get<double>(), d);
  }
}

}  // namespace

#include "http/url.h"

#include <gtest/gtest.h>

#include "http/types.h"

namespace http = platform::http;

TEST(PercentDecode, DecodesEscapesAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a%20b", "a b"}, {"a+b", "a+b"},   {"%C3%A7", "\xC3\xA7"}, {"%zz", "%zz"},
      {"%4", "%4"},     {"%", "%"},       {"50%", "50%"},         {"%2f%2F", "//"},
      {"%%41", "%A"},   {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(http::percent_decode(c.in), c.out) << c.in;
}

TEST(ParseForm, PairsInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(*http::parse_form("a=1&b=x+y&a=2"), (Pairs{{"a", "1"}, {"b", "x y"}, {"a", "2"}}));
  EXPECT_EQ(*http::parse_form("projectId=&x"), (Pairs{{"projectId", ""}, {"x", ""}}));
  EXPECT_EQ(*http::parse_form("&&k%3D=v%3D1=2&"), (Pairs{{"k=", "v=1=2"}}));
  EXPECT_EQ(*http::parse_form("t=2025-01-02T05%3A00%3A00%2B02%3A00"), (Pairs{{"t", "2025-01-02T05:00:00+02:00"}}));
  EXPECT_EQ(*http::parse_form(""), Pairs{});
  EXPECT_EQ(*http::parse_form("bad=%zz"), (Pairs{{"bad", "%zz"}}));
  EXPECT_FALSE(http::parse_form("x=%FF").has_value());
  EXPECT_FALSE(http::parse_form("%C3=1").has_value());
}

TEST(IsUtf8, AcceptsWellFormedOnly) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
      {"\xED\x9F\xBF", true},           // U+D7FF
      {"\xFF", false},
      {"\xC3", false},                  // cut short
      {"\xC0\xAF", false},              // overlong
      {"\xE0\x80\xAF", false},          // overlong
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xF0\x8F\xBF\xBF", false},      // overlong
      {"\xE2\x82", false},
      {"a\x80", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(http::is_utf8(c.bytes), c.ok) << testing::PrintToString(c.bytes);
}

TEST(Headers, CaseInsensitiveAndOrdered) {
  http::Headers h;
  h.add("Vary", "a");
  h.add("content-type", "text/plain");
  h.add("vary", "b");
  EXPECT_EQ(h.get("VARY").value_or(""), "a");
  EXPECT_EQ(h.get_all("Vary"), (std::vector<std::string_view>{"a", "b"}));
  h.set("VARY", "c");
  EXPECT_EQ(h.get_all("vary"), (std::vector<std::string_view>{"c"}));
  EXPECT_EQ(h.begin()->first, "content-type");
  h.remove("Content-Type");
  EXPECT_FALSE(h.has("content-type"));
  EXPECT_EQ(h.size(), 1u);
}

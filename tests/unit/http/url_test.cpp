/*
 * Checks percent decoding, form parsing and the header list on literal inputs, with no server
 * involved.
 */
#include "http/url.h"

#include "http/types.h"

#include <gtest/gtest.h>

namespace http = platform::http;

TEST(PercentDecode, DecodesEscapesAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A "%" without two hex digits after it stays as it is and decoding resumes at the next
  // character, so "%%41" gives "%" and then "A".
  const Case cases[] = {
      {"a%20b", "a b"}, {"a+b", "a+b"}, {"%C3%A7", "\xC3\xA7"}, {"%zz", "%zz"}, {"%4", "%4"},
      {"%", "%"},       {"50%", "50%"}, {"%2f%2F", "//"},       {"%%41", "%A"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(http::percent_decode(c.in), c.out) << c.in;
}

TEST(ParseForm, PairsInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(*http::parse_form("a=1&b=x+y&a=2"), (Pairs{{"a", "1"}, {"b", "x y"}, {"a", "2"}}));
  EXPECT_EQ(*http::parse_form("projectId=&x"), (Pairs{{"projectId", ""}, {"x", ""}}));
  // Empty pieces are dropped, and a pair is split at its first "=" before decoding: "k%3D=v%3D1=2"
  // becomes "k=" and "v=1=2".
  EXPECT_EQ(*http::parse_form("&&k%3D=v%3D1=2&"), (Pairs{{"k=", "v=1=2"}}));
  EXPECT_EQ(*http::parse_form("t=2025-01-02T05%3A00%3A00%2B02%3A00"), (Pairs{{"t", "2025-01-02T05:00:00+02:00"}}));
  EXPECT_EQ(*http::parse_form(""), Pairs{});
  EXPECT_EQ(*http::parse_form("bad=%zz"), (Pairs{{"bad", "%zz"}}));
  // Unlike a malformed escape, bytes that decode to invalid UTF-8 reject the whole form, in a name
  // as in a value.
  EXPECT_FALSE(http::parse_form("x=%FF").has_value());
  EXPECT_FALSE(http::parse_form("%C3=1").has_value());
}

TEST(Headers, CaseInsensitiveAndOrdered) {
  http::Headers h;
  h.add("Vary", "a");
  h.add("content-type", "text/plain");
  h.add("vary", "b");
  EXPECT_EQ(h.get("VARY").value_or(""), "a");
  EXPECT_EQ(h.get_all("Vary"), (std::vector<std::string_view>{"a", "b"}));
  // Replaces both earlier entries and leaves the new one behind content-type.
  h.set("VARY", "c");
  EXPECT_EQ(h.get_all("vary"), (std::vector<std::string_view>{"c"}));
  EXPECT_EQ(h.begin()->first, "content-type");
  h.remove("Content-Type");
  EXPECT_FALSE(h.has("content-type"));
  EXPECT_EQ(h.size(), 1u);
}

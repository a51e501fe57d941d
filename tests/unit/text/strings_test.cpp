/*
 * Checks the string helpers by value, mostly through tables whose failing row is named in the
 * message. Each case calls one helper directly and shares nothing with the others. Only the clock
 * test depends on call order, since it compares successive readings of a running clock.
 */
#include "text/strings.h"

#include "text/time.h"
#include "text/utf8.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace text = platform::text;

namespace {

// Items match whole and byte for byte, so a prefix or another letter case is no match. The empty
// string is found only because the list holds an empty item; an empty list contains nothing.
TEST(StringList, ContainsWholeItemsOnly) {
  const std::vector<std::string> list = {"a", "", "channel.read", "İ"};
  EXPECT_TRUE(text::contains(list, "a"));
  EXPECT_TRUE(text::contains(list, ""));
  EXPECT_TRUE(text::contains(list, "channel.read"));
  EXPECT_FALSE(text::contains(list, "channel"));
  EXPECT_FALSE(text::contains(list, "A"));
  EXPECT_TRUE(text::contains(list, "İ"));
  EXPECT_FALSE(text::contains(list, "i"));
  EXPECT_FALSE(text::contains({}, ""));
}

TEST(Hex, LowerCaseDigitsOfEveryByte) {
  EXPECT_EQ(text::hex_lower(std::string_view()), "");
  // The explicit length 5 is needed because the first byte is NUL, which would otherwise end the
  // literal at once.
  EXPECT_EQ(text::hex_lower(std::string_view("\x00\x0f\xf0\xff\x7f", 5)), "000ff0ff7f");
  const unsigned char bytes[] = {0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(text::hex_lower(bytes, 4), "deadbeef");
  std::string out = "x:";
  text::append_hex_lower(out, bytes, 2);
  EXPECT_EQ(out, "x:dead");
}

TEST(Decimal, DigitsWithinTheLimit) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> digits;     // parse_decimal: a port, a PHC parameter
    std::optional<std::uint64_t> unsigned_;  // parse_unsigned: a settings value, a tool's output
  };
  // Rows with this limit catch wrap-around: 18446744073709551616 is one past the maximum and would
  // wrap to 0, which is within the limit.
  constexpr auto U64 = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"0", 65535, 0, 0},
      {"65535", 65535, 65535, 65535},
      {"65536", 65535, std::nullopt, std::nullopt},
      {"00080", 65535, 80, 80},  // leading zeros
      {"", 65535, std::nullopt, std::nullopt},
      {"+", 65535, std::nullopt, std::nullopt},
      {"+80", 65535, std::nullopt, 80},
      {"-1", 65535, std::nullopt, std::nullopt},
      {" 1", 65535, std::nullopt, std::nullopt},
      {"1a", 65535, std::nullopt, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u, 4294967295u},
      {"4294967296", 4294967295u, std::nullopt, std::nullopt},
      {"18446744073709551615", U64, U64, U64},
      {"18446744073709551616", U64, std::nullopt, std::nullopt},
      {"99999999999999999999999", U64, std::nullopt, std::nullopt},
      {"5", 3, std::nullopt, std::nullopt},
  };
  // Both parsers see each row. They differ in the table only at "+80", where parse_unsigned
  // accepts one leading plus and parse_decimal does not.
  for (const auto& c : cases) {
    EXPECT_EQ(text::parse_decimal(c.text, c.max), c.digits) << c.text;
    EXPECT_EQ(text::parse_unsigned(c.text, c.max), c.unsigned_) << c.text;
  }
  EXPECT_TRUE(text::ascii_digits("0123456789"));
  EXPECT_FALSE(text::ascii_digits(""));
  EXPECT_FALSE(text::ascii_digits("12 "));
}

TEST(Ipv4, OnlyTheCanonicalDottedForm) {
  // The server's socket literals and the host names the directory accepts.
  for (const char* yes : {"0.0.0.0", "1.2.3.4", "127.0.0.1", "255.255.255.255", "10.0.0.255"}) {
    EXPECT_TRUE(text::canonical_ipv4(yes)) << yes;
  }
  // Shortened and hexadecimal forms such as "127.1" and "0x7f.0.0.1" are refused, as is a leading
  // zero, though "0" itself is a valid part.
  for (const char* no : {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "01.2.3.4", "1.2.3.04", "1.2.3.00", "1..3.4", "1.2.3.",
                         ".1.2.3", "0x7f.0.0.1", "1.2.3.4 ", "+1.2.3.4", "1.2.3.1000", "127.1"}) {
    EXPECT_FALSE(text::canonical_ipv4(no)) << no;
  }
}

TEST(UnicodeTrim, WhiteSpaceOfUnicodeAtTheEnds) {
  EXPECT_EQ(text::trim_unicode_ws(""), "");
  EXPECT_EQ(text::trim_unicode_ws(" \t\n"), "");
  EXPECT_EQ(text::trim_unicode_ws("\xC2\xA0 a b\xE3\x80\x80"), "a b");  // NBSP and ideographic space
  EXPECT_EQ(text::trim_unicode_ws("\xE2\x80\x8B"
                                  "a"),
            "\xE2\x80\x8B"
            "a");  // zero-width space is no white space
  EXPECT_EQ(text::trim_unicode_ws_end(" a \xE2\x80\xA8"), " a");
}

TEST(Clock, UnitsAgreeWithinOneReading) {
  const std::int64_t micros = text::now_micros();
  const std::int64_t millis = text::now_millis();
  const std::int64_t seconds = text::now_seconds();
  EXPECT_GE(millis, micros / 1000);
  EXPECT_GE(seconds, millis / 1000 - 1);
  // Takes a fresh millisecond reading, because the second may have rolled over since the earlier
  // one.
  EXPECT_LE(seconds, text::now_millis() / 1000);
  EXPECT_GT(seconds, 1700000000);  // after 2023
}

}  // namespace

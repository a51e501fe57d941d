/*
 * Exercises UTF-8 validation, decoding, encoding, repair, trimming and measuring on raw byte
 * strings. The decode helper turns next_code_point into a whole-string decoder, which also serves
 * to check the encoder by round trip. Ill-formed input is part of most tables, because the
 * functions differ in how they count it.
 */
#include "text/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace text = platform::text;

namespace {

TEST(ValidUtf8, AcceptsWellFormedOnly) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"plain ascii text longer than eight", true},
      {"\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xc3\xa9", true},
      {"\xef\xbf\xbf", true},
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xED\x9F\xBF", true},      // U+D7FF
      {std::string("a\0b", 3), true},
      {"\xFF", false},
      {"\x80", false},
      {"\xC3", false},  // cut short
      {"\xE2\x82", false},
      {"a\x80", false},
      {"abcdefgh\xff", false},      // behind a whole word of ASCII
      {"\xC0\xAF", false},          // overlong
      {"\xc1\xbf", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xed\xbf\xbf", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
  };
  // PrintToString escapes the bytes, so a failing row stays readable even when it is not valid
  // UTF-8.
  for (const auto& c : cases) EXPECT_EQ(text::valid_utf8(c.bytes), c.ok) << testing::PrintToString(c.bytes);
}

// Collects code points until pos reaches the end. The loop has no step of its own: it ends only
// because next_code_point moves pos forward on every call, on bad bytes too.
std::vector<char32_t> decode(const std::string& bytes) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < bytes.size();) out.push_back(text::next_code_point(bytes, pos));
  return out;
}

// A bad byte yields U+FFFD and moves on by one byte, so the cut sequence E2 82 before 'z' gives
// two replacements. Utf8Lossy below expects one for the same input.
TEST(NextCodePoint, DecodesAndReplacesEachBadByteOnce) {
  struct Case {
    std::string bytes;
    std::vector<char32_t> code_points;
  };
  const Case cases[] = {
      {"a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80", {U'a', 0xE7, 0x20AC, 0x1F600}},
      {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
      {"\xE2\x82z", {0xFFFD, 0xFFFD, U'z'}},       // cut short: every byte on its own
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},              // overlong
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},  // surrogate
      {"\xF0\x9F\x98", {0xFFFD, 0xFFFD, 0xFFFD}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.bytes), c.code_points) << testing::PrintToString(c.bytes);
}

TEST(AppendUtf8, EncodesEveryLength) {
  // The values lie on both sides of each length change: 7F/80 for one to two bytes, 7FF/800 for
  // two to three, FFFF/10000 for three to four.
  for (char32_t cp : {U'\0', U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF},
                      char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string bytes;
    text::append_utf8(bytes, cp);
    EXPECT_TRUE(text::valid_utf8(bytes)) << static_cast<unsigned>(cp);
    EXPECT_EQ(decode(bytes), std::vector<char32_t>{cp});
  }
}

// A cut but so far valid prefix becomes one U+FFFD, so F0 9F 98 gives one. ED A0 80 gives three,
// because A0 may not follow ED and neither remaining byte can start a sequence.
TEST(Utf8Lossy, OneReplacementPerMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"plain \xC3\xA7", "plain \xC3\xA7"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82z", "\xEF\xBF\xBDz"},  // a cut sequence is one
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // no prefix of anything
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // nor is a surrogate
      {"\xE2\x82\xE2\x82\xAC", "\xEF\xBF\xBD\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

TEST(Trim, StripsWhiteSpaceCodePointsAndStopsAtBadBytes) {
  struct Case {
    std::string text;
    std::string both;
    std::string end;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n", "", ""},
      {" a b ", "a b", " a b"},
      {"\xE3\x80\x80x\xC2\x85\xE2\x80\x80", "x", "\xE3\x80\x80x"},  // U+3000, U+0085, U+2000
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},          // U+FEFF is not white space
      {" \x80 ", "\x80", " \x80"},                                  // a stray byte stays
      {"x\xE2\x80 ", "x\xE2\x80", "x\xE2\x80"},                     // so does a cut sequence
  };
  // The predicate sees decoded code points, and trimming stops at the first one it rejects. The
  // second call trims the end only, so leading white space must survive in c.end.
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim_if(c.text, text::is_unicode_white_space), c.both) << testing::PrintToString(c.text);
    EXPECT_EQ(text::trim_end_if(c.text, text::is_unicode_white_space), c.end) << testing::PrintToString(c.text);
  }
}

TEST(Utf16, LengthAndTruncationCountSurrogatePairs) {
  // The literal is split before "b" because a hex escape takes every hex digit that follows, and b
  // is one.
  const std::string text = "a\xC3\xA7\xF0\x9F\x98\x80"
                           "b";  // a ç 😀 b: 1 + 1 + 2 + 1 units
  EXPECT_EQ(text::utf16_length(text), 5u);
  // Each ill-formed byte counts as one unit, like the U+FFFD it decodes to.
  EXPECT_EQ(text::utf16_length("\xFF\xFE"), 2u);
  EXPECT_EQ(text::truncate_utf16(text, 3), "a\xC3\xA7");  // the pair does not fit in one unit
  EXPECT_EQ(text::truncate_utf16(text, 4), "a\xC3\xA7\xF0\x9F\x98\x80");
  EXPECT_EQ(text::truncate_utf16(text, 99), text);
  EXPECT_EQ(text::truncate_utf16(text, 0), "");
}

TEST(CodePoints, CountAndPrefixTakeWholeCodePointsOfEveryLength) {
  const std::string text = "a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80";  // a ç € 😀: 1 to 4 bytes
  EXPECT_EQ(text::code_point_count(text), 4u);
  // Neither byte can start a sequence, so each counts as a code point of its own.
  EXPECT_EQ(text::code_point_count("\xFF\xFE"), 2u);
  EXPECT_EQ(text::first_code_points(text, 2), "a\xC3\xA7");
  EXPECT_EQ(text::first_code_points(text, 3), "a\xC3\xA7\xE2\x82\xAC");
  EXPECT_EQ(text::first_code_points(text, 4), text);
  EXPECT_EQ(text::first_code_points(text, 99), text);
  EXPECT_EQ(text::first_code_points(text, 0), "");
}

}  // namespace

// The query readers of the list routes: "limit" with the bounds each list gives it, "before" as a
// time stamp parameter, and the query map they read from.
#include "core/query.h"
#include "http/types.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// The null check has to come first, because building a std::string from a null pointer is
// undefined.
std::optional<std::string> text(const char* value) { return value ? std::optional<std::string>(value) : std::nullopt; }

// read_limit takes a pointer, where null means that the query has no such name. That differs from
// a name with an empty value, though both lead to the fallback.
std::int64_t limit_of(const std::optional<std::string>& value, std::int64_t fallback, std::int64_t maximum) {
  return read_limit(value ? &*value : nullptr, fallback, maximum);
}

TEST(ReadLimitTest, FallbackAndMaximumOfEachList) {
  struct Case {
    const char* value;      // nullptr: the query has no "limit"
    std::int64_t channels;  // fallback 100, maximum 100
    std::int64_t direct;    // fallback 200, maximum 200
    std::int64_t notes;     // fallback 200, maximum 500
  };
  // Text that is not a finite number gives the fallback; a number is cut to an integer and held
  // between 1 and the maximum. So 2.9 gives 2, -0.5 gives 1, and 199.99 gives 199 where the
  // maximum is 200. 1e400 overflows to infinity and takes the fallback, whereas the long row of
  // nines is finite and takes the maximum; in the notes column these are 200 and 500.
  const Case cases[] = {
      {nullptr, 100, 200, 200},
      {"", 100, 200, 200},
      {" \t ", 100, 200, 200},
      {"abc", 100, 200, 200},
      {"7abc", 100, 200, 200},
      {"0x10", 100, 200, 200},
      {"1,5", 100, 200, 200},
      {"inf", 100, 200, 200},
      {"-Infinity", 100, 200, 200},
      {"nan", 100, 200, 200},
      {"1e400", 100, 200, 200},
      {"+", 100, 200, 200},
      {".", 100, 200, 200},
      {"0", 1, 1, 1},
      {"-1", 1, 1, 1},
      {"-0.5", 1, 1, 1},
      {".5", 1, 1, 1},
      {"1e-400", 1, 1, 1},
      {"2.9", 2, 2, 2},
      {"+7", 7, 7, 7},
      {"5.", 5, 5, 5},
      {" 7 ", 7, 7, 7},
      {"\u00a07\u3000", 7, 7, 7},  // Unicode white space around the digits
      {"\ufeff7", 100, 200, 200},  // U+FEFF is no white space
      {"1e2", 100, 100, 100},
      {"199.99", 100, 199, 199},
      {"200", 100, 200, 200},
      {"500", 100, 200, 500},
      {"501", 100, 200, 500},
      {"1E3", 100, 200, 500},
      {"9999999999999999999999", 100, 200, 500},
  };
  for (const auto& c : cases) {
    const auto value = text(c.value);
    // The quotes set an empty or blank value apart from an absent one in a failure message.
    const std::string name = c.value ? std::string("\"") + c.value + "\"" : "absent";
    EXPECT_EQ(limit_of(value, 100, 100), c.channels) << name;
    EXPECT_EQ(limit_of(value, 200, 200), c.direct) << name;
    EXPECT_EQ(limit_of(value, 200, 500), c.notes) << name;
  }
}

TEST(ReadBeforeCursorTest, DateTimesAsUtcParametersWithMicroseconds) {
  struct Case {
    const char* value;
    const char* bound;  // nullptr: ignored
  };
  // The bound is in UTC, so the offset is subtracted: 05:06:07+01:30 becomes 03:36:07, and a
  // negative offset adds. Rounding up can carry through the whole time: 05:06:59.9999999+03:00
  // becomes 02:07:00. Second 60 is accepted and becomes the start of the next minute, here in the
  // next month. Year 0 gives the first moment of year 1, written without a fraction.
  const Case cases[] = {
      {"2026-03-04T05:06:07Z", "2026-03-04 05:06:07.000000"},
      {"2026-03-04t05:06:07z", "2026-03-04 05:06:07.000000"},
      {"2026-03-04 05:06:07Z", "2026-03-04 05:06:07.000000"},
      // Digits below the millisecond stay in the bound; past the microsecond they round it up,
      // so that a row at the named instant's microsecond is still strictly earlier.
      {"2026-03-04T05:06:07.1235Z", "2026-03-04 05:06:07.123500"},
      {"2026-03-04T05:06:07.123456789Z", "2026-03-04 05:06:07.123457"},
      {"2026-03-04T05:06:07.123000001Z", "2026-03-04 05:06:07.123001"},
      {"2026-03-04T05:06:07.1230000Z", "2026-03-04 05:06:07.123000"},
      {"2026-03-04T05:06:59.9999999+03:00", "2026-03-04 02:07:00.000000"},
      {"2026-03-04T05:06:07+01:30", "2026-03-04 03:36:07.000000"},
      {"2026-03-04T00:10:00-00:30", "2026-03-04 00:40:00.000000"},
      {"2026-01-01T00:30:00+01:00", "2025-12-31 23:30:00.000000"},
      {"2024-02-29T12:00:00Z", "2024-02-29 12:00:00.000000"},
      {"2026-06-30T23:59:60Z", "2026-07-01 00:00:00.000000"},
      {"1970-01-01T00:00:00Z", "1970-01-01 00:00:00.000000"},
      {"0000-01-01T00:00:00Z", "0001-01-01 00:00:00"},
      // Impossible dates and times.
      {"2026-02-29T00:00:00Z", nullptr},
      {"2026-04-31T00:00:00Z", nullptr},
      {"2026-13-01T00:00:00Z", nullptr},
      {"2026-00-10T00:00:00Z", nullptr},
      {"2026-01-00T00:00:00Z", nullptr},
      {"2026-01-01T24:00:00Z", nullptr},
      {"2026-01-01T00:60:00Z", nullptr},
      {"2026-01-01T00:00:61Z", nullptr},
      {"2026-01-01T00:00:00+24:00", nullptr},
      {"2026-01-01T00:00:00+01:60", nullptr},
      // Not the form.
      {"2026-01-01T00:00:00", nullptr},
      {"2026-01-01T00:00:00 01:00", nullptr},  // a "+" the query decoding turned into a blank
      {"2026-01-01T00:00:00+0100", nullptr},
      {"2026-01-01T00:00:00.Z", nullptr},
      {"2026-01-01T00:00Z", nullptr},
      {"2026-01-01", nullptr},
      {"2026-01-01T00:00:00Z ", nullptr},
      {" 2026-01-01T00:00:00Z", nullptr},
      {"26-01-01T00:00:00Z", nullptr},
      {"1767225600000", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // The reader takes a pointer to a string, so the value needs a named object that lives through
    // the call.
    const std::string value = c.value;
    EXPECT_EQ(read_before_cursor(&value), text(c.bound)) << c.value;
  }
  EXPECT_EQ(read_before_cursor(nullptr), std::nullopt);
}

TEST(ReadRfc3339MicrosTest, DigitsPastTheMicrosecondDroppedOrRoundedUp) {
  struct Case {
    const char* value;
    std::int64_t dropped;  // microseconds past 2026-01-01T07:00:00Z
    std::int64_t rounded;
  };
  // Rounding up adds one microsecond if any digit past the sixth is not zero, however far out: a 1
  // in the 21st place turns 0 into 1, while 123456000 stays at 123456. With .9999999 the result is
  // 1000000, a full second. The rows with offsets name times in the same second, 07:00:00 UTC.
  const Case cases[] = {
      {"2026-01-01T07:00:00.123456Z", 123456, 123456},       {"2026-01-01T07:00:00.1234561Z", 123456, 123457},
      {"2026-01-01T07:00:00.123000001Z", 123000, 123001},    {"2026-01-01T07:00:00.1230000Z", 123000, 123000},
      {"2026-01-01T07:00:00.123456000Z", 123456, 123456},    {"2026-01-01T07:00:00.000000000000000000001Z", 0, 1},
      {"2026-01-01T07:00:00.9999999Z", 999999, 1000000},     {"2026-01-01T10:00:00.123000001+03:00", 123000, 123001},
      {"2026-01-01T06:30:00.1234565-00:30", 123456, 123457},
  };
  // Midnight of that day is 1767225600 seconds after the epoch, and seven hours add 25200. The LL
  // suffix keeps the product in 64 bits.
  const std::int64_t base = 1767250800LL * 1000000;  // 2026-01-01T07:00:00Z
  for (const auto& c : cases) {
    // Without the third argument the extra digits are dropped, so rounding up has to be asked for.
    EXPECT_EQ(read_rfc3339_micros(c.value), base + c.dropped) << c.value;
    EXPECT_EQ(read_rfc3339_micros(c.value, false, SubMicros::round_up), base + c.rounded) << c.value;
  }
  // A point with no digits after it is refused in the rounding mode too, not read as a zero
  // fraction.
  EXPECT_EQ(read_rfc3339_micros("2026-01-01T07:00:00.Z", false, SubMicros::round_up), std::nullopt);
}

TEST(ReadBeforeCursorTest, UnicodeMinusSignOnlyWhereAsked) {
  struct Case {
    const char* value;
    const char* plain;    // nullptr: ignored
    const char* unicode;  // with the U+2212 minus allowed
  };
  // U+2212 takes three bytes in UTF-8. The last row holds only the first two, so the reader must
  // not match a part of the sign or read past the end. The last three rows are refused even with
  // the flag, and the rows with ASCII signs read the same either way.
  const Case cases[] = {
      {"2026-03-04T00:10:00\u221200:30", nullptr, "2026-03-04 00:40:00.000000"},
      {"2026-03-04T00:10:00-00:30", "2026-03-04 00:40:00.000000", "2026-03-04 00:40:00.000000"},
      {"2026-03-04T00:10:00+00:30", "2026-03-03 23:40:00.000000", "2026-03-03 23:40:00.000000"},
      // Other dashes stay refused.
      {"2026-03-04T00:10:00\u201300:30", nullptr, nullptr},
      {"2026-03-04T00:10:00\u2212", nullptr, nullptr},
      {"2026-03-04T00:10:00\xe2\x88", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const std::string value = c.value;
    EXPECT_EQ(read_before_cursor(&value), text(c.plain)) << c.value;
    EXPECT_EQ(read_before_cursor(&value, true), text(c.unicode)) << c.value;
  }
}

TEST(QueryMapTest, FormDecodingAndTheLastValueOfAName) {
  platform::http::Request request;
  // The plus sign of the offset has to be sent as %2B, because form decoding turns a bare + into a
  // blank, as x=a+b shows.
  request.query = "before=2026-01-01T00:00:00%2B01:00&limit=5&limit=7&scope=&x=a+b";
  const QueryMap query = query_map(request);
  // This stops the test before the next line reads through a null pointer.
  ASSERT_NE(query_value(query, "before"), nullptr);
  EXPECT_EQ(*query_value(query, "before"), "2026-01-01T00:00:00+01:00");
  EXPECT_EQ(*query_value(query, "limit"), "7");
  // A name with an empty value is present and gives an empty string; a name that does not occur
  // gives a null pointer, as for projectId below.
  EXPECT_EQ(*query_value(query, "scope"), "");
  EXPECT_EQ(*query_value(query, "x"), "a b");
  EXPECT_EQ(query_value(query, "projectId"), nullptr);

  // One bad value empties the whole map: before=x is valid by itself but is lost as well, so a
  // route sees a query without parameters.
  request.query = "limit=%FF&before=x";  // not UTF-8 once decoded: as if empty
  EXPECT_TRUE(query_map(request).empty());
}

}  // namespace
}  // namespace kovra

/*
 * Pins the UTC formatters and the civil-day conversions to known instants. The formatters take
 * counts since 1970 in milliseconds or microseconds, and the day functions are checked against
 * each other as inverses.
 */
#include "text/time.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace text = platform::text;

namespace {

TEST(UtcStamps, AllFourFormsRoundDown) {
  // 2026-01-02T03:04:05.678901Z
  const std::int64_t micros = 1767323045678901;
  EXPECT_EQ(text::utc_iso_millis(micros / 1000), "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(text::utc_sql_millis(micros / 1000), "2026-01-02 03:04:05.678");
  EXPECT_EQ(text::utc_iso_micros(micros), "2026-01-02T03:04:05.678901Z");
  EXPECT_EQ(text::utc_sql_micros(micros), "2026-01-02 03:04:05.678901");
}

TEST(UtcStamps, CalendarEdges) {
  struct Case {
    std::int64_t millis;
    const char* iso;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {4107542399999, "2100-02-28T23:59:59.999Z"},  // 2100 is not a leap year
      {-62135596800000, "0001-01-01T00:00:00.000Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::utc_iso_millis(c.millis), c.iso) << c.millis;
  // One microsecond before the epoch must borrow from the previous second, giving .999999 of
  // 23:59:59; plain division towards zero would leave a negative fraction.
  EXPECT_EQ(text::utc_iso_micros(-1), "1969-12-31T23:59:59.999999Z");
}

TEST(CivilDays, RoundTripAcrossErasAndLeapDays) {
  EXPECT_EQ(text::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(text::days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(text::days_from_civil(1, 1, 1), -719162);
  // The days sit at edges: 11016 and 11017 are 29 February and 1 March 2000, 47541 is 1 March
  // 2100, and 2932896 is 31 December 9999.
  for (std::int64_t days : {-719162LL, -1LL, 0LL, 11016LL, 11017LL, 47541LL, 2932896LL}) {
    const auto date = text::civil_from_days(days);
    EXPECT_EQ(text::days_from_civil(date.year, date.month, date.day), days) << days;
  }
  const auto leap = text::civil_from_days(11016);
  EXPECT_EQ(leap.year, 2000);
  EXPECT_EQ(leap.month, 2u);
  EXPECT_EQ(leap.day, 29u);
}

}  // namespace

// The current unix time, and UTC calendar dates and time stamps from it.
#include "text/time.h"

#include <chrono>
#include <cstdio>

namespace platform::text {

namespace {

// Reads the system clock in a chosen unit and turns unix time into UTC dates and stamps by integer
// arithmetic. The two date conversions count years from 1 March in eras of 400 years, or 146097
// days, which puts the leap day at the end of a year. The stamp functions share one formatter,
// which splits the value into whole days and a rest, gets the date from the day count and prints
// both.
template <class Unit>
std::int64_t now_in() {
  using namespace std::chrono;
  return static_cast<std::int64_t>(duration_cast<Unit>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

std::int64_t now_seconds() { return now_in<std::chrono::seconds>(); }
std::int64_t now_millis() { return now_in<std::chrono::milliseconds>(); }
std::int64_t now_micros() { return now_in<std::chrono::microseconds>(); }

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: year -1 lands in era -1
  // as year 399, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March, with March as month 0. For 1 May this is (153 * 2 + 2) / 5 = 61, the 31
  // days of March plus the 30 of April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing. The last day of an era, 146096, gives (146096 - 100 +
  // 4 - 1) / 365 = 399, where a plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

namespace {

// `value` counts `per_second` units since the epoch; the fraction has `digits` digits.
std::string format_utc(std::int64_t value, std::int64_t per_second, int digits, bool iso) {
  const std::int64_t per_day = 86400 * per_second;
  std::int64_t days = value / per_day;
  std::int64_t rest = value % per_day;
  // Before 1970 the remainder is negative and is borrowed from the previous day: -1 ms becomes day
  // -1 with 86399999 ms, thus 23:59:59.999 on 1969-12-31.
  if (rest < 0) {
    rest += per_day;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  const std::int64_t seconds = rest / per_second;
  // PostgreSQL reads the years up to 0 as years before Christ: year 0 is 1 BC.
  const bool before_christ = !iso && date.year <= 0;
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u%c%02lld:%02lld:%02lld.%0*lld%s",
                static_cast<long long>(before_christ ? 1 - date.year : date.year), date.month, date.day,
                iso ? 'T' : ' ', static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                static_cast<long long>(seconds % 60), digits, static_cast<long long>(rest % per_second),
                iso ? "Z" : (before_christ ? " BC" : ""));
  return buffer;
}

}  // namespace

std::string utc_iso_millis(std::int64_t unix_millis) { return format_utc(unix_millis, 1000, 3, true); }
std::string utc_sql_millis(std::int64_t unix_millis) { return format_utc(unix_millis, 1000, 3, false); }
std::string utc_iso_micros(std::int64_t unix_micros) { return format_utc(unix_micros, 1000000, 6, true); }
std::string utc_sql_micros(std::int64_t unix_micros) { return format_utc(unix_micros, 1000000, 6, false); }

}  // namespace platform::text

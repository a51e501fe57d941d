// The current unix time, and UTC calendar dates and time stamps of the proleptic Gregorian
// calendar from unix time.
#pragma once

#include <cstdint>
#include <string>

namespace platform::text {

// The system clock's unix time in seconds, milliseconds or microseconds, rounded down.
std::int64_t now_seconds();
std::int64_t now_millis();
std::int64_t now_micros();

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
};

// Days since 1970-01-01 of a date, and the date of such a day count.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t days);

// Time stamps of unix time in milliseconds or microseconds, rounded down to the unit:
//   utc_iso_millis  "2026-01-02T03:04:05.678Z"
//   utc_sql_millis  "2026-01-02 03:04:05.678"     (a timestamp parameter)
//   utc_iso_micros  "2026-01-02T03:04:05.678901Z"
//   utc_sql_micros  "2026-01-02 03:04:05.678901"
// Years below 1000 have four digits with leading zeros, later ones as many as they need. The SQL
// forms write the years up to 0 as PostgreSQL reads them: year 0 is "0001-... BC", -1 "0002-... BC".
std::string utc_iso_millis(std::int64_t unix_millis);
std::string utc_sql_millis(std::int64_t unix_millis);
std::string utc_iso_micros(std::int64_t unix_micros);
std::string utc_sql_micros(std::int64_t unix_micros);

}  // namespace platform::text

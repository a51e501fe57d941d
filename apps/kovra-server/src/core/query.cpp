// Readers of query-string values shared by the list routes: the query map, "limit" and "before".
#include "core/query.h"

#include "core/js.h"
#include "core/trim.h"
#include "http/url.h"
#include "text/time.h"

#include <cmath>

namespace kovra {

namespace {

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table; the caller tests the month first.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

}  // namespace

QueryMap query_map(const platform::http::Request& request) {
  QueryMap out;
  auto pairs = platform::http::parse_form(request.query);
  if (!pairs) return out;
  // A name or value holding U+0000 makes the query unreadable, as a value that is not UTF-8 does.
  for (const auto& [name, value] : *pairs) {
    // out is still empty at this point: the whole query is checked before the first pair is
    // stored, so one bad pair drops all of them.
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return out;
  }
  // Assigning through operator[] lets a later pair overwrite an earlier one of the same name.
  for (auto& [name, value] : *pairs) out[std::move(name)] = std::move(value);
  return out;
}

const std::string* query_value(const QueryMap& query, const std::string& name) {
  auto it = query.find(name);
  return it == query.end() ? nullptr : &it->second;
}

std::int64_t read_limit(const std::string* text, std::int64_t fallback, std::int64_t maximum) {
  if (!text) return fallback;
  std::string_view trimmed = trim_unicode_ws(*text);
  if (trimmed.empty()) return fallback;
  std::optional<double> number = read_decimal_number(trimmed);
  // An overflowing text such as "1e999" reads as infinity and therefore gives the fallback, not
  // the maximum.
  if (!number || !std::isfinite(*number)) return fallback;
  double floored = std::floor(*number);
  // Both bounds are tested while the value is still a double, because converting one outside the
  // 64-bit range is undefined. "25.9" gives 25, and "0.5" floors to 0 and gives 1.
  if (floored < 1) return 1;
  if (floored > static_cast<double>(maximum)) return maximum;
  return static_cast<std::int64_t>(floored);
}

std::optional<std::int64_t> read_rfc3339_micros(std::string_view s, bool unicode_minus, SubMicros sub_micros) {
  std::size_t i = 0;
  // Reads exactly count ASCII digits at i, and moves i past them on success alone.
  auto digits = [&](std::size_t count, int& out) {
    if (i + count > s.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < count; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += count;
    return true;
  };
  auto literal = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !literal('-') || !digits(2, month) || !literal('-') || !digits(2, day)) return std::nullopt;
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return std::nullopt;
  ++i;
  if (!digits(2, hour) || !literal(':') || !digits(2, minute) || !literal(':') || !digits(2, second)) {
    return std::nullopt;
  }
  std::int64_t micros = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    int taken = 0;
    // Digits past the sixth are consumed but not added to micros, so a long fraction cannot
    // overflow it. With ".1234567" micros is 123456 and the 7 sets finer, which makes it 123457
    // under round_up.
    bool finer = false;  // a non-zero digit past the sixth
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (taken < 6) {
        micros = micros * 10 + (s[i] - '0');
        ++taken;
      } else if (s[i] != '0') {
        finer = true;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
    // Pads a short fraction to microseconds: ".5" becomes 500000.
    for (; taken < 6; ++taken) micros *= 10;
    // This may reach 1000000, as ".9999999" does; the final sum then carries it into the next
    // second.
    if (finer && sub_micros == SubMicros::round_up) ++micros;
  }
  int offset_minutes = 0;
  if (i >= s.size()) return std::nullopt;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-' || (unicode_minus && s.substr(i, 3) == "\u2212")) {
    int sign = s[i] == '+' ? 1 : -1;
    // U+2212 takes three bytes in UTF-8, against one for the ASCII signs.
    i += s[i] == '+' || s[i] == '-' ? 1 : 3;
    int oh, om;
    if (!digits(2, oh) || !literal(':') || !digits(2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The order matters: the month is known to be in range before days_in_month uses it as an index.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month)) {
    return std::nullopt;
  }
  // A leap second (:60) reads as the first moment of the next second.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

  // The offset is subtracted to reach UTC: 12:00:00+02:00 becomes 10:00:00. An offset may push the
  // result into the neighbouring day or year, which needs no special case in plain seconds.
  const std::int64_t seconds =
      platform::text::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - static_cast<std::int64_t>(offset_minutes) * 60;
  return seconds * 1000000 + micros;
}

std::optional<std::string> read_before_cursor(const std::string* text, bool unicode_minus) {
  if (!text) return std::nullopt;
  // Year 0000 passes the reader, and "0001-01-01T00:00:00+01:00" lands an hour before year 1; both
  // are then raised to the lower bound below.
  const std::optional<std::int64_t> micros = read_rfc3339_micros(*text, unicode_minus, SubMicros::round_up);
  if (!micros) return std::nullopt;
  // Every message is younger than the first year of the era: an earlier cursor lists nothing,
  // as the first moment of year 1 does.
  if (*micros < platform::text::days_from_civil(1, 1, 1) * 86400 * 1000000) return std::string("0001-01-01 00:00:00");
  return platform::text::utc_sql_micros(*micros);
}

}  // namespace kovra

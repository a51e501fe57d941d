// Due dates and sprint dates: the broad ISO 8601 pattern of the input rules and the reading that
// turns a text into a UTC instant.
#include "tasks/due_dates.h"

#include "core/body.h"
#include "core/field_errors.h"
#include "core/js.h"
#include "core/pattern.h"
#include "core/trim.h"
#include "text/local_time.h"
#include "text/time.h"

namespace kovra {

// Checks and reads date texts, turning them into unix milliseconds in UTC, and builds the SQL that
// prints a stored date. There are two separate levels: a broad pattern that only says yes or no,
// and a narrower one whose captured groups convert_due_date_text computes with. Passing the first
// does not mean that the second can read the text: "2024-W05" matches the broad pattern but gives
// no instant. parse_due_date and body_optional_date build on the conversion and turn an unreadable
// value into a field error.
const char* const ISO_DATE_PATTERN =
    R"(^([\+-]?\d{4}(?!\d{2}\b))((-?)((0[1-9]|1[0-2])(\3([12]\d|0[1-9]|3[01]))?|W([0-4]\d|5[0-3])(-?[1-7])?|(00[1-9]|0[1-9]\d|[12]\d{2}|3([0-5]\d|6[1-6])))([T\s]((([01]\d|2[0-3])((:?)[0-5]\d)?|24:?00)([\.,]\d+(?!:))?)?(\17[0-5]\d([\.,]\d+)?)?([zZ]|([\+-])([01]\d|2[0-3]):?([0-5]\d)?)?)?)?$)";

// The groups are 1 year, 2 month, 3 day, 4 hour, 5 minute, 6 second, 7 fraction and 8 zone;
// convert_due_date_text uses these numbers, so a new capturing group would shift them. An hour
// needs its minutes, and a year has four digits or a sign and six.
const char* const ISO_DATE_PARTS_PATTERN =
    R"(^([+-]\d{6}|\d{4})(?:-(\d{2})(?:-(\d{2}))?)?(?:[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?\s*([zZ]|[+-]\d{2}(?::?\d{2})?)?$)";

namespace {

// Both patterns: UTF-8 subjects, ASCII \d and \s, "$" only at the very end.
constexpr PatternOptions DATE_PATTERN_OPTIONS{
    .utf = true, .ucp = false, .dollar_end_only = true, .unset_backref_matches_empty = true, .match_limit = 1'000'000};

const CompiledPattern& parts_pattern() {
  static const CompiledPattern pattern(ISO_DATE_PARTS_PATTERN, DATE_PATTERN_OPTIONS);
  return pattern;
}

// The calendar: the years -262143 to 262142.
constexpr std::int64_t MIN_YEAR = -262143;
constexpr std::int64_t MAX_YEAR = 262142;
constexpr std::int64_t DAY_MS = 86'400'000;
const std::int64_t MIN_MILLIS = platform::text::days_from_civil(MIN_YEAR, 1, 1) * DAY_MS;
// The last millisecond of MAX_YEAR, found as the start of the following year minus one.
const std::int64_t MAX_MILLIS = (platform::text::days_from_civil(MAX_YEAR + 1, 1, 1) * DAY_MS) - 1;
// The instants of the UTC years 0000 to 9999: those whose answer, with its four-digit year, reads
// back as the same instant.
const std::int64_t FIRST_KEPT_MILLIS = platform::text::days_from_civil(0, 1, 1) * DAY_MS;
const std::int64_t LAST_KEPT_MILLIS = (platform::text::days_from_civil(10000, 1, 1) * DAY_MS) - 1;

// The value of a group of ASCII digits (at most seven: no overflow), optionally signed.
std::int64_t read_number(std::string_view digits) {
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  std::int64_t value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return negative ? -value : value;
}

// A group that took no part in the match may be empty or lie beyond the end of the list; both give
// the fallback.
std::int64_t group_or(const PatternCaptures& groups, std::size_t index, std::int64_t fallback) {
  return index < groups.size() && groups[index] ? read_number(*groups[index]) : fallback;
}

}  // namespace

// Back references make the separators consistent: "2024-05-01" and "20240501" match, "2024-0501"
// does not. "202405" is refused by the lookahead after the year.
bool matches_iso_date_pattern(std::string_view text) {
  static const CompiledPattern pattern(ISO_DATE_PATTERN, DATE_PATTERN_OPTIONS);
  return pattern.matches(text);
}

bool is_iso_date_string(const json::Value* value) {
  return value && value->is_string() && matches_iso_date_pattern(value->get_ref<const std::string&>());
}

std::optional<std::int64_t> convert_due_date_text(std::string_view text) {
  const auto groups = parts_pattern().match(trim_unicode_ws(text));
  if (!groups) return std::nullopt;
  const PatternCaptures& g = *groups;

  const std::int64_t year = read_number(*g[1]);
  // Missing parts take their lowest value, so "2024" reads as 1 January 2024, 00:00.
  const std::int64_t month = group_or(g, 2, 1);
  const std::int64_t day = group_or(g, 3, 1);
  const std::int64_t hour = group_or(g, 4, 0);
  const std::int64_t minute = group_or(g, 5, 0);
  const std::int64_t second = group_or(g, 6, 0);
  std::int64_t millis = 0;
  if (g.size() > 7 && g[7]) {
    // Cuts or pads the fraction to three digits, without rounding: "5" becomes 500 and "123987"
    // becomes 123.
    std::string digits(g[7]->substr(0, 3));
    digits.resize(3, '0');
    millis = read_number(digits);
  }

  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 59) return std::nullopt;
  // Hour 24 is accepted only as exact midnight and leads to the next day: 1 May 24:00 becomes 2
  // May 00:00.
  if (hour == 24 && (minute != 0 || second != 0 || millis != 0)) return std::nullopt;
  if (year < MIN_YEAR || year > MAX_YEAR) return std::nullopt;

  // Counts on from the first of the month, so a day past its end runs into the next one: 30
  // February 2024 becomes 1 March.
  const std::int64_t days = platform::text::days_from_civil(year, static_cast<unsigned>(month), 1) + (day - 1);
  const std::int64_t local = days * DAY_MS + ((hour * 60 + minute) * 60 + second) * 1000 + millis;

  std::int64_t instant = local;
  const bool has_zone = g.size() > 8 && g[8];
  if (has_zone && (*g[8] == "Z" || *g[8] == "z")) {
    instant = local;
  } else if (has_zone) {
    std::string digits;
    for (char c : g[8]->substr(1)) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    const std::int64_t hours = read_number(digits.substr(0, 2));
    const std::int64_t minutes = digits.size() > 2 ? read_number(digits.substr(2, 2)) : 0;
    const std::int64_t offset = (hours * 60 + minutes) * 60'000;
    // A zone ahead of UTC is subtracted: 12:00+03:00 has an offset of 10,800,000 ms and becomes
    // 09:00 UTC.
    instant = (*g[8])[0] == '-' ? local + offset : local - offset;
  } else if (g.size() > 4 && g[4]) {
    const auto utc = platform::text::local_wall_to_unix_millis(local);
    if (!utc) return std::nullopt;
    instant = *utc;
  }
  // Checked again because the offset can push an instant past the year limits tested above.
  if (instant < MIN_MILLIS || instant > MAX_MILLIS) return std::nullopt;
  return instant;
}

std::int64_t parse_due_date(const json::Value& value, std::string_view field) {
  if (value.is_string()) {
    const auto instant = convert_due_date_text(value.get_ref<const std::string&>());
    // Narrower than the conversion's own range, and tested on the UTC instant:
    // 9999-12-31T23:00-02:00 falls into year 10000 and is refused.
    if (instant && *instant >= FIRST_KEPT_MILLIS && *instant <= LAST_KEPT_MILLIS) return *instant;
  }
  throw invalid_field(field);
}

std::optional<std::int64_t> body_optional_date(const json::Value& body, std::string_view key) {
  const json::Value* value = find_member(body, key);
  // A value that js_truthy turns down counts as not given. Anything else must be a readable date,
  // so a number that passes ends in the field error.
  if (!js_truthy(value)) return std::nullopt;
  return parse_due_date(*value, key);
}

// Years outside 1 to 9999 are spelled out by hand: 10000 gives "+010000", an extracted -1 gives
// "0000" and -2 gives "-000001". The column is inserted as it stands, so it must already be valid,
// quoted SQL.
std::string due_date_sql(std::string_view column) {
  // "@" stands for the column. PostgreSQL counts the years before 1 as 1 BC, 2 BC, ...; its
  // extract gives them as -1, -2, ...
  static constexpr std::string_view FORM = R"((CASE
      WHEN @ >= '0001-01-01'::timestamp AND @ < '10000-01-01'::timestamp
        THEN to_char(@, 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"')
      ELSE (CASE WHEN @ >= '10000-01-01'::timestamp THEN '+' || lpad(extract(year FROM @)::bigint::text, 6, '0')
                 WHEN extract(year FROM @) = -1 THEN '0000'
                 ELSE '-' || lpad((-1 - extract(year FROM @))::bigint::text, 6, '0') END)
           || to_char(@, '-MM-DD"T"HH24:MI:SS.MS"Z"') END))";
  std::string out;
  for (char c : FORM) {
    if (c == '@') {
      out += column;
    } else {
      out += c;
    }
  }
  return out;
}

std::string timestamp_param(std::int64_t unix_millis) { return platform::text::utc_sql_millis(unix_millis); }

}  // namespace kovra

// Due dates and sprint dates: the broad ISO 8601 pattern of the input rules and the narrower
// reading that turns a text into a UTC instant (a date alone is midnight UTC, a date-time
// without zone is local time of the machine).
#pragma once

#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra {

namespace json = platform::json;

// The validation pattern (look-ahead and back-references) and the conversion pattern, as texts.
extern const char* const ISO_DATE_PATTERN;
extern const char* const ISO_DATE_PARTS_PATTERN;

// The whole text matches ISO_DATE_PATTERN (JavaScript's reading of it: ASCII classes, "$" only
// at the end, a reference to a group that took no part matches nothing); false past 1,000,000
// backtracking steps.
bool matches_iso_date_pattern(std::string_view text);
// A JSON string that matches; false for an absent value (nullptr), null and other types.
bool is_iso_date_string(const json::Value* value);

// The instant of a date text in unix milliseconds, none for "Invalid Date".
std::optional<std::int64_t> convert_due_date_text(std::string_view text);

// The instant of the JSON value the client sent as `field`; a non-string or a text that does
// not convert (JavaScript's Date reads none of them either: week and ordinal dates, a signed
// four-digit year, the basic form, a local time the clock skips, ...) throws the 400
// VALIDATION_ERROR naming `field`: the client's mistake, never the server's. So does an instant
// outside the UTC years 0000 to 9999 (an offset or 24:00 carries 9999-12-31 past them), which the
// four-digit year of the answers cannot write.
std::int64_t parse_due_date(const json::Value& value, std::string_view field);

// None for an absent or falsy member; otherwise parse_due_date of it, as `key`.
std::optional<std::int64_t> body_optional_date(const json::Value& body, std::string_view key);

// The answer's text of a date column the client sets (null stays null): as iso_timestamp_sql
// writes it, "2026-03-01T00:00:00.000Z", but with the year as JavaScript's toISOString writes it:
// "0000" for the year before 1 (PostgreSQL's 1 BC, whose year to_char writes "0001"), a sign and
// six digits before 0000 and after 9999.
std::string due_date_sql(std::string_view column);

// A timestamp parameter of an instant ("YYYY-MM-DD HH:MM:SS.mmm", BC years as PostgreSQL
// reads them).
std::string timestamp_param(std::int64_t unix_millis);

}  // namespace kovra

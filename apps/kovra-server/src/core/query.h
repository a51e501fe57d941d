// Readers of query-string values shared by the list routes: the query map, "limit" and "before".
#pragma once

#include "http/types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kovra {

using QueryMap = std::unordered_map<std::string, std::string>;

// The query string as a map (a repeated name keeps its last value); a query that cannot be read
// (malformed, not UTF-8, or holding U+0000) counts as empty.
QueryMap query_map(const platform::http::Request& request);
// The value of `name`, or null when the query does not name it.
const std::string* query_value(const QueryMap& query, const std::string& name);

// "limit": the value trimmed of Unicode white space, read as a decimal number and floored, then
// held to 1..maximum; `fallback` when absent, blank, not a number or not finite.
std::int64_t read_limit(const std::string* text, std::int64_t fallback, std::int64_t maximum);

// What becomes of fraction digits past the sixth: dropped, or, when one of them is not zero,
// the reading moves up to the next microsecond (the first microsecond not before the instant).
enum class SubMicros { drop, round_up };

// An RFC 3339 date-time (YYYY-MM-DD, "T", "t" or a blank, hh:mm:ss, an optional fraction, then
// "Z", "z" or +hh:mm / -hh:mm, nothing after; a leap second :60 reads as the next second) as unix
// microseconds; none when the text does not read so.
std::optional<std::int64_t> read_rfc3339_micros(std::string_view text, bool unicode_minus = false,
                                                SubMicros sub_micros = SubMicros::drop);

// "before": an RFC 3339 date-time (YYYY-MM-DD, "T", "t" or a blank, hh:mm:ss, an optional
// fraction, then "Z", "z" or +hh:mm / -hh:mm, nothing after) as a UTC timestamp parameter with
// microseconds; none when the text does not read so. A fraction finer than a microsecond rounds
// the bound up, so "strictly earlier than the cursor" keeps every row earlier than its instant. With `unicode_minus`
// the offset's sign may also be U+2212 MINUS SIGN.
std::optional<std::string> read_before_cursor(const std::string* text, bool unicode_minus = false);

}  // namespace kovra

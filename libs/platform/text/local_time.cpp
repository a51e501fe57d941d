// UTC offsets of the local time zone, and local wall-clock times turned back into unix time across
// daylight-saving changes.
#include "text/local_time.h"

#include <time.h>

#include <algorithm>
#include <limits>

namespace platform::text {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::optional<std::int64_t> offset_at(std::int64_t unix_seconds) {
  if (unix_seconds < std::numeric_limits<time_t>::min() || unix_seconds > std::numeric_limits<time_t>::max()) {
    return std::nullopt;
  }
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm parts {};
  if (!localtime_r(&t, &parts)) return std::nullopt;
  return static_cast<std::int64_t>(parts.tm_gmtoff);
}

}  // namespace

std::optional<std::int64_t> local_utc_offset_seconds(std::int64_t unix_seconds) {
  // tzset reads TZ again and checks whether the zone file changed; localtime_r alone would keep
  // the zone of its first call.
  tzset();
  return offset_at(unix_seconds);
}

LocalInstants local_wall_instants(std::int64_t wall_millis) {
  tzset();
  const std::int64_t wall = floor_div(wall_millis, 1000);
  const std::int64_t millis = wall_millis - wall * 1000;
  // The instant lies within a day of the wall reading (offsets stay below 24 hours), so the
  // offsets in force a day before and a day after are the candidates: a reading is valid with an
  // offset when that offset is the one in force at the instant it gives.
  constexpr std::int64_t DAY = 86400;
  LocalInstants out;
  for (std::int64_t probe : {wall - DAY, wall + DAY}) {
    const auto offset = offset_at(probe);
    if (!offset) continue;
    const std::int64_t instant = wall - *offset;
    const auto in_force = offset_at(instant);
    if (!in_force || *in_force != *offset) continue;
    const std::int64_t at = instant * 1000 + millis;
    if (out.count == 0) {
      out.earlier = at;
      out.count = 1;
    } else if (at != out.earlier) {
      out.later = std::max(at, out.earlier);
      out.earlier = std::min(at, out.earlier);
      out.count = 2;
    }
  }
  return out;
}

std::optional<std::int64_t> local_wall_to_unix_millis(std::int64_t wall_millis) {
  const LocalInstants instants = local_wall_instants(wall_millis);
  if (instants.count == 0) return std::nullopt;
  return instants.earlier;
}

}  // namespace platform::text

// The machine's local time zone on the system's time-zone database: the zone that TZ names when it
// is set and not empty (a leading ":" ignored; a name the database does not know reads as UTC, as
// the C library reads it), otherwise the system's zone (UTC when it cannot be found). TZ is read
// again at every call. A local wall-clock reading is written as the unix time that the same
// calendar date and clock reading would have in UTC.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::text {

// The instants, in unix milliseconds, at which the local clock shows `wall_millis`: one for an
// ordinary reading, none for a reading the clock skips (a change forward), two for one it shows
// twice (a change back), the earlier first.
struct LocalInstants {
  std::size_t count = 0;
  std::int64_t earlier = 0;  // when count >= 1
  std::int64_t later = 0;    // when count == 2
};
LocalInstants local_wall_instants(std::int64_t wall_millis);

}  // namespace platform::text

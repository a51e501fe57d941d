// The machine's local time zone with its daylight-saving rules: TZ of the environment when set,
// otherwise /etc/localtime, looked up again at every call (a changed zone counts from the next
// call). Times are unix time; a local wall-clock time is written as the unix time that the same
// calendar date and clock reading would have in UTC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform::text {

// The offset from UTC, in seconds east, in force at `unix_seconds`; none when the system cannot
// represent that instant.
std::optional<std::int64_t> local_utc_offset_seconds(std::int64_t unix_seconds);

// The instant at which the local clock shows `wall_millis`. None for a reading the clock skips
// (a change forward); for one it shows twice (a change back) the earlier instant, the one with
// the offset in force before the change.
std::optional<std::int64_t> local_wall_to_unix_millis(std::int64_t wall_millis);

// Every instant, in unix milliseconds, at which the local clock shows `wall_millis`: one for an
// ordinary reading, none for a reading the clock skips (a change forward), two for one it shows
// twice (a change back), the earlier first.
struct LocalInstants {
  std::size_t count = 0;
  std::int64_t earlier = 0;  // when count >= 1
  std::int64_t later = 0;    // when count == 2
};
LocalInstants local_wall_instants(std::int64_t wall_millis);

}  // namespace platform::text

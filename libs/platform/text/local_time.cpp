#include "text/local_time.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <string_view>

#include <date/tz.h>

namespace platform::text {

namespace {

const date::time_zone* utc_zone() {
  static const date::time_zone* zone = date::locate_zone("UTC");
  return zone;
}

const date::time_zone* local_zone() {
  try {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
      std::string_view name = tz;
      if (name.front() == ':') name.remove_prefix(1);
      try {
        return date::locate_zone(name);
      } catch (const std::exception&) {
        return utc_zone();
      }
    }
    return date::current_zone();
  } catch (const std::exception&) {
    return utc_zone();
  }
}

}  // namespace

LocalInstants local_wall_instants(std::int64_t wall_millis) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const date::local_time<milliseconds> wall{milliseconds(wall_millis)};
  const date::local_info info = local_zone()->get_info(date::floor<seconds>(wall));
  const auto instant = [&](const date::sys_info& in_force) {
    return (wall.time_since_epoch() - milliseconds(in_force.offset)).count();
  };
  switch (info.result) {
    case date::local_info::unique: return {1, instant(info.first), 0};
    case date::local_info::ambiguous: return {2, instant(info.first), instant(info.second)};
    default: return {};
  }
}

}  // namespace platform::text

// The projects router: projects, unread totals, the channel tree and read marks, channels,
// channel categories and the channel message routes, all under
// /organizations/{organizationId}/projects. Also the small time and text rules its handlers share
// with other modules.
#pragma once

#include "core/state.h"
#include "http/router.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kovra {

// The 24 method and path pairs; every path answers the methods it does not list like an
// unmatched path (404 NotFoundBody), never with 405.
platform::http::Router projects_router(const AppState& state);

// How long a deleted project, category or channel stays in the recycle bin: 30 days.
inline constexpr std::int64_t RECYCLE_BIN_MILLIS = 2592000LL * 1000LL;

// The purge time of something deleted at `deleted_at_millis` (milliseconds since 1970, UTC).
inline std::int64_t purge_at_from_now(std::int64_t deleted_at_millis) { return deleted_at_millis + RECYCLE_BIN_MILLIS; }

// "2026-09-02T08:05:09.042Z" for milliseconds since 1970 (UTC); also usable as a timestamp
// parameter, which ignores the trailing zone letter.
std::string format_iso_millis(std::int64_t unix_millis);

}  // namespace kovra

// The reading side of the activity feed: the caller's entries in an organization with their
// unread count, and marking entries read.
#pragma once

#include "core/state.h"
#include "http/router.h"

#include <cstdint>
#include <string>

namespace kovra {

// GET /organizations/{organizationId}/activity, POST .../activity/read and
// POST .../activity/{activityId}/read.
platform::http::Router activity_router(const AppState& state);

// The condition that keeps an "Activity" row `a` whose project (if any) still has its recipient
// as a member and is not in the recycle bin.
extern const char* const ACTIVITY_VISIBLE_SQL;

// The feed's page size from the "limit" query value (nullptr when absent): Number(limit), 60
// when that is 0 or not a number, then held to 1..200 and truncated toward zero.
std::int64_t activity_page_size(const std::string* limit);

}  // namespace kovra

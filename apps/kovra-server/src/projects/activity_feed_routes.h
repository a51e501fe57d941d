// The reading side of the activity feed: the caller's entries in an organization with their
// unread count, and marking entries read.
#pragma once

#include "core/state.h"
#include "http/router.h"

namespace kovra {

// GET /organizations/{organizationId}/activity, POST .../activity/read and
// POST .../activity/{activityId}/read.
platform::http::Router activity_router(const AppState& state);

}  // namespace kovra

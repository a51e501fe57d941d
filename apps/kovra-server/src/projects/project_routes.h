// The projects router: projects, unread totals, the channel tree and read marks, channels,
// channel categories and the channel message routes, all under
// /organizations/{organizationId}/projects.
#pragma once

#include "core/state.h"
#include "http/router.h"

namespace kovra {

// The 24 method and path pairs; every path answers the methods it does not list like an
// unmatched path (404 NotFoundBody), never with 405.
platform::http::Router projects_router(const AppState& state);

}  // namespace kovra

// Project screenshots: a gallery of uploaded images per project, each with its taker, an optional
// caption and release, and the time it was taken.
#pragma once

#include "core/state.h"
#include "http/router.h"
#include "json/json.h"

#include <string>

namespace kovra {

namespace json = platform::json;

// Membership of that live project of that organization (404 PROJECT_NOT_FOUND), then whether the
// caller holds channel.manage there.
bool screenshot_project_access(const AppState& state, const std::string& organization_id, const std::string& project_id,
                               const std::string& user_id);
// The ScreenshotJson of a screenshot of the project; 404 SCREENSHOT_NOT_FOUND otherwise.
json::Value require_screenshot(const AppState& state, const std::string& project_id, const std::string& screenshot_id);

// The screenshot routes.
platform::http::Router screenshots_router(const AppState& state);

}  // namespace kovra

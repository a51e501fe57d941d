// Project screenshots: a gallery of uploaded images per project, each with its taker, an optional
// caption and release, and the time it was taken.
#pragma once

#include "core/clock.h"
#include "core/state.h"
#include "http/router.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kovra {

namespace json = platform::json;

// Membership of that live project of that organization (404 PROJECT_NOT_FOUND), then whether the
// caller holds channel.manage there.
bool screenshot_project_access(const AppState& state, const std::string& organization_id, const std::string& project_id,
                               const std::string& user_id);
// The ScreenshotJson of a screenshot of the project; 404 SCREENSHOT_NOT_FOUND otherwise.
json::Value require_screenshot(const AppState& state, const std::string& project_id, const std::string& screenshot_id);
// ScreenshotJson of the "ProjectScreenshot" row aliased x.
const std::string& screenshot_json_sql();

// Number() of a JSON value (nullptr: absent, which is NaN).
double js_number(const json::Value* value);
// A caption as stored: String() of the value with every run of white space (and U+FEFF) one blank,
// trimmed, cut to 500 UTF-16 units; none for an absent or null value and for what ends up empty.
std::optional<std::string> normalize_caption(const json::Value* value);
// When a picture was taken, in unix milliseconds: the text as an RFC 3339 time, a bare date
// (midnight UTC) or a local date and time (the local zone's offset in force then); `now_millis`
// for anything else, for a local time the clock skips or shows twice, and for a time more than
// 365 days before or 5 minutes after `now_millis`.
std::int64_t parse_taken_at(const json::Value* value, std::int64_t now_millis);

// The screenshot routes.
platform::http::Router screenshots_router(const AppState& state);

}  // namespace kovra
